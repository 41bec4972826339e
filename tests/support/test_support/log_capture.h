// Collects what the firmware writes to its log, for tests that check log lines. For tests that link tavi_core.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include <tavi/core/core.h>

namespace zuvotest {

// Everything written to the log's handlers while it is attached: from construction to destruction, or between
// attach() and detach() for one made Detached (a fixture attaches it once the log is set up, since setting the
// log up drops every handler).
class LogCapture {
public:
    struct Detached {};

    LogCapture() {
        attach();
    }
    // Also lets the log through up to level while it exists; the level before comes back at the end.
    explicit LogCapture(TaviLogLevel level)
        : restore_level_(true)
        , previous_level_(tavi_log_get_level()) {
        tavi_log_set_level(level);
        attach();
    }
    explicit LogCapture(Detached) {
    }
    ~LogCapture() {
        detach();
        if(restore_level_) tavi_log_set_level(previous_level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void attach() {
        if(!attached_) attached_ = tavi_log_add_handler(on_output, this);
    }
    void detach() {
        if(attached_) tavi_log_remove_handler(on_output, this);
        attached_ = false;
    }
    // Each write also goes to standard error (to watch a test's log as it runs).
    void set_echo(bool echo) {
        echo_ = echo;
    }

    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }
    bool contains(const std::string& part) {
        return text().find(part) != std::string::npos;
    }
    // How often part stands in the text (overlapping places count).
    size_t count(const std::string& part) {
        const std::string all = text();
        size_t n = 0;
        for(size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) n++;
        return n;
    }
    // Whether the whole line "[<level>][<tag>] <message>" was logged.
    bool has(char level, const char* tag, const std::string& message) {
        return contains(std::string("[") + level + "][" + tag + "] \033[0m" + message + "\r\n");
    }
    void clear() {
        std::lock_guard lock(mutex_);
        text_.clear();
    }

private:
    static void on_output(const uint8_t* data, size_t size, void* context) {
        auto* self = static_cast<LogCapture*>(context);
        {
            std::lock_guard lock(self->mutex_);
            self->text_.append(reinterpret_cast<const char*>(data), size);
        }
        if(self->echo_) std::fwrite(data, 1, size, stderr);
    }

    std::mutex mutex_;
    std::string text_;
    bool attached_ = false;
    std::atomic<bool> echo_{false};
    bool restore_level_ = false;
    TaviLogLevel previous_level_ = TaviLogLevelInfo;
};

} // namespace zuvotest
