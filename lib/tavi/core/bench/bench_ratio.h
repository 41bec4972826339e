// Console reporter that also keeps each benchmark's time per iteration, so that
// a benchmark program can print the ratio of two of them at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace benchratio {

class Reporter : public benchmark::ConsoleReporter {
public:
    Reporter()
        : ConsoleReporter(OO_Tabular) {
    }

    void ReportRuns(const std::vector<Run>& reports) override {
        for(const Run& run : reports) {
            if(run.run_type == Run::RT_Iteration && !run.error_occurred) {
                times_[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(reports);
    }

    // Prints "label: a / b = ratio" (time per iteration; above 1 means a is slower).
    void print_ratio(const char* label, const std::string& a, const std::string& b) const {
        auto found_a = times_.find(a);
        auto found_b = times_.find(b);
        if(found_a == times_.end() || found_b == times_.end() || found_b->second <= 0) {
            return;
        }
        std::printf("%s: %s / %s = %.2f\n", label, a.c_str(), b.c_str(), found_a->second / found_b->second);
    }

private:
    std::map<std::string, double> times_;
};

template <typename Body>
int run(int argc, char** argv, Body print_ratios) {
    benchmark::Initialize(&argc, argv);
    if(benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratios(reporter);
    benchmark::Shutdown();
    return 0;
}

} // namespace benchratio
