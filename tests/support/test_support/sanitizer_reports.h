// What the sanitizers of an instrumented build report about a program a test starts (zuvo-device,
// zuvo-coproc). The program is given an environment that sends its reports to files of its own, since its
// standard error may be a pipe the test stops reading or a file the test removes; the test reads them once
// the program has ended. In a build without sanitizers nothing is ever written there.
//
// UBSan beside AddressSanitizer is a runtime library of its own whose report path the other one takes, so
// its reports stay on the program's standard error. Every sanitizer's report also ends the program with
// kSanitizerExitCode (unless this process was given another exit code), which a test sees in its status.
#pragma once

#include <sys/prctl.h>
#include <sys/wait.h>

#include <csignal>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "test_support/host_files.h"
#include "test_support/temp_dir.h"

extern char** environ;

namespace zuvotest {

constexpr int kSanitizerExitCode = 86;

class SanitizerReports {
public:
    SanitizerReports()
        : dir_("/tmp/zuvo-sanitizer-") {
        // LSAN_OPTIONS stays as it is: AddressSanitizer reads it after its own, so an exit code there would
        // override one this process was given.
        static constexpr const char* kOptions[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"};
        for(char** variable = environ; *variable != nullptr; variable++) {
            bool ours = false;
            for(const char* name : kOptions) {
                const size_t length = std::strlen(name);
                ours = ours || (std::strncmp(*variable, name, length) == 0 && (*variable)[length] == '=');
            }
            if(!ours) strings_.emplace_back(*variable);
        }
        // Later options win: what this process was given comes after the exit code and before the log path.
        for(const char* name : kOptions) {
            const char* given = std::getenv(name);
            std::string value = "exitcode=" + std::to_string(kSanitizerExitCode) + ":";
            if(given != nullptr && *given != '\0') value += std::string(given) + ":";
            strings_.push_back(std::string(name) + "=" + value + "log_path=" + (dir_.path() / "report").string());
        }
        for(std::string& s : strings_) pointers_.push_back(s.data());
        pointers_.push_back(nullptr);
    }
    SanitizerReports(const SanitizerReports&) = delete;
    SanitizerReports& operator=(const SanitizerReports&) = delete;

    // For execve. Made before fork, so that the child only has to pass it on.
    char* const* environment() const {
        return pointers_.data();
    }

    // Every report written so far, each after the name of its file; empty when there is none.
    std::string text() const {
        std::string all;
        std::error_code error;
        bool any_report = false;
        for(const auto& entry : std::filesystem::directory_iterator(dir_.path(), error)) {
            const std::string content = read_host(entry.path());
            // Every sanitizer ends a report with its summary line; anything else is a notice.
            any_report = any_report || content.find("SUMMARY: ") != std::string::npos;
            all += "---- " + entry.path().filename().string() + " ----\n" + content;
        }
        return any_report ? all : std::string();
    }

private:
    TempDir dir_;
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

// Called in a child between fork and exec: the child is killed when the test's thread ends, so that a test
// that dies (by a sanitizer's report of its own, say) leaves nothing running that holds ctest's output open.
inline void end_with_test() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
}

// How a child ended, for failure messages: "exit 0", "signal 9".
inline std::string describe_end(int status) {
    if(WIFEXITED(status) && WEXITSTATUS(status) == kSanitizerExitCode) {
        return "exit " + std::to_string(kSanitizerExitCode) + " (a sanitizer's report)";
    }
    if(WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if(WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

} // namespace zuvotest
