// Shared by the link tests: the runtime start, one process per test, a log capture, and a peer on the device's
// serial socket that is either the simulator's core (in this process) or a scripted raw peer.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "coproc.h"
#include "coproc_frame.h"
#include "coproc_wire.h"
#include "kernel_host.h"
#include "tavi/core/core.h"
#include "tavi/port/tavi_hal.h"
#include "tavi/port/tavi_kernel_port.h"
#include "tavi_hal_host.h"
#include "tavi_hal_serial_host.h"
#include "test_support/core.h"
#include "test_support/log_capture.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace linktest {

using Clock = std::chrono::steady_clock;
constexpr int kWaitMs = 15000; // generous: a loaded machine must never fail a test by being slow

// ---- one process per test -------------------------------------------------------------------------------
// The link owns the serial port and never lets it go (its errors are final), so every test runs in a fresh
// process: the parent re-runs the test binary with a filter for this one test.

inline bool is_child() {
    return std::getenv("LINK_TEST_CHILD") != nullptr;
}

inline bool run_in_own_process() {
    if(is_child()) return false;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if(pid == 0) {
        setenv("LINK_TEST_CHILD", "1", 1);
        execl("/proc/self/exe", "/proc/self/exe", filter.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the test failed in its own process (see its output above), status " << status;
    return true;
}

#define LINK_TEST_IN_OWN_PROCESS()                 \
    do {                                           \
        if(::linktest::run_in_own_process()) return; \
    } while(0)

// Threads of the firmware outlive the tests; the process ends without running destructors under them.
inline int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(result);
}

// ---- waiting --------------------------------------------------------------------------------------------

inline bool wait_until(const std::function<bool()>& done, int limit_ms = kWaitMs) {
    return zuvotest::wait_until(done, std::chrono::milliseconds(limit_ms), std::chrono::milliseconds(2));
}

// ---- the log --------------------------------------------------------------------------------------------

// The whole log of the process (LINK_TEST_ECHO_LOG set: also on standard error as it is written).
class LogCapture : public zuvotest::LogCapture {
public:
    static LogCapture& instance() {
        static LogCapture* capture = new LogCapture();
        return *capture;
    }
    bool wait_for(const std::string& needle, int limit_ms = kWaitMs) {
        return wait_until([&] { return contains(needle); }, limit_ms);
    }

private:
    LogCapture() {
        set_echo(std::getenv("LINK_TEST_ECHO_LOG") != nullptr);
    }
};

// For TearDown: a failed test shows the device's log.
inline void dump_log_on_failure() {
    if(is_child() && ::testing::Test::HasFailure()) {
        std::fprintf(stderr, "---- device log ----\n%s\n", LogCapture::instance().text().c_str());
    }
}

// ---- runtime ----------------------------------------------------------------------------------------------

inline void usart1_isr_enter() {
    kport_isr_enter("USART1");
}

inline void usart1_isr_exit() {
    kport_isr_exit();
}

// The kernel, the log at debug level, records and the serial port's socket, as the device's start would set them.
inline void runtime_init(const std::string& serial_socket) {
    zuvotest::start_core_quiet();
    tavi_log_set_level(TaviLogLevelDebug);
    LogCapture::instance();
    tavi_hal_serial_host_set_socket(TaviHalSerialIdUsart1, serial_socket.c_str());
    tavi_hal_serial_host_set_isr_hooks(usart1_isr_enter, usart1_isr_exit);
}

inline TaviThread* start_service(const char* name, const char* appid, TaviThreadCallback entry) {
    TaviThread* thread = tavi_thread_alloc_service(name, 4096, entry, nullptr);
    tavi_thread_set_appid(thread, appid);
    tavi_thread_start(thread);
    return thread;
}

// Runs body on a firmware thread (the firmware's blocking calls need one) and waits for it.
inline void on_thread(const std::function<void()>& body) {
    zuvotest::run_on_thread(body, "LinkTest");
}

inline std::string temp_dir() {
    const std::string dir = zuvotest::make_temp_dir("/tmp/zuvo-link-");
    return dir.empty() ? "/tmp" : dir;
}

// The fixture of a link test. In the test's own process: the runtime with the serial port on socket_; a failed
// test shows the device's log.
class LinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        if(!is_child()) return;
        socket_ = temp_dir() + "/serial";
        runtime_init(socket_);
    }

    void TearDown() override {
        dump_log_on_failure();
    }

    LogCapture& log() {
        return LogCapture::instance();
    }

    std::string socket_;
};

