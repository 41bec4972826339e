// Shared by the kit's tests: a manager polled on a thread of its own, host processes, raw loopback clients.
#pragma once

#include <netkit/http.h>
#include <netkit/netkit.h>
#include <netkit/tls.h>
#include <netkit/ws.h>
#include <netkit_host.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "test_support/wait.h"

namespace netkittest {

using namespace std::chrono_literals;

// Hooks of the host, quiet unless NETKIT_LOG is set; once per process.
inline void install_hooks() {
    const char* level = std::getenv("NETKIT_LOG");
    mg_host_hooks_install(level ? std::atoi(level) : MG_LL_NONE);
}

// A manager polled on its own thread; work for the manager's thread goes through run().
class Manager {
public:
    Manager() {
        install_hooks();
        mgr_ = mg_mgr_alloc();
        mg_wakeup_init(mgr_);
    }
    ~Manager() {
        stop();
        mg_mgr_free(mgr_);
    }
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    mg_mgr* mgr() {
        return mgr_;
    }

    void start() {
        thread_ = std::thread([this] {
            while(!stop_) {
                mg_mgr_poll(mgr_, 20);
                std::function<void()> job;
                {
                    std::lock_guard<std::mutex> lock(lock_);
                    job.swap(job_);
                }
                if(job) {
                    job();
                    done_ = true;
                }
            }
        });
    }

    void stop() {
        stop_ = true;
        if(thread_.joinable()) thread_.join();
    }

    // Runs fn on the manager's thread between polls and waits for it.
    void run(std::function<void()> fn) {
        if(!thread_.joinable()) {
            fn();
            return;
        }
        done_ = false;
        {
            std::lock_guard<std::mutex> lock(lock_);
            job_ = std::move(fn);
        }
        zuvotest::wait_until([this] { return done_.load(); }, 30s, 1ms);
    }

private:
    mg_mgr* mgr_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::mutex lock_;
    std::function<void()> job_;
};

struct CommandResult {
    int status = -1;
    std::string output;
};

// Runs a shell command and collects its standard output.
inline CommandResult run_command(const std::string& command) {
    CommandResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if(!pipe) return result;
    char buf[4096];
    size_t n;
    while((n = fread(buf, 1, sizeof(buf), pipe)) > 0) result.output.append(buf, n);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A plain TCP client of the loopback for hostile input.
class RawClient {
public:
    explicit RawClient(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if(::connect(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawClient() {
        if(fd_ >= 0) ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool ok() const {
        return fd_ >= 0;
    }

    bool send(const std::string& data) {
        size_t at = 0;
        while(at < data.size()) {
            const ssize_t n = ::send(fd_, data.data() + at, data.size() - at, MSG_NOSIGNAL);
            if(n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }

    void shutdown_write() {
        ::shutdown(fd_, SHUT_WR);
    }

    // Reads until the server closes (true) or the limit passes (false); what came is in received().
    bool read_until_closed(std::chrono::milliseconds limit = 20s) {
        return read_until([] { return false; }, limit);
    }

    // Reads until done() holds on what came, the server closes, or the limit passes; whether done() held
    // (or the close came, for read_until_closed).
    template <typename Done>
    bool read_until(Done&& done, std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while(!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if(left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if(::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[8192];
            const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
            if(n <= 0) {
                closed_ = true;
                return true;
            }
            received_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    bool wait_for(const std::string& text, std::chrono::milliseconds limit = 20s) {
        read_until([&] { return received_.find(text) != std::string::npos; }, limit);
        return received_.find(text) != std::string::npos;
    }

    const std::string& received() const {
        return received_;
    }
    bool closed() const {
        return closed_;
    }
    int fd() const {
        return fd_;
    }

private:
    int fd_ = -1;
    std::string received_;
    bool closed_ = false;
};

inline size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for(size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
    return n;
}

} // namespace netkittest
