// A program started with the report helper's environment has its sanitizer reports read back, with the
// options this process was given still in force.
#include "test_support/sanitizer_reports.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "test_support/host_files.h"
#include "test_support/temp_dir.h"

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

struct ProbeRun {
    int status;
    std::string error_output;
};

// Runs the probe with the helper's environment.
ProbeRun run_probe(const zuvotest::SanitizerReports& reports, const char* what) {
    const zuvotest::TempDir dir("/tmp/zuvo-probe-");
    const std::string error_file = (dir.path() / "stderr").string();
    const char* argv[] = {ZUVO_SANITIZER_PROBE, what, nullptr};
    const pid_t pid = fork();
    if(pid == 0) {
        const int fd = open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if(fd >= 0) dup2(fd, 2);
        execve(argv[0], const_cast<char* const*>(argv), reports.environment());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return {status, zuvotest::read_host(error_file)};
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

// UBSan's report stays on standard error (see the helper), the others' are read back.
TEST_F(SanitizerReports, AReportOfTheStartedProgramIsSeenAndEndsItWithTheGivenExitCode) {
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
        const ProbeRun run = run_probe(reports, c.what);
        EXPECT_EQ(zuvotest::describe_end(run.status), "exit " + std::to_string(kGivenExitCode)) << c.what;
        const std::string seen = reports.text() + run.error_output;
        EXPECT_NE(seen.find(c.report), std::string::npos) << c.what << ":\n" << seen;
    }
    if(!any) GTEST_SKIP() << "a build without sanitizers reports nothing";
}

TEST_F(SanitizerReports, AProgramThatDoesNothingWrongLeavesNoReport) {
    zuvotest::SanitizerReports reports;
    const ProbeRun run = run_probe(reports, "nothing");
    EXPECT_EQ(zuvotest::describe_end(run.status), "exit 0");
    EXPECT_EQ(reports.text(), "");
    EXPECT_EQ(run.error_output, "");
}

} // namespace