// ---- the peer -------------------------------------------------------------------------------------------

class Peer {
public:
    enum class Mode { Sim, Raw };

    // Sim: the simulator's core answers as the co-processor. Raw: this object answers presence (when
    // raw_presence) and echoes raw_revision, then collects the device's frames and sends what a test asks.
    // The peer lives until the process ends, as the firmware threads that talk to it do.
    static Peer& start(const std::string& socket_path, Mode mode, coproc::Options options = {}) {
        return *new Peer(socket_path, mode, std::move(options));
    }

    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // The raw peer's handshake and presence; set before the device starts.
    std::string raw_revision;
    bool raw_presence = true;

    coproc::Coproc& sim() {
        return *sim_;
    }

private:
    Peer(const std::string& socket_path, Mode mode, coproc::Options options)
        : mode_(mode) {
        if(options.revision.empty()) options.revision = INTERCOM_TEST_REVISION;
        raw_revision = options.revision;
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
        unlink(socket_path.c_str());
        if(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 4) != 0) {
            ADD_FAILURE() << "cannot listen on " << socket_path;
        }
        if(mode == Mode::Sim) {
            coproc::Wire wire;
            wire.write = [this](std::span<const uint8_t> bytes) {
                send_message(coproc::wire::encode(coproc::wire::TypeData, bytes));
            };
            wire.set_rts = [this](coproc::Level level) {
                send_message(coproc::wire::encode_line(coproc::wire::LineCts, static_cast<uint8_t>(level)));
            };
            sim_ = std::make_unique<coproc::Coproc>(std::move(options), std::move(wire));
            sim_->subscribe([this](const std::string& event) {
                std::lock_guard lock(mu_);
                events_.push_back(event);
            });
        }
        thread_ = std::thread([this] { serve(); });
        thread_.detach();
    }

public:
    std::string exec(const std::string& command) {
        return sim_->execute(command);
    }

    std::vector<std::string> events() {
        std::lock_guard lock(mu_);
        return events_;
    }

    // Every event that contains all the fragments.
    std::vector<std::string> events_with(std::initializer_list<std::string> fragments) {
        std::vector<std::string> out;
        for(const auto& e : events()) {
            bool all = true;
            for(const auto& f : fragments) all = all && e.find(f) != std::string::npos;
            if(all) out.push_back(e);
        }
        return out;
    }

    bool wait_event(std::initializer_list<std::string> fragments, size_t count = 1, int limit_ms = kWaitMs) {
        return wait_until([&] { return events_with(fragments).size() >= count; }, limit_ms);
    }

    // Raw peer: bytes toward the device, as a UART with flow control sends them: only while the device's RTS
    // is asserted (its receive buffer would overrun otherwise).
    void send_data(std::span<const uint8_t> bytes) {
        constexpr size_t kChunk = 64;
        for(size_t at = 0; at < bytes.size(); at += kChunk) {
            {
                std::unique_lock lock(mu_);
                rts_cv_.wait(lock, [this] { return device_rts_low_; });
            }
            send_message(coproc::wire::encode(coproc::wire::TypeData, bytes.subspan(at, std::min(kChunk, bytes.size() - at))));
        }
    }

    void send_frame(const coproc::Frame& frame) {
        send_data(frame);
    }

    void send_frame(uint8_t channel, std::span<const uint8_t> payload) {
        send_frame(coproc::frame_encode(channel, payload));
    }

    void set_cts(bool ready) {
        send_message(coproc::wire::encode_line(coproc::wire::LineCts, ready ? 0 : 1));
    }

    std::vector<coproc::Frame> frames() {
        std::lock_guard lock(mu_);
        return frames_;
    }

    bool raw_handshake_done() {
        std::lock_guard lock(mu_);
        return echoed_ == raw_revision.size();
    }

