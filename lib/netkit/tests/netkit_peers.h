// Real peers for the kit's protocol tests: a mosquitto broker on a free loopback port (plain and TLS with a test
// CA made by openssl), programs run to the end with their output, and a TCP transport that feeds an MQTT client.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <netkit/mqtt.h>

#include "test_support/sanitizer_reports.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace netkittest {

inline uint64_t now_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A loopback port nobody listens on at the moment.
inline int free_port(int type = SOCK_STREAM) {
    const int fd = socket(AF_INET, type, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

inline int connect_tcp(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

// A program started with its output (both streams) in a file; ended with SIGTERM when this goes.
class Child {
public:
    Child(std::vector<std::string> argv, const std::string& log)
        : log_(log) {
        pid_ = fork();
        if(pid_ == 0) {
            zuvotest::end_with_test();
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char*> args;
            for(std::string& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    ~Child() {
        stop();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Whether it ended by itself within the limit; its exit status then in status().
    bool wait_end(std::chrono::milliseconds limit) {
        return zuvotest::wait_until([this] { return reap(false); }, limit, std::chrono::milliseconds(20));
    }
    int status() const {
        return status_;
    }
    std::string output() const {
        return read_file(log_);
    }
    void stop() {
        if(pid_ > 0 && !ended_) {
            kill(pid_, SIGTERM);
            reap(true);
        }
    }

private:
    bool reap(bool block) {
        if(ended_) return true;
        if(waitpid(pid_, &status_, block ? 0 : WNOHANG) == pid_) ended_ = true;
        return ended_;
    }

    std::string log_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool ended_ = false;
};

// Runs a program to its end (at most limit); its exit status and output.
inline int run(const std::vector<std::string>& argv, const std::string& log, std::string* output = nullptr,
               std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    Child child(argv, log);
    if(!child.wait_end(limit)) return -1;
    if(output) *output = child.output();
    return WIFEXITED(child.status()) ? WEXITSTATUS(child.status()) : -1;
}

// A test CA, and a server certificate for "localhost" and 127.0.0.1 that it signed, in dir.
inline bool make_test_pki(const std::string& dir) {
    write_file(dir + "/ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         dir + "/ca.key", "-out", dir + "/ca.crt", "-days", "2", "-subj", "/CN=Kit Test CA"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=localhost"},
        {"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.crt", "-CAkey", dir + "/ca.key",
         "-CAcreateserial", "-out", dir + "/server.crt", "-days", "2", "-extfile", dir + "/ext.cnf"},
    };
    for(const auto& step : steps) {
        if(run(step, dir + "/openssl.log") != 0) return false;
    }
    // mosquitto started as root reads its files as the user "mosquitto": a throw-away PKI may be readable.
    chmod(dir.c_str(), 0755);
    for(const char* name : {"/ca.crt", "/server.crt", "/server.key"}) chmod((dir + name).c_str(), 0644);
    return true;
}

// mosquitto 2 on loopback: a plain listener and, with tls, a TLS listener using the test PKI.
class Broker {
public:
    explicit Broker(bool tls = false)
        : dir_("/tmp/netkit_broker_"), root_(dir_.path().string()) {
        port_ = free_port();
        std::string conf = "per_listener_settings false\nallow_anonymous true\npersistence false\n"
                           "listener " + std::to_string(port_) + " 127.0.0.1\n";
        if(tls && make_test_pki(root_)) {
            tls_port_ = free_port();
            conf += "listener " + std::to_string(tls_port_) + " 127.0.0.1\n" + "cafile " + root_ +
                    "/ca.crt\ncertfile " + root_ + "/server.crt\nkeyfile " + root_ + "/server.key\n";
        }
        write_file(root_ + "/mosquitto.conf", conf);
        child_ = std::make_unique<Child>(
            std::vector<std::string>{"mosquitto", "-c", root_ + "/mosquitto.conf", "-v"},
            root_ + "/mosquitto.log");
        ready_ = zuvotest::wait_until(
            [this] {
                for(int port : {port_, tls_port_}) {
                    if(port == 0) continue;
                    const int fd = connect_tcp(port);
                    if(fd < 0) return false;
                    close(fd);
                }
                return true;
            },
            std::chrono::seconds(30), std::chrono::milliseconds(20));
    }
    bool ready() const {
        return ready_;
    }
    int port() const {
        return port_;
    }
    int tls_port() const {
        return tls_port_;
    }
    const std::string& dir() const {
        return root_;
    }
    std::string log() const {
        return read_file(root_ + "/mosquitto.log");
    }

private:
    zuvotest::TempDir dir_;
    std::string root_;
    int port_ = 0;
    int tls_port_ = 0;
    std::unique_ptr<Child> child_;
    bool ready_ = false;
};

// Bytes between an MQTT client and a TCP socket (or anything given read and write functions).
class Link {
public:
    virtual ~Link() = default;
    virtual bool write_all(const uint8_t* data, size_t len) = 0;
    // Bytes read within timeout; 0 when none came, -1 when the link ended.
    virtual ssize_t read_some(uint8_t* buf, size_t cap, int timeout_ms) = 0;

    MgMqttTransport transport() {
        MgMqttTransport t;
        t.context = this;
        t.send = [](void* ctx, const uint8_t* data, size_t len) { return static_cast<Link*>(ctx)->write_all(data, len); };
        t.close = [](void* ctx) { static_cast<Link*>(ctx)->closed_ = true; };
        return t;
    }
    bool close_asked() const {
        return closed_;
    }

    // Feeds the client whatever arrives, and polls it, until done() holds or the limit passes.
    template <typename Done>
    bool pump_until(MgMqttClient* client, Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        uint8_t buf[16384];
        while(!done()) {
            if(std::chrono::steady_clock::now() > deadline) return false;
            if(ended_ || closed_) {
                if(mg_mqtt_client_state(client) != MgMqttStateIdle) mg_mqtt_client_transport_closed(client);
                return done();
            }
            const ssize_t n = read_some(buf, sizeof(buf), 20);
            if(n < 0) {
                ended_ = true;
                continue;
            }
            if(n > 0) mg_mqtt_client_input(client, buf, static_cast<size_t>(n), now_ms());
            mg_mqtt_client_poll(client, now_ms());
        }
        return true;
    }

protected:
    bool closed_ = false;
    bool ended_ = false;
};

class TcpLink : public Link {
public:
    explicit TcpLink(int port)
        : fd_(connect_tcp(port)) {
    }
    ~TcpLink() override {
        if(fd_ >= 0) close(fd_);
    }
    bool ok() const {
        return fd_ >= 0;
    }
    bool write_all(const uint8_t* data, size_t len) override {
        while(len > 0) {
            const ssize_t n = send(fd_, data, len, MSG_NOSIGNAL);
            if(n <= 0) return false;
            data += n;
            len -= static_cast<size_t>(n);
        }
        return true;
    }
    ssize_t read_some(uint8_t* buf, size_t cap, int timeout_ms) override {
        pollfd p = {fd_, POLLIN, 0};
        if(poll(&p, 1, timeout_ms) <= 0) return 0;
        const ssize_t n = recv(fd_, buf, cap, 0);
        return n > 0 ? n : -1;
    }

private:
    int fd_;
};

// Answers each request on a loopback UDP port as argv[2] says; writes argv[3] once bound. The server's clock
// runs 5 s ahead.
inline constexpr const char* kSntpResponder = R"(
import socket, struct, sys, time
kind, ready = sys.argv[2], sys.argv[3]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('127.0.0.1', int(sys.argv[1])))
open(ready, 'w').close()
def ntp(t):
    t += 2208988800
    return (int(t) << 32) | int((t - int(t)) * 2**32)
while True:
    req, peer = s.recvfrom(512)
    now = time.time() + 5
    li, vn, mode, stratum, refid = 0, 4, 4, 2, b'GPS\0'
    origin = req[40:48]
    if kind == 'mode': mode = 3
    if kind.startswith('kod-'): stratum, refid = 0, kind[4:].encode()
    if kind == 'origin': origin = bytes(8)
    r = struct.pack('!BBbbII4s', (li << 6) | (vn << 3) | mode, stratum, 6, -20, 0, 0, refid)
    r += struct.pack('!Q', ntp(now - 1)) + origin + struct.pack('!QQ', ntp(now), ntp(now))
    if kind == 'short': r = r[:40]
    s.sendto(r, peer)
)";

} // namespace netkittest
