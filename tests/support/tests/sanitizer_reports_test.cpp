// A program started with the report helper's environment has its sanitizer reports read back, with the
// options this process was given still in force.
#include "test_support/sanitizer_reports.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

enum class Build { Any, Address, Thread };

#if defined(__SANITIZE_ADDRESS__)
constexpr Build kThisBuild = Build::Address;
#elif defined(__SANITIZE_THREAD__)
constexpr Build kThisBuild = Build::Thread;
#else
constexpr Build kThisBuild = Build::Any;
#endif

constexpr int kGivenExitCode = 42;

// Runs the probe with the helper's environment; its status.
int run_probe(const zuvotest::SanitizerReports& reports, const char* what) {
    const char* argv[] = {ZUVO_SANITIZER_PROBE, what, nullptr};
    const pid_t pid = fork();
    if(pid == 0) {
        execve(argv[0], const_cast<char* const*>(argv), reports.environment());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// Options given to this process, as scripts/test gives them: a sanitizer's report ends the program with
// this exit code.
class SanitizerReports : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for(const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
            const char* given = std::getenv(name);
            const std::string value = (given != nullptr && *given != '\0' ? std::string(given) + ":" : "") +
                                      "exitcode=" + std::to_string(kGivenExitCode);
            setenv(name, value.c_str(), 1);
        }
    }
};

TEST_F(SanitizerReports, AReportOfTheStartedProgramIsReadBackWithTheGivenExitCode) {
    struct Case {
        Build build;
        const char* what;
        const char* report;
    };
    constexpr Case cases[] = {
        {Build::Address, "use-after-free", "ERROR: AddressSanitizer: heap-use-after-free"},
        {Build::Address, "overflow", "runtime error: signed integer overflow"},
        {Build::Thread, "race", "WARNING: ThreadSanitizer: data race"},
    };
    bool any = false;
    for(const Case& c : cases) {
        if(c.build != kThisBuild) continue;
        any = true;
        zuvotest::SanitizerReports reports;
        const int status = run_probe(reports, c.what);
        EXPECT_EQ(zuvotest::describe_end(status), "exit " + std::to_string(kGivenExitCode)) << c.what;
        EXPECT_NE(reports.text().find(c.report), std::string::npos) << c.what << ":\n" << reports.text();
    }
    if(!any) GTEST_SKIP() << "a build without sanitizers reports nothing";
}

TEST_F(SanitizerReports, AProgramThatDoesNothingWrongLeavesNoReport) {
    zuvotest::SanitizerReports reports;
    EXPECT_EQ(zuvotest::describe_end(run_probe(reports, "nothing")), "exit 0");
    EXPECT_EQ(reports.text(), "");
}

} // namespace
