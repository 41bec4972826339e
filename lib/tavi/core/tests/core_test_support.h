// Shared helpers of the core runtime tests: the runtime started as the boot
// would start it, bodies run on TaviThreads, bounded waits, a log capture and
// a matcher for the crash report.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <tavi/core/core.h>
#include <tavi/port/tavi_hal.h>
#include <tavi/port/tavi_kernel_port.h>

#include "kernel_host.h"
#include "tavi_hal_host.h"
#include "test_support/core.h"

namespace coretest {

// The scheduler started without the boot sequence: the core then brings up
// the release queue with an init task that releases finished threads, the log
// (with the console handler of the hardware layer) and the record registry.
// Idempotent; death-test children run it again in their own process.
inline void runtime_init() {
    zuvotest::start_core();
}

// Waits, polling the kernel tick, until done() holds or limit_ms have passed.
inline bool wait_until(const std::function<bool()>& done, uint32_t limit_ms = 20000) {
    return zuvotest::wait_on_kernel_clock(done, limit_ms, 1);
}

using Body = std::function<int32_t()>;

inline int32_t run_body(void* context) {
    return (*static_cast<Body*>(context))();
}

// A TaviThread running body; the Body must outlive the thread.
inline TaviThread* make_thread(Body* body, const char* name = "CoreTest", uint32_t stack = 8192) {
    return tavi_thread_alloc_ex(name, stack, run_body, body);
}

// Runs body on a TaviThread of its own and returns once it has been released.
inline int32_t on_thread(Body body, const char* name = "CoreTest") {
    TaviThread* thread = make_thread(&body, name);
    tavi_thread_start(thread);
    tavi_thread_join(thread);
    int32_t result = tavi_thread_get_return_code(thread);
    tavi_thread_free(thread);
    return result;
}

// A small lock for data touched by several threads of a test.
class SpinLock {
public:
    void lock() {
        while(flag_.test_and_set(std::memory_order_acquire)) {
        }
    }
    void unlock() {
        flag_.clear(std::memory_order_release);
    }

private:
    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

template <typename T>
class Shared {
public:
    void add(T value) {
        lock_.lock();
        items_.push_back(std::move(value));
        lock_.unlock();
    }
    std::vector<T> items() {
        lock_.lock();
        std::vector<T> copy = items_;
        lock_.unlock();
        return copy;
    }

private:
    SpinLock lock_;
    std::vector<T> items_;
};

// Collects everything written to the log handlers while it exists.
class LogCapture {
public:
    LogCapture() {
        tavi_log_add_handler(on_output, this);
    }
    ~LogCapture() {
        tavi_log_remove_handler(on_output, this);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() {
        lock_.lock();
        std::string copy = text_;
        lock_.unlock();
        return copy;
    }
    size_t writes() {
        return writes_.load();
    }
    bool contains(const std::string& part) {
        return text().find(part) != std::string::npos;
    }
    void clear() {
        lock_.lock();
        text_.clear();
        lock_.unlock();
        writes_ = 0;
    }

    // Called with each write before it is recorded (on the writing thread).
    std::function<void(const std::string&)> on_write;

private:
    static void on_output(const uint8_t* data, size_t size, void* context) {
        auto* self = static_cast<LogCapture*>(context);
        std::string bytes(reinterpret_cast<const char*>(data), size);
        if(self->on_write) {
            self->on_write(bytes);
        }
        self->lock_.lock();
        self->text_ += bytes;
        self->lock_.unlock();
        self->writes_++;
    }

    SpinLock lock_;
    std::string text_;
    std::atomic<size_t> writes_{0};
};

inline std::string regex_escape(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// The whole crash report: origin is what stands between "[CRASH]" and the
// message ("[Name] ", "[ISR Name] ", "[main] ").
inline std::string crash_report_pattern(const std::string& origin, const std::string& message, bool in_isr) {
    std::string pattern = regex_escape("\r\n\x1b[0;31m[CRASH]" + origin + message);
    for(int i = 0; i < 12; i++) {
        pattern += regex_escape("\r\n\tr" + std::to_string(i) + " : ") + "[0-9a-f]+";
    }
    pattern += regex_escape("\r\n\tlr : ") + "[0-9a-f]+";
    if(!in_isr) {
        pattern += regex_escape("\r\n\tstack watermark: ") + "[0-9]+";
    }
    pattern += regex_escape("\r\n\t     heap total: ") + "[0-9]+";
    pattern += regex_escape("\r\n\t      heap free: ") + "[0-9]+";
    pattern += regex_escape("\r\n\t heap watermark: ") + "[0-9]+";
    pattern += regex_escape("\r\n\nNo additional crash handler defined.\r\n");
    pattern += regex_escape("\r\nSystem halted. Connect debugger for more info\r\n\x1b[0m\r\n");
    return pattern;
}

inline std::string printable(const std::string& text) {
    std::string out;
    for(unsigned char c : text) {
        if(c == '\r') {
            out += "\\r";
        } else if(c == '\n') {
            out += "\\n\n";
        } else if(c == '\t') {
            out += "\\t";
        } else if(c == 0x1b) {
            out += "\\e";
        } else {
            out += (char)c;
        }
    }
    return out;
}

MATCHER_P(MatchesPattern, pattern, "output matching /" + printable(pattern) + "/") {
    if(std::regex_search(arg, std::regex(pattern))) {
        return true;
    }
    *result_listener << "output was:\n" << printable(arg);
    return false;
}

// Matches a death test's stderr that holds the complete crash report.
inline ::testing::Matcher<const std::string&> CrashReport(
    const std::string& origin, const std::string& message, bool in_isr = false) {
    return MatchesPattern(crash_report_pattern(origin, message, in_isr));
}

// Matches any complete crash report with this message, whatever its origin.
inline ::testing::Matcher<const std::string&> CrashMessage(const std::string& message) {
    return MatchesPattern(regex_escape("\x1b[0;31m[CRASH][") + "[^\\]]*" + regex_escape("] " + message + "\r\n\tr0 : ") +
                          "[\\s\\S]*" + regex_escape("System halted. Connect debugger for more info\r\n"));
}

inline ::testing::ExitedWithCode CrashExit() {
    return ::testing::ExitedWithCode(TAVI_HOST_EXIT_CRASH);
}

class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        runtime_init();
    }
};

} // namespace coretest
