// Benchmark programs that end with ratios of two benchmarks' times: the chosen
// output format is kept, every run's real time per iteration is collected, and
// the ratios are taken from the medians, with repetitions or without.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace benchratio {

// Passes everything to the reporter of the chosen format and keeps the times.
class Reporter : public benchmark::BenchmarkReporter {
public:
    explicit Reporter(std::unique_ptr<benchmark::BenchmarkReporter> shown, bool console)
        : shown_(std::move(shown)), console_(console) {
    }

    bool ReportContext(const Context& context) override {
        return shown_->ReportContext(context);
    }

    void ReportRuns(const std::vector<Run>& reports) override {
        for(const Run& run : reports) {
            if(run.error_occurred) {
                continue;
            }
            Times& times = times_[run.run_name.function_name];
            if(run.run_type == Run::RT_Iteration) {
                times.runs.push_back(seconds(run.GetAdjustedRealTime(), run.time_unit));
            } else if(run.aggregate_name == "median") {
                times.median = seconds(run.GetAdjustedRealTime(), run.time_unit);
                times.has_median = true;
            }
        }
        shown_->ReportRuns(reports);
    }

    void Finalize() override {
        shown_->Finalize();
    }

    // Median real time per iteration in seconds; negative when unknown.
    double median(const std::string& name) const {
        auto found = times_.find(name);
        if(found == times_.end()) {
            return -1;
        }
        const Times& times = found->second;
        if(times.has_median) {
            return times.median;
        }
        if(times.runs.empty()) {
            return -1;
        }
        std::vector<double> sorted = times.runs;
        std::sort(sorted.begin(), sorted.end());
        const size_t middle = sorted.size() / 2;
        return sorted.size() % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
    }

    // Prints "label: a / b = ratio" (median times per iteration; above 1 means
    // a is slower). The ratios go with the console table, and to standard
    // error when standard output carries JSON or CSV.
    void print_ratio(const char* label, const std::string& a, const std::string& b) const {
        const double time_a = median(a);
        const double time_b = median(b);
        if(time_a < 0 || time_b <= 0) {
            return;
        }
        std::fprintf(console_ ? stdout : stderr, "%s: %s / %s = %.2f\n", label, a.c_str(), b.c_str(), time_a / time_b);
        std::fflush(console_ ? stdout : stderr);
    }

private:
    struct Times {
        std::vector<double> runs;
        double median = 0;
        bool has_median = false;
    };

    static double seconds(double value, benchmark::TimeUnit unit) {
        switch(unit) {
        case benchmark::kNanosecond:
            return value * 1e-9;
        case benchmark::kMicrosecond:
            return value * 1e-6;
        case benchmark::kMillisecond:
            return value * 1e-3;
        default:
            return value;
        }
    }

    std::unique_ptr<benchmark::BenchmarkReporter> shown_;
    bool console_;
    std::map<std::string, Times> times_;
};

// The reporter for --benchmark_format (console when not given), read before
// benchmark::Initialize consumes the option.
inline std::unique_ptr<Reporter> make_reporter(int argc, char** argv) {
    std::string format = "console";
    const char* option = "--benchmark_format=";
    for(int i = 1; i < argc; i++) {
        if(std::strncmp(argv[i], option, std::strlen(option)) == 0) {
            format = argv[i] + std::strlen(option);
        }
    }
    std::unique_ptr<benchmark::BenchmarkReporter> shown;
    if(format == "json") {
        shown = std::make_unique<benchmark::JSONReporter>();
    } else if(format == "csv") {
        // Deprecated upstream, but still a format the option offers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        shown = std::make_unique<benchmark::CSVReporter>();
#pragma GCC diagnostic pop
    } else {
        shown = std::make_unique<benchmark::ConsoleReporter>(benchmark::ConsoleReporter::OO_Tabular);
    }
    const bool console = format != "json" && format != "csv";
    return std::make_unique<Reporter>(std::move(shown), console);
}

// Runs the benchmarks named on the command line and then print_ratios(reporter).
template <typename Body>
int run(int argc, char** argv, Body print_ratios) {
    std::unique_ptr<Reporter> reporter = make_reporter(argc, argv);
    benchmark::Initialize(&argc, argv);
    if(benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks(reporter.get());
    print_ratios(*reporter);
    benchmark::Shutdown();
    return 0;
}

} // namespace benchratio