private:
    void send_message(const std::vector<uint8_t>& message) {
        std::lock_guard lock(write_mu_);
        if(fd_ < 0) return;
        size_t at = 0;
        while(at < message.size()) {
            const ssize_t n = send(fd_, message.data() + at, message.size() - at, MSG_NOSIGNAL);
            if(n < 0 && errno == EINTR) continue;
            if(n <= 0) return;
            at += static_cast<size_t>(n);
        }
    }

    void serve() {
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if(fd < 0) return;
        {
            std::lock_guard lock(write_mu_);
            fd_ = fd;
        }
        send_message(coproc::wire::encode_hello('C'));
        if(sim_) sim_->on_connect();
        coproc::wire::Decoder decoder;
        bool greeted = false;
        uint8_t buffer[8192];
        while(true) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if(n <= 0) break;
            std::vector<coproc::wire::Message> messages;
            if(!decoder.feed(std::span<const uint8_t>(buffer, static_cast<size_t>(n)), &messages)) break;
            for(auto& m : messages) {
                if(!greeted) {
                    greeted = m.type == coproc::wire::TypeHello;
                    continue;
                }
                if(m.type == coproc::wire::TypeData) {
                    on_data(m.payload);
                } else if(m.type == coproc::wire::TypeLine && m.payload.size() == 2) {
                    on_line(m.payload[0], m.payload[1]);
                }
            }
        }
        if(sim_) sim_->on_disconnect();
    }

    static coproc::Level level(uint8_t raw) {
        return raw == 0 ? coproc::Level::Low : raw == 1 ? coproc::Level::High : coproc::Level::Released;
    }

    void on_line(uint8_t line, uint8_t raw) {
        if(sim_) {
            if(line == coproc::wire::LineReset) sim_->on_reset_line(level(raw));
            if(line == coproc::wire::LineBoot) sim_->on_boot_line(level(raw));
            if(line == coproc::wire::LineRts) sim_->on_device_rts(level(raw));
            return;
        }
        if(line == coproc::wire::LineReset && level(raw) != coproc::Level::Low && raw_presence) set_cts(true);
        if(line == coproc::wire::LineRts) {
            std::lock_guard lock(mu_);
            device_rts_low_ = level(raw) == coproc::Level::Low;
            rts_cv_.notify_all();
        }
    }

    void on_data(const std::vector<uint8_t>& bytes) {
        if(sim_) {
            sim_->on_data(bytes);
            return;
        }
        std::lock_guard lock(mu_);
        for(uint8_t b : bytes) {
            if(echoed_ < raw_revision.size()) {
                if(b == static_cast<uint8_t>(raw_revision[echoed_])) {
                    echoed_++;
                    const uint8_t echo[1] = {b};
                    send_message(coproc::wire::encode(coproc::wire::TypeData, echo));
                }
                continue;
            }
            rx_[rx_fill_++] = b;
            if(rx_fill_ == rx_.size()) {
                frames_.push_back(rx_);
                rx_fill_ = 0;
            }
        }
    }

    Mode mode_;
    int listen_fd_ = -1;
    int fd_ = -1;
    std::mutex write_mu_;
    std::mutex mu_;
    std::condition_variable rts_cv_;
    bool device_rts_low_ = false;
    std::unique_ptr<coproc::Coproc> sim_;
    std::vector<std::string> events_;
    std::thread thread_;
    size_t echoed_ = 0;
    coproc::Frame rx_{};
    size_t rx_fill_ = 0;
    std::vector<coproc::Frame> frames_;
};

} // namespace linktest
