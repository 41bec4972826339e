// zuvo-usb-host: a computer plugged into the device's USB port. It enumerates the device, then bridges the
// network adapter's frames either to its own libslirp, which stands for the computer's network stack (ports on
// 127.0.0.1 forwarded to the device), or to a TAP device (for tests in a network namespace, as root).
// Plug, unplug, suspend and resume through the control socket.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <slirp/libslirp.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "usb_host_dhcp.h"
#include "usb_host_link.h"

namespace {

using usbhost::Bytes;

// Command-line settings, filled once by main before anything else starts. A port of 0 means
// nothing is forwarded, and empty socket or control paths are later derived from the state
// directory.
struct Options {
    std::string state = "run-state";
    std::string socket;
    std::string control;
    bool high_speed = true;
    bool plug_at_start = true;
    std::string tap;
    int http_port = 8081;
    int telnet_port = 2324;
    int plug_wait_ms = 60000;
    std::string send;
    std::vector<std::pair<int, int>> forwards; // more host ports to device ports
};

// Prints the option summary; main sends it to stdout for --help, and to stderr with exit status 2
// for an unknown option.
void usage(FILE* out) {
    std::fprintf(out,
        "usage: zuvo-usb-host [options]\n"
        "A computer plugged into the device's USB port: enumerates the network adapter and bridges its frames.\n"
        "  --state DIR          the device's state directory (default ./run-state)\n"
        "  --socket PATH        the device's USB socket (default <state>/usb.sock)\n"
        "  --control PATH       this program's control socket (default <state>/usb-host.ctl)\n"
        "  --full-speed         plug in at full speed (12 Mbit/s) instead of high speed\n"
        "  --unplugged          start with the cable out (\"plug\" on the control socket)\n"
        "  --http-port N        127.0.0.1:N reaches the device's port 80 (default 8081, 0 for none)\n"
        "  --telnet-port N      127.0.0.1:N reaches the device's port 23 (default 2324, 0 for none)\n"
        "  --forward H:D        127.0.0.1:H reaches the device's port D too (repeatable)\n"
        "  --tap NAME           bridge to a new TAP device NAME instead (root; no forwarded ports)\n"
        "  --plug-wait MS       how long plugging waits for the device (default 60000)\n"
        "  --send COMMAND       send one command to a running zuvo-usb-host's control socket, print the reply\n"
        "Control socket: one command a line, one reply line each:\n"
        "  plug | unplug | suspend | resume | status\n");
}

// Milliseconds on the steady clock, the same clock slirp_clock reads in nanoseconds, so slirp's
// timer deadlines and this program's retry times can be compared directly.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- slirp's timers and polling ----

struct Timer {
    SlirpTimerCb cb;
    void* opaque;
    // Deadline in now_ms milliseconds, or -1 while the timer is not armed; the main loop disarms
    // it before running cb.
    int64_t expire = -1;
};

// State of the running program, owned by the main thread, except that the frame handler installed
// by start_slirp runs on the link's reader thread and touches rx, rx_mu and the wake pipe.
struct Host {
    Options options;
    usbhost::Link* link = nullptr;
    bool plugged = false;
    bool want_plugged = true; // the cable stays in until "unplug": a device that restarts is enumerated again
    // Earliest now_ms time at which the main loop may try to plug in again on its own.
    int64_t next_plug_ms = 0;
    bool suspended = false;
    usbhost::Enumeration enumeration;
    usbhost::Lease lease;
    uint8_t mac[6] = {0x02, 0x5A, 0x55, 0x00, 0x00, 0x01}; // the computer's end of the link
    Slirp* slirp = nullptr;
    // A std::list, so the pointers handed to slirp as timer handles stay valid while other timers
    // are added or removed.
    std::list<Timer> timers;
    // Rebuilt on every loop pass by slirp_add_poll; the index slirp gets back is a position in
    // this vector, and poll's revents are copied back into it.
    std::vector<pollfd> slirp_fds;
    int tap_fd = -1;
    // Nonblocking pipe whose write end the reader thread pokes so that the main loop's poll
    // returns and feeds the queued frames to slirp.
    int wake[2] = {-1, -1};
    std::mutex rx_mu;
    std::deque<Bytes> rx; // frames from the device for slirp, handed over to the main thread
};

Host* g_host = nullptr;

// slirp's send_packet callback: each frame slirp emits for the device goes onto the link's send
// queue, and the whole length is reported as handed over.
ssize_t slirp_send(const void* buf, size_t len, void* opaque) {
    Host* h = static_cast<Host*>(opaque);
    h->link->send_frame(static_cast<const uint8_t*>(buf), len);
    return static_cast<ssize_t>(len);
}

void slirp_error(const char* msg, void*) {
    std::fprintf(stderr, "zuvo-usb-host: slirp: %s\n", msg);
}

// slirp's clock in nanoseconds from the steady clock; slirp's timer_mod deadlines are milliseconds
// on this same clock, which is why the main loop compares them with now_ms.
int64_t slirp_clock(void*) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Creates an unarmed timer (expire -1) and returns its address as slirp's handle for it.
void* slirp_timer_new(SlirpTimerCb cb, void* cb_opaque, void* opaque) {
    Host* h = static_cast<Host*>(opaque);
    h->timers.push_back(Timer{cb, cb_opaque, -1});
    return &h->timers.back();
}

// Removes the timer whose address slirp handed back; the handles of the other timers stay valid
// because erasing from a list leaves them in place.
void slirp_timer_free(void* timer, void* opaque) {
    Host* h = static_cast<Host*>(opaque);
    h->timers.remove_if([timer](const Timer& t) { return &t == timer; });
}

// Arms or rearms the timer; the main loop fires it once now_ms reaches expire_ms.
void slirp_timer_mod(void* timer, int64_t expire_ms, void*) {
    static_cast<Timer*>(timer)->expire = expire_ms;
}

// Used for both registering and unregistering, and does nothing: slirp's sockets are gathered
// afresh on every loop pass through slirp_pollfds_fill.
void slirp_register_fd(int, void*) {
}

// Nothing to wake: the main loop's poll timeout is never above one second, so slirp is polled
// again soon anyway.
void slirp_notify(void*) {
}

// The callback table given to slirp_new; C++ designated initializers must follow SlirpCb's
// declaration order.
const SlirpCb kSlirpCallbacks = {
    .send_packet = slirp_send,
    .guest_error = slirp_error,
    .clock_get_ns = slirp_clock,
    .timer_new = slirp_timer_new,
    .timer_free = slirp_timer_free,
    .timer_mod = slirp_timer_mod,
    .register_poll_fd = slirp_register_fd,
    .unregister_poll_fd = slirp_register_fd,
    .notify = slirp_notify,
};

// Add callback for slirp_pollfds_fill. It translates slirp's event bits to poll bits and returns
// the new entry's index, which slirp later passes to slirp_get_revents.
int slirp_add_poll(int fd, int events, void* opaque) {
    Host* h = static_cast<Host*>(opaque);
    short e = 0;
    if(events & SLIRP_POLL_IN) e |= POLLIN;
    if(events & SLIRP_POLL_OUT) e |= POLLOUT;
    if(events & SLIRP_POLL_PRI) e |= POLLPRI;
    h->slirp_fds.push_back(pollfd{fd, e, 0});
    return static_cast<int>(h->slirp_fds.size() - 1);
}

// Reverse translation for slirp_pollfds_poll. An index outside the vector yields no events, and
// POLLERR and POLLHUP, which poll reports without being asked, are passed on as well.
int slirp_get_revents(int idx, void* opaque) {
    Host* h = static_cast<Host*>(opaque);
    if(idx < 0 || static_cast<size_t>(idx) >= h->slirp_fds.size()) return 0;
    const short r = h->slirp_fds[static_cast<size_t>(idx)].revents;
    int out = 0;
    if(r & POLLIN) out |= SLIRP_POLL_IN;
    if(r & POLLOUT) out |= SLIRP_POLL_OUT;
    if(r & POLLPRI) out |= SLIRP_POLL_PRI;
    if(r & POLLERR) out |= SLIRP_POLL_ERR;
    if(r & POLLHUP) out |= SLIRP_POLL_HUP;
    return out;
}

// Writes one byte. If the pipe is full, the nonblocking write just fails, and that is harmless
// because a byte already waiting wakes poll.
void wake_main(Host* h) {
    const char c = 1;
    (void)!write(h->wake[1], &c, 1);
}

// Copies the four address bytes as they are, so they stay in network order inside s_addr.
in_addr to_in(const uint8_t a[4]) {
    in_addr out{};
    std::memcpy(&out.s_addr, a, 4);
    return out;
}

// Frees slirp and everything tied to it. The timer list is emptied because its handles belonged to
// that slirp, and queued frames are dropped so that a later slirp never sees them.
void stop_slirp(Host* h) {
    if(!h->slirp) return;
    slirp_cleanup(h->slirp);
    h->slirp = nullptr;
    h->timers.clear();
    std::lock_guard lock(h->rx_mu);
    h->rx.clear();
}

// slirp on the leased subnet: its own address is the lease (the computer's), DHCP and DNS off, nothing routed
// beyond it; the forwarded ports reach the device, which sees the connections come from the lease address.
bool start_slirp(Host* h, std::string* error) {
    // Replaces any slirp already running, so calling this again after a new lease is allowed.
    stop_slirp(h);
    SlirpConfig config{};
    config.version = 4;
    config.restricted = 1;
    config.in_enabled = true;
    uint8_t network[4];
    for(int i = 0; i < 4; i++) network[i] = h->lease.address[i] & h->lease.mask[i];
    config.vnetwork = to_in(network);
    config.vnetmask = to_in(h->lease.mask);
    config.vhost = to_in(h->lease.address);
    config.vdhcp_start = to_in(h->lease.address);
    config.vnameserver = to_in(h->lease.address); // no second address of the subnet is claimed
    // An MTU of 1500 matches the 1514-byte frame limit in Link::send_frame, which is 1500 plus a
    // 14-byte Ethernet header.
    config.if_mtu = 1500;
    config.if_mru = 1500;
    config.disable_host_loopback = false;
    config.disable_dns = true;
    config.disable_dhcp = true;
    config.vhostname = "computer";
    h->slirp = slirp_new(&config, &kSlirpCallbacks, h);
    if(!h->slirp) {
        *error = "slirp did not start";
        return false;
    }
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    const in_addr device = to_in(h->lease.server);
    // The default forwards come first, then the --forward pairs; an entry whose host port is 0 is
    // skipped. With the defaults this gives 8081 to 80 and 2324 to 23.
    std::vector<std::pair<int, int>> forwards = {{h->options.http_port, 80}, {h->options.telnet_port, 23}};
    forwards.insert(forwards.end(), h->options.forwards.begin(), h->options.forwards.end());
    for(const auto& [host_port, device_port] : forwards) {
        if(host_port == 0) continue;
        if(slirp_add_hostfwd(h->slirp, 0, loopback, host_port, device, device_port) != 0) {
            std::fprintf(stderr, "zuvo-usb-host: 127.0.0.1:%d is in use, not forwarded to the device\n", host_port);
        } else {
            std::fprintf(stderr, "zuvo-usb-host: 127.0.0.1:%d -> device %s:%d over USB\n", host_port,
                usbhost::dotted(h->lease.server).c_str(), device_port);
        }
    }
    // Runs on the link's reader thread, so frames are only queued here under rx_mu; the main
    // thread hands them to slirp after wake_main makes its poll return.
    h->link->set_frame_handler([h](const uint8_t* f, size_t size) {
        {
            std::lock_guard lock(h->rx_mu);
            if(h->rx.size() >= 512) return; // slirp is behind: drop as a full NIC would
            h->rx.emplace_back(f, f + size);
        }
        wake_main(h);
    });
    return true;
}

// TAP mode: attaches to or creates the named interface, brings it up, and writes every frame from
// the device to it; the main loop reads the other direction.
bool open_tap(Host* h, std::string* error) {
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if(fd < 0) {
        *error = std::string("/dev/net/tun: ") + std::strerror(errno);
        return false;
    }
    ifreq ifr{};
    // IFF_NO_PI makes reads and writes bare Ethernet frames, the same form the link carries, with
    // no packet-information prefix.
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    // main refuses names of IFNAMSIZ bytes or more, so this copy is never truncated.
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", h->options.tap.c_str());
    if(ioctl(fd, TUNSETIFF, &ifr) != 0) {
        *error = std::string("TUNSETIFF: ") + std::strerror(errno);
        close(fd);
        return false;
    }
    // Bringing the interface up needs an ordinary socket for SIOCGIFFLAGS and SIOCSIFFLAGS. If any
    // of this fails, the TAP device is still used, only left down.
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq up{};
    std::snprintf(up.ifr_name, IFNAMSIZ, "%s", h->options.tap.c_str());
    if(s >= 0 && ioctl(s, SIOCGIFFLAGS, &up) == 0) {
        up.ifr_flags |= IFF_UP;
        ioctl(s, SIOCSIFFLAGS, &up);
    }
    if(s >= 0) close(s);
    // Kept open across unplugs; plug reuses it instead of opening another.
    h->tap_fd = fd;
    h->link->set_frame_handler([fd](const uint8_t* f, size_t size) { (void)!write(fd, f, size); });
    std::fprintf(stderr, "zuvo-usb-host: bridging to TAP device %s\n", h->options.tap.c_str());
    return true;
}

// The one-line state for the control socket. Details appear only while plugged, and the lease part
// only when its seconds are nonzero, which never holds in TAP mode or after unplug resets the
// lease.
std::string status(Host* h) {
    std::string s = h->plugged ? "plugged" : "unplugged";
    if(h->plugged) {
        s += std::string(" speed=") + (h->enumeration.high_speed ? "high" : "full");
        s += std::string(" suspended=") + (h->suspended ? "yes" : "no");
        s += std::string(" link=") + (h->link->link_up() ? "up" : "down");
        s += " mac=" + h->enumeration.mac_text + " landing=" + h->enumeration.landing_page;
        if(h->lease.seconds) s += " lease=" + usbhost::dotted(h->lease.address) + " device=" + usbhost::dotted(h->lease.server);
    }
    return s;
}

// Runs the link's steps in order: connect and wait for the device (wait_ms), bus reset at the
// chosen speed, then enumeration. It backs out with Link::unplug if any of them fails. plugged
// becomes true only after enumeration, so a later DHCP, slirp or TAP failure returns false with
// plugged already true, and the caller must unplug, as command and main do.
bool plug(Host* h, int wait_ms, std::string* error) {
    if(h->plugged) return true;
    if(!h->link->plug(wait_ms, error) || !h->link->reset(h->options.high_speed, error) ||
        !h->link->enumerate(&h->enumeration, error)) {
        h->link->unplug();
        return false;
    }
    h->plugged = true;
    h->suspended = false;
    const usbhost::Enumeration& e = h->enumeration;
    std::fprintf(stderr, "zuvo-usb-host: plugged in at %s speed: %04x:%04x \"%s\" \"%s\" serial %s, adapter %s, %s\n",
        e.high_speed ? "high" : "full", e.vendor, e.product, e.manufacturer.c_str(), e.product_name.c_str(),
        e.serial.c_str(), e.mac_text.c_str(), e.landing_page.c_str());
    if(h->options.tap.empty()) {
        // dhcp_obtain borrows the link's frame handler, allowing 20000 ms for each of its two
        // exchanges; once it has cleared the handler, start_slirp installs slirp's own.
        if(!usbhost::dhcp_obtain(*h->link, h->mac, 20000, &h->lease, error)) return false;
        std::fprintf(stderr, "zuvo-usb-host: lease %s from the device at %s\n", usbhost::dotted(h->lease.address).c_str(),
            usbhost::dotted(h->lease.server).c_str());
        return start_slirp(h, error);
    }
    // The TAP device opened on the first plug stays open across unplugs; later plugs only point
    // the frame handler at it again.
    if(h->tap_fd < 0) return open_tap(h, error);
    const int fd = h->tap_fd;
    h->link->set_frame_handler([fd](const uint8_t* f, size_t size) { (void)!write(fd, f, size); });
    return true;
}

// Tears down in the reverse order of plug: slirp, then the link. The lease is cleared so status
// stops reporting it; want_plugged is left alone, so the main loop may plug in again unless the
// caller cleared it.
void unplug(Host* h) {
    stop_slirp(h);
    h->link->unplug();
    h->plugged = false;
    h->suspended = false;
    h->lease = usbhost::Lease{};
    std::fprintf(stderr, "zuvo-usb-host: unplugged\n");
}

// Each control line maps to one reply starting with "ok" or "error", which is what send_command's
// exit status depends on. plug sets want_plugged even when it fails, so the main loop keeps
// retrying.
std::string command(Host* h, const std::string& line) {
    std::string error;
    if(line == "plug") {
        h->want_plugged = true;
        // Allows 10 s for the device; the main loop, and with it every other control client, waits
        // for the whole call.
        if(plug(h, 10000, &error)) return "ok " + status(h);
        if(h->plugged) unplug(h);
        return "error " + error;
    }
    if(line == "unplug") {
        h->want_plugged = false;
        if(h->plugged) unplug(h);
        return "ok " + status(h);
    }
    if(line == "suspend" || line == "resume") {
        if(!h->plugged) return "error unplugged";
        // suspended records only what was asked for; Link::suspend and Link::resume report nothing
        // back.
        h->suspended = line == "suspend";
        if(h->suspended) {
            h->link->suspend();
        } else {
            h->link->resume();
        }
        return "ok " + status(h);
    }
    if(line == "status") return "ok " + status(h);
    return "error unknown command (plug, unplug, suspend, resume, status)";
}

// Makes a fresh listening Unix socket with a backlog of 4, or returns -1. The path must fit in
// sun_path with its terminating zero. Any old file at the path is removed first so that bind does
// not fail on a leftover socket.
int listen_control(const std::string& path) {
    sockaddr_un addr{};
    if(path.size() >= sizeof addr.sun_path) return -1;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    unlink(path.c_str());
    if(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The --send client: one line to the control socket, the reply line to standard output.
int send_command(const std::string& path, const std::string& line) {
    sockaddr_un addr{};
    // Exit status 2 for a path that cannot fit, 1 for no listener or an error reply, and 0 for a
    // reply starting with "ok".
    if(path.size() >= sizeof addr.sun_path) return 2;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    if(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "zuvo-usb-host: no zuvo-usb-host at %s\n", path.c_str());
        close(fd);
        return 1;
    }
    const std::string out = line + "\n";
    (void)!write(fd, out.data(), out.size());
    std::string reply;
    char c;
    while(read(fd, &c, 1) == 1 && c != '\n') reply += c;
    close(fd);
    std::printf("%s\n", reply.c_str());
    return reply.rfind("ok", 0) == 0 ? 0 : 1;
}

// One control connection, plus the bytes received after its last complete line.
struct Client {
    int fd;
    std::string pending;
};

} // namespace

// Parses the options, then either acts as the --send client or becomes the host: it listens on the
// control socket, optionally plugs in at once, and loops on poll until SIGINT or SIGTERM.
int main(int argc, char** argv) {
    Host host;
    Options& o = host.options;
    for(int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        // Consumes the next argument as the option's value; a missing value ends the program with
        // status 2.
        auto value = [&]() -> std::string {
            if(i + 1 >= argc) {
                std::fprintf(stderr, "zuvo-usb-host: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if(arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else if(arg == "--state") {
            o.state = value();
        } else if(arg == "--socket") {
            o.socket = value();
        } else if(arg == "--control") {
            o.control = value();
        } else if(arg == "--full-speed") {
            o.high_speed = false;
        } else if(arg == "--unplugged") {
            o.plug_at_start = false;
        } else if(arg == "--tap") {
            o.tap = value();
        } else if(arg == "--http-port") {
            // atoi yields 0 for text that is not a number, which disables that forward; negative
            // values and values above 65535 are refused after the loop.
            o.http_port = std::atoi(value().c_str());
        } else if(arg == "--telnet-port") {
            o.telnet_port = std::atoi(value().c_str());
        } else if(arg == "--forward") {
            const std::string v = value();
            int host_port = 0, device_port = 0;
            // Both ports must parse and lie in 1..65535. For example, "8080:80" adds the pair
            // (8080, 80), while "8080" or "0:80" ends the program with status 2.
            if(std::sscanf(v.c_str(), "%d:%d", &host_port, &device_port) != 2 || host_port <= 0 || host_port > 65535 ||
                device_port <= 0 || device_port > 65535) {
                std::fprintf(stderr, "zuvo-usb-host: --forward wants HOSTPORT:DEVICEPORT, not %s\n", v.c_str());
                return 2;
            }
            o.forwards.emplace_back(host_port, device_port);
        } else if(arg == "--send") {
            o.send = value();
        } else if(arg == "--plug-wait") {
            o.plug_wait_ms = std::atoi(value().c_str());
        } else {
            std::fprintf(stderr, "zuvo-usb-host: unknown option %s\n", arg.c_str());
            usage(stderr);
            return 2;
        }
    }
    // The TAP name must leave room for the terminating zero in ifr_name.
    if(o.http_port < 0 || o.http_port > 65535 || o.telnet_port < 0 || o.telnet_port > 65535 || o.tap.size() >= IFNAMSIZ) {
        std::fprintf(stderr, "zuvo-usb-host: bad port or TAP name\n");
        return 2;
    }
    if(o.socket.empty()) o.socket = o.state + "/usb.sock";
    if(o.control.empty()) o.control = o.state + "/usb-host.ctl";

    // The client path returns before the signals, the link or the control socket are set up, so
    // --send never touches the running host's socket file.
    if(!o.send.empty()) return send_command(o.control, o.send);

    // SIGINT and SIGTERM are blocked and read through signal_fd, so they end the loop normally and
    // the cleanup at the end runs. SIGPIPE is ignored so that writing to a closed client returns
    // an error instead of killing the process.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);

    usbhost::Link link(o.socket);
    host.link = &link;
    g_host = &host;
    // Both ends are nonblocking: wake_main never blocks the reader thread, and the drain loop ends
    // when the pipe is empty.
    if(pipe2(host.wake, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    const int control_fd = listen_control(o.control);
    if(control_fd < 0) {
        std::fprintf(stderr, "zuvo-usb-host: cannot listen on %s\n", o.control.c_str());
        return 1;
    }
    std::fprintf(stderr, "zuvo-usb-host: control socket %s\n", o.control.c_str());
    host.want_plugged = o.plug_at_start;
    if(o.plug_at_start) {
        std::string error;
        // Plugging in at start-up uses --plug-wait. Failure is not fatal: the loop keeps retrying
        // while want_plugged holds.
        if(!plug(&host, o.plug_wait_ms, &error)) {
            std::fprintf(stderr, "zuvo-usb-host: not plugged in: %s\n", error.c_str());
            if(host.plugged) unplug(&host);
        }
    }

    std::vector<Client> clients;
    bool running = true;
    while(running) {
        // Fixed slots: 0 for signals, 1 for the listener, 2 for the wake pipe, and 3 for the TAP
        // device when it is open. Clients follow, then slirp's sockets, and the two bases record
        // where each of those groups starts.
        std::vector<pollfd> fds = {{signal_fd, POLLIN, 0}, {control_fd, POLLIN, 0}, {host.wake[0], POLLIN, 0}};
        if(host.tap_fd >= 0) fds.push_back({host.tap_fd, POLLIN, 0});
        const size_t client_base = fds.size();
        for(const Client& c : clients) fds.push_back({c.fd, POLLIN, 0});
        const size_t slirp_base = fds.size();
        // At most one second per pass, lowered by slirp and by the nearest armed timer: a timer
        // due 250 ms from now gives 250, and one already overdue gives 0.
        uint32_t timeout = 1000;
        host.slirp_fds.clear();
        if(host.slirp) {
            slirp_pollfds_fill(host.slirp, &timeout, slirp_add_poll, &host);
            for(const Timer& t : host.timers) {
                if(t.expire >= 0) timeout = static_cast<uint32_t>(std::clamp<int64_t>(t.expire - now_ms(), 0, timeout));
            }
            fds.insert(fds.end(), host.slirp_fds.begin(), host.slirp_fds.end());
        }
        const int n = poll(fds.data(), fds.size(), static_cast<int>(timeout));
        if(host.slirp) {
            // Copies poll's results back into slirp_fds so slirp_get_revents finds them at the
            // indices slirp_add_poll returned; a poll error tells slirp to disregard them.
            for(size_t i = 0; i < host.slirp_fds.size(); i++) host.slirp_fds[i].revents = fds[slirp_base + i].revents;
            slirp_pollfds_poll(host.slirp, n < 0, slirp_get_revents, &host);
            const int64_t now = now_ms();
            // Fires each expired timer once. expire is reset before cb, so a callback that calls
            // timer_mod rearms its timer instead of having the new deadline cleared.
            for(Timer& t : host.timers) {
                if(t.expire >= 0 && t.expire <= now) {
                    t.expire = -1;
                    t.cb(t.opaque);
                }
            }
        }
        // Any activity on the signal fd stops the loop after this pass.
        if(fds[0].revents) running = false;
        if(fds[2].revents) {
            char drain[64];
            while(read(host.wake[0], drain, sizeof drain) > 0) {
            }
        }
        // Swaps the queue out under the lock, so the reader thread is held up only for the swap
        // and not for slirp_input.
        if(host.slirp) {
            std::deque<Bytes> frames;
            {
                std::lock_guard lock(host.rx_mu);
                frames.swap(host.rx);
            }
            for(const Bytes& f : frames) slirp_input(host.slirp, f.data(), static_cast<int>(f.size()));
        }
        // fds[3] is the TAP slot only because tap_fd was open when fds was built; frames read
        // while unplugged are dropped.
        if(host.tap_fd >= 0 && fds[3].revents & POLLIN) {
            uint8_t frame[2048];
            const ssize_t got = read(host.tap_fd, frame, sizeof frame);
            if(got > 0 && host.plugged) link.send_frame(frame, static_cast<size_t>(got));
        }
        // The indices here follow clients as they were when fds was built. Closed clients are
        // marked with fd -1 and removed only after this loop, and new ones are accepted after
        // that, so the positions stay aligned.
        for(size_t i = 0; i < clients.size(); i++) {
            if(!fds[client_base + i].revents) continue;
            char buffer[256];
            const ssize_t got = read(clients[i].fd, buffer, sizeof buffer);
            if(got <= 0) {
                close(clients[i].fd);
                clients[i].fd = -1;
                continue;
            }
            clients[i].pending.append(buffer, static_cast<size_t>(got));
            size_t end;
            // Every complete line gets one reply. A trailing CR is dropped so that CRLF lines
            // work, and bytes after the last newline wait in pending.
            while((end = clients[i].pending.find('\n')) != std::string::npos) {
                std::string line = clients[i].pending.substr(0, end);
                clients[i].pending.erase(0, end + 1);
                if(!line.empty() && line.back() == '\r') line.pop_back();
                const std::string reply = command(&host, line) + "\n";
                (void)!write(clients[i].fd, reply.data(), reply.size());
            }
            // A client that has sent more than 1024 bytes without a newline is dropped.
            if(clients[i].pending.size() > 1024) {
                close(clients[i].fd);
                clients[i].fd = -1;
            }
        }
        // The device went away (ended, restarted, disconnected itself): enumerate it again once it is back.
        if(host.plugged && !link.plugged()) {
            std::fprintf(stderr, "zuvo-usb-host: the device went away\n");
            unplug(&host);
            // Waits half a second before the first attempt to plug in again.
            host.next_plug_ms = now_ms() + 500;
        }
        // Retries with a short 200 ms wait, so a missing device costs little blocking, and at most
        // once a second.
        if(host.want_plugged && !host.plugged && now_ms() >= host.next_plug_ms) {
            std::string error;
            if(!plug(&host, 200, &error) && host.plugged) unplug(&host);
            host.next_plug_ms = now_ms() + 1000;
        }
        clients.erase(std::remove_if(clients.begin(), clients.end(), [](const Client& c) { return c.fd < 0; }),
            clients.end());
        if(fds[1].revents & POLLIN) {
            const int fd = accept4(control_fd, nullptr, nullptr, SOCK_CLOEXEC);
            // At most 8 control clients. Extra connections are accepted and closed at once, so
            // they see end of file.
            if(fd >= 0 && clients.size() < 8) {
                clients.push_back(Client{fd, {}});
            } else if(fd >= 0) {
                close(fd);
            }
        }
    }
    // Cleanup, reached after a signal: clients closed, the link unplugged, and the control socket
    // file removed.
    for(const Client& c : clients) close(c.fd);
    if(host.plugged) unplug(&host);
    if(host.tap_fd >= 0) close(host.tap_fd);
    close(control_fd);
    unlink(o.control.c_str());
    return 0;
}
