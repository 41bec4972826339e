// The device as a user starts it: zuvo-device in a fresh state directory,
// read through its console output and ended with a signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/sanitizer_reports.h"
#include "version/version.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Generous: a loaded machine may take its time, and no assertion is on speed.
constexpr int kStartupLimitMs = 60000;
constexpr int kExitLimitMs = 30000;

// The services in the order the device starts them.
const std::vector<std::string> kServiceNames = {
    "CliIntercomSrv", "StorageSrv", "USBSrv", "IntercomSrv", "PowerSrv", "DeviceNameSrv", "Supervisor", "InputSrv",
    "BackDisplaySrv", "FrontDisplaySrv", "LightSensorSrv", "BrightnessControl", "AudioSrv", "WifiSrv", "LoaderSrv",
    "StatusLightsSrv", "BleSrv", "TimeSrv", "MqttSrv", "WebSrv", "TlsCryptoSrv", "StatePublisherSrv", "ZuvoTimer",
    "Gui", "LottieSrv", "StatusBarSrv", "DesktopSrv", "MatterSrv", "MqttStreamingSrv", "MqttHttpProxySrv",
    "UpdaterSvc"};

class StateDir {
public:
    StateDir() {
        std::string pattern = (fs::temp_directory_path() / "zuvo-boot-XXXXXX").string();
        path_ = mkdtemp(pattern.data()) ? pattern : "";
    }
    ~StateDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const std::string& path() const {
        return path_;
    }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(path_ + "/" + name) << text;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(path_ + "/" + name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string path_;
};

// The device process with its standard output on a pipe.
class Device {
public:
    Device(const std::string& state, const std::vector<std::string>& options) {
        int fds[2];
        if(pipe(fds) != 0) {
            return;
        }
        std::vector<std::string> args = {ZUVO_DEVICE_PATH, "--state", state};
        args.insert(args.end(), options.begin(), options.end());
        pid_ = fork();
        if(pid_ == 0) {
            zuvotest::end_with_test();
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            std::vector<char*> argv;
            for(std::string& arg : args) {
                argv.push_back(arg.data());
            }
            argv.push_back(nullptr);
            execve(argv[0], argv.data(), reports_.environment());
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
        fcntl(out_, F_SETFL, O_NONBLOCK);
    }
    // A sanitizer report fails the test, whatever the exit status.
    ~Device() {
        if(pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if(out_ >= 0) {
            close(out_);
        }
        const std::string reports = reports_.text();
        EXPECT_TRUE(reports.empty()) << "the device reported errors:\n" << reports;
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    bool started() const {
        return pid_ > 0 && out_ >= 0;
    }
    const std::string& output() const {
        return output_;
    }

    // Reads until the output holds text, the process ends or the limit passes.
    bool read_until(const std::string& text, int limit_ms) {
        auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
        while(output_.find(text) == std::string::npos) {
            if(Clock::now() >= deadline || !read_some(deadline)) {
                return output_.find(text) != std::string::npos;
            }
        }
        return true;
    }

    // Reads until the output has stood still for quiet_ms (the process's
    // threads have nothing more to say for now), the process ends or the limit
    // passes; false unless it stood still.
    bool wait_quiet(int quiet_ms, int limit_ms) {
        auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
        while(Clock::now() < deadline) {
            const size_t before = output_.size();
            if(!read_some(std::min(deadline, Clock::now() + std::chrono::milliseconds(quiet_ms)))) return false;
            if(output_.size() == before) return true;
        }
        return false;
    }

    // Waits for the process to end (draining its output); the exit code, or -1
    // when it was killed by a signal or did not end in time.
    int wait_exit(int limit_ms) {
        auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
        while(Clock::now() < deadline) {
            int status = 0;
            pid_t done = waitpid(pid_, &status, WNOHANG);
            if(done == pid_) {
                status_ = status;
                while(read_some(Clock::now() + std::chrono::milliseconds(200))) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            read_some(std::min(deadline, Clock::now() + std::chrono::milliseconds(50)));
        }
        return -1;
    }

    void signal(int number) const {
        kill(pid_, number);
    }

private:
    // False at the end of the output.
    bool read_some(Clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd fd = {out_, POLLIN, 0};
        if(poll(&fd, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) {
            return true;
        }
        char buffer[4096];
        ssize_t n = read(out_, buffer, sizeof(buffer));
        if(n > 0) {
            output_.append(buffer, static_cast<size_t>(n));
            return true;
        }
        return n < 0 && errno == EAGAIN;
    }

    zuvotest::SanitizerReports reports_;
    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = -1;
    std::string output_;
};

// One log line: tick, colour, level letter, tag and message (without CR LF).
struct Record {
    unsigned long tick = 0;
    std::string colour;
    char level = ' ';
    std::string tag;
    std::string message;
    bool complete = false; // ended in CR LF
};

std::string escape_sequence_of(char level) {
    switch(level) {
    case 'E':
        return "\x1b[0;31m";
    case 'W':
        return "\x1b[0;33m";
    case 'I':
        return "\x1b[0;32m";
    case 'D':
        return "\x1b[0;34m";
    case 'T':
        return "\x1b[0;35m";
    default:
        return "\x1b[0m";
    }
}

// Splits console output into log records; a record's message runs up to the
// next record's start, so messages spanning several lines stay whole.
std::vector<Record> parse_log(const std::string& text) {
    static const std::regex prefix(R"((\d+) (\x1b\[[0-9;]*m)\[([EWIDT ])\]\[([^\]\r\n]*)\] \x1b\[0m)");
    std::vector<Record> records;
    std::vector<std::pair<size_t, size_t>> spans; // prefix start, message start
    for(auto it = std::sregex_iterator(text.begin(), text.end(), prefix); it != std::sregex_iterator(); ++it) {
        // A record starts a line.
        size_t at = static_cast<size_t>(it->position(0));
        if(at != 0 && text[at - 1] != '\n') {
            continue;
        }
        Record record;
        record.tick = std::stoul((*it)[1].str());
        record.colour = (*it)[2].str();
        record.level = (*it)[3].str()[0];
        record.tag = (*it)[4].str();
        records.push_back(record);
        spans.emplace_back(at, at + static_cast<size_t>(it->length(0)));
    }
    for(size_t i = 0; i < records.size(); i++) {
        size_t end = i + 1 < records.size() ? spans[i + 1].first : text.size();
        std::string message = text.substr(spans[i].second, end - spans[i].second);
        records[i].complete = message.size() >= 2 && message.compare(message.size() - 2, 2, "\r\n") == 0;
        if(records[i].complete) {
            message.resize(message.size() - 2);
        }
        records[i].message = message;
    }
    return records;
}

std::string printable(const std::string& text) {
    std::string out;
    for(char c : text) {
        out += c == '\r' ? std::string("\\r") : c == '\x1b' ? std::string("\\e") : std::string(1, c);
    }
    return out;
}

// The start-up lines of the boot itself (tags "Dovra" and "SvcStartup"), as
// "<level> <tag> <message>"; services may log lines of their own in between.
std::vector<std::string> boot_lines(const std::vector<Record>& records) {
    std::vector<std::string> lines;
    for(const Record& r : records) {
        if(r.tag == "Dovra" || r.tag == "SvcStartup") {
            lines.push_back(std::string(1, r.level) + " " + r.tag + " " + r.message);
        }
    }
    return lines;
}

std::vector<std::string> expected_boot_lines(bool debug) {
    std::vector<std::string> lines = {"I Dovra <version>", "I Dovra Boot mode 0", "I SvcStartup Starting 31 services"};
    if(debug) {
        for(const std::string& name : kServiceNames) {
            lines.push_back("D SvcStartup Starting service " + name);
        }
    }
    lines.push_back("I SvcStartup Running 6 startup hooks");
    lines.push_back("I Dovra Startup complete");
    return lines;
}

std::string expected_version_block() {
    const Version* v = version_get();
    return std::string("\r\n\tFirmware version:\t") + version_get_version(v) + "\r\n\tBuild date:\t\t" +
           version_get_builddate(v) + "\r\n\tGit Commit:\t\t" + version_get_githash(v) + " (0)" +
           (version_get_dirty_flag(v) ? " (dirty)" : "") + "\r\n\tGit Branch:\t\t" + version_get_gitbranch(v);
}

// Boots the device to "Startup complete" and checks the start-up log.
void expect_boot_log(Device& device, bool debug) {
    ASSERT_TRUE(device.started());
    ASSERT_TRUE(device.read_until("Startup complete\r\n", kStartupLimitMs)) << printable(device.output());
    const std::string& output = device.output();
    EXPECT_EQ(output.find("[CRASH]"), std::string::npos) << printable(output);

    std::vector<Record> records = parse_log(output);
    ASSERT_FALSE(records.empty()) << printable(output);
    unsigned long previous_tick = 0;
    for(const Record& r : records) {
        EXPECT_EQ(r.colour, escape_sequence_of(r.level)) << printable(r.message);
        EXPECT_TRUE(r.complete) << "line ends in CR LF: " << printable(r.message);
        EXPECT_GE(r.tick, previous_tick) << "ticks never go back: " << printable(r.message);
        previous_tick = r.tick;
    }

    EXPECT_EQ(records.front().tag, "Dovra") << "the version block comes first";
    EXPECT_EQ(records.front().message, expected_version_block());

    std::vector<std::string> lines = boot_lines(records);
    ASSERT_FALSE(lines.empty());
    if(lines.front() == "I Dovra " + expected_version_block()) {
        lines.front() = "I Dovra <version>";
    }
    EXPECT_EQ(lines, expected_boot_lines(debug));
}

TEST(Boot, DebugBootLogsEveryServiceInTableOrderAndEndsCleanlyOnSigterm) {
    StateDir state;
    Device device(state.path(), {"--debug"});
    expect_boot_log(device, true);
    device.signal(SIGTERM);
    EXPECT_EQ(device.wait_exit(kExitLimitMs), 0);
}

TEST(Boot, WithoutTheDebugFlagServiceLinesAreNotLoggedAndSigintEndsIt) {
    StateDir state;
    Device device(state.path(), {});
    expect_boot_log(device, false);
    device.signal(SIGINT);
    EXPECT_EQ(device.wait_exit(kExitLimitMs), 0);
}

TEST(Boot, NetworkHookStartsTheStackAndThePlaceholderPageListens) {
    StateDir state;
    Device device(state.path(), {});
    ASSERT_TRUE(device.started());
    ASSERT_TRUE(device.read_until("[WebSrv] \x1b[0mListening on port 80\r\n", kStartupLimitMs))
        << printable(device.output());
    EXPECT_NE(device.output().find("[Network] \x1b[0mTCP/IP stack running\r\n"), std::string::npos)
        << printable(device.output());
    EXPECT_EQ(device.output().find("[CRASH]"), std::string::npos) << printable(device.output());
    device.signal(SIGTERM);
    EXPECT_EQ(device.wait_exit(kExitLimitMs), 0);
}

TEST(Boot, UpdateBootModeStartsNoServiceReturnsToNormalAndResets) {
    StateDir state;
    state.write("nvm.txt", "boot_mode 1\n");
    {
        Device device(state.path(), {"--debug"});
        ASSERT_TRUE(device.started());
        EXPECT_EQ(device.wait_exit(kStartupLimitMs), 75) << "the reset exit code";
        EXPECT_EQ(device.output().find("Starting"), std::string::npos) << printable(device.output());
        EXPECT_EQ(device.output().find("Startup complete"), std::string::npos);
    }
    EXPECT_NE(state.read("nvm.txt").find("boot_mode 0\n"), std::string::npos) << state.read("nvm.txt");

    // The next start is a normal boot; the debug flag set by the first run
    // was kept in the non-volatile state.
    Device device(state.path(), {});
    expect_boot_log(device, true);
    device.signal(SIGTERM);
    EXPECT_EQ(device.wait_exit(kExitLimitMs), 0);
}

// An abort (from the C library, the C++ runtime or a host library) ends as a
// failed check does: the crash report on the console and the crash exit code.
TEST(Boot, AbortEndsInTheCrashReportAndTheCrashExitCode) {
    StateDir state;
    Device device(state.path(), {});
    ASSERT_TRUE(device.started());
    ASSERT_TRUE(device.read_until("Startup complete\r\n", kStartupLimitMs)) << printable(device.output());
    // The host prints the report while other threads may still log (their start-up
    // warnings); the report is checked once they are quiet.
    ASSERT_TRUE(device.wait_quiet(500, kStartupLimitMs)) << printable(device.output());
    device.signal(SIGABRT);
    EXPECT_EQ(device.wait_exit(kExitLimitMs), 70) << printable(device.output());
    EXPECT_TRUE(std::regex_search(device.output(), std::regex(R"(\[CRASH\]\[[^\]]*\] AbortHandler\r\n\tr0 : )")))
        << printable(device.output());
    EXPECT_NE(device.output().find("System halted. Connect debugger for more info\r\n"), std::string::npos);
}

TEST(Boot, UnknownOptionIsRefused) {
    StateDir state;
    Device device(state.path(), {"--no-such-option"});
    ASSERT_TRUE(device.started());
    EXPECT_EQ(device.wait_exit(kExitLimitMs), 2);
    EXPECT_FALSE(fs::exists(state.path() + "/nvm.txt"));
}

} // namespace
