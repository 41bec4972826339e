// Black-box tests: the real zuvo-coproc and zuvo-device in a temporary state directory, driven through the
// simulator's control socket and watched through the device's console.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support/sanitizer_reports.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace processtest {

using Clock = std::chrono::steady_clock;
// Default limit, in milliseconds, for every wait in this namespace: 20 seconds, polled every 5 ms
// by wait_until below.
constexpr int kWaitMs = 20000;

// Hands the condition to zuvotest::wait_until with a 5 ms poll step; callers here use the returned
// bool as "the condition came true within limit_ms".
inline bool wait_until(const std::function<bool()>& done, int limit_ms = kWaitMs) {
    return zuvotest::wait_until(done, std::chrono::milliseconds(limit_ms), std::chrono::milliseconds(5));
}

// A program whose standard output and error are collected.
class Process {
public:
    // An empty argv throws from at(0) before any pipe or child exists. If pipe2 or fork fails,
    // pid_ stays -1, so stop() and the destructor do nothing.
    explicit Process(std::vector<std::string> argv)
        : name_(argv.at(0)) {
        int fds[2];
        // O_CLOEXEC keeps both pipe ends out of the executed program, except the copies dup2 makes
        // on descriptors 1 and 2, which do not carry the flag.
        if(pipe2(fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        pid_ = fork();
        if(pid_ == 0) {
            zuvotest::end_with_test();
            // Standard output and error share one pipe, so output() holds both in the order they
            // were written.
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            std::vector<char*> args;
            for(auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            // execve takes argv[0] as a path with no PATH search, and runs the program with the
            // environment that reports_ supplies.
            execve(args[0], args.data(), reports_.environment());
            // Reached only when execve fails: the parent then sees exit status 127.
            _exit(127);
        }
        // The parent drops its write end, so the reader gets end of file once the child's copies
        // are closed.
        close(fds[1]);
        fd_ = fds[0];
        reader_ = std::thread([this] {
            char buffer[4096];
            ssize_t n;
            while((n = read(fd_, buffer, sizeof buffer)) > 0) {
                // Locking per chunk lets output() be read while the program is still writing.
                std::lock_guard lock(mu_);
                output_.append(buffer, static_cast<size_t>(n));
            }
        });
    }

    ~Process() {
        // Stopping first ends the writer, so the reader's read returns and the join below can
        // finish; fd_ is closed only after the join.
        stop();
        if(reader_.joinable()) reader_.join();
        if(fd_ >= 0) close(fd_);
    }

    std::string output() {
        std::lock_guard lock(mu_);
        return output_;
    }

    bool contains(const std::string& text) {
        return output().find(text) != std::string::npos;
    }

    bool wait_for(const std::string& text, int limit_ms = kWaitMs) {
        return wait_until([&] { return contains(text); }, limit_ms);
    }

    // Once waitpid has reaped the child, exited_ caches that, and the pid is never waited on
    // again.
    bool running() {
        if(exited_) return false;
        int status = 0;
        if(waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            status_ = status;
            return false;
        }
        return true;
    }

    // Meaningful only after running() has returned false; until then it is 0.
    int status() const {
        return status_;
    }

    // SIGTERM, then SIGKILL when it does not go.
    void stop() {
        if(pid_ <= 0 || !running()) return;
        kill(pid_, SIGTERM);
        // SIGTERM gets up to kWaitMs (20 s); SIGKILL cannot be caught, so the second wait's result
        // is not checked.
        if(!wait_until([&] { return !running(); })) {
            kill(pid_, SIGKILL);
            wait_until([&] { return !running(); });
        }
    }

    // Stops the program and fails the test unless it ended with status 0 and without a sanitizer report.
    void expect_clean_end() {
        stop();
        // A program ended by a signal, including the SIGKILL from stop(), fails here because
        // WIFEXITED is false.
        EXPECT_TRUE(exited_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0)
            << name_ << " did not end cleanly: " << (exited_ ? zuvotest::describe_end(status_) : "still running");
        const std::string reports = reports_.text();
        EXPECT_TRUE(reports.empty()) << name_ << " reported errors:\n" << reports;
    }

private:
    std::string name_;
    zuvotest::SanitizerReports reports_;
    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::string output_;
    bool exited_ = false;
    int status_ = 0;
};

inline std::string temp_dir() {
    const std::string dir = zuvotest::make_temp_dir("/tmp/zuvo-e2e-");
    return dir.empty() ? "/tmp" : dir;
}

// One line of the simulator's control protocol and its reply.
inline std::string control(const std::string& path, const std::string& line) {
    int fd = -1;
    // Retries for up to kWaitMs, because the simulator may not have created its control socket
    // yet; every failed attempt closes its socket.
    wait_until([&] {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        if(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
        close(fd);
        fd = -1;
        return false;
    });
    if(fd < 0) return "error: no control socket";
    const std::string out = line + "\n";
    if(write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
        close(fd);
        return "error: write";
    }
    std::string reply;
    char c;
    while(read(fd, &c, 1) == 1 && c != '\n') reply += c;
    close(fd);
    return reply;
}

// The simulator and the device in one state directory.
struct Rig {
    // Members initialize in declaration order, so dir exists before socket and control_path are
    // built from it: dir D gives D/coproc.sock and D/coproc.sock.ctl.
    std::string dir = temp_dir();
    std::string socket = dir + "/coproc.sock";
    std::string control_path = socket + ".ctl";
    std::unique_ptr<Process> coproc;
    std::unique_ptr<Process> device;

    void start_coproc() {
        coproc = std::make_unique<Process>(std::vector<std::string>{ZUVO_COPROC_BIN, "--socket", socket, "--no-forward"});
        // Returns only once the control socket's path exists, so ctl() can be called right after.
        EXPECT_TRUE(wait_until([&] { return access(control_path.c_str(), F_OK) == 0; }));
    }

    void start_device() {
        device = std::make_unique<Process>(
            std::vector<std::string>{ZUVO_DEVICE_BIN, "--state", dir, "--debug", "--coproc-socket", socket});
    }

    std::string ctl(const std::string& line) {
        return control(control_path, line);
    }

    ~Rig() {
        // The device is stopped before the simulator. Outputs are printed after both checks, so a
        // failed clean end also shows them.
        if(device) device->expect_clean_end();
        if(coproc) coproc->expect_clean_end();
        if(HasFailure() && device) std::fprintf(stderr, "---- device output ----\n%s\n", device->output().c_str());
        if(HasFailure() && coproc) std::fprintf(stderr, "---- simulator output ----\n%s\n", coproc->output().c_str());
    }

    static bool HasFailure() {
        // Rig is not a gtest Test, so it reaches the current test's failure state through this
        // static call.
        return ::testing::Test::HasFailure();
    }
};

} // namespace processtest
