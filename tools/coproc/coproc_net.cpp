// The simulated access point's network: slirp driven from a poll loop of its own, plus the services the
// simulator answers itself (names, UDP forwards, ARP for forwarded names) and a byte relay that joins slirp's
// forwards of names to TCP peers on this machine.
#include "coproc_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include <libslirp.h>

#include "coproc_packet.h"

namespace coproc {

namespace {

using Clock = std::chrono::steady_clock;

// Net::input drops and counts any frame that arrives while this many are already queued.
constexpr size_t kInputQueueMax = 512;           // frames from the device waiting for the network thread
// Reading from a side stops once its buffer reaches this size, and the poll set stops asking that
// side for POLLIN.
constexpr size_t kRelayBufferMax = 64 * 1024;    // per direction of a relayed connection
// Connections accepted past this count are closed at once.
constexpr size_t kRelayMax = 64;
// When full, the flow with the oldest last use is closed to make room for a new one.
constexpr size_t kUdpFlowMax = 64;
// The run loop closes flows that have seen no traffic in either direction for this long.
constexpr auto kUdpFlowIdle = std::chrono::seconds(60);
constexpr uint16_t kDhcpServerPort = 67;
constexpr uint16_t kDnsPort = 53;

void log_line(const std::string& text) { std::fprintf(stderr, "zuvo-coproc: %s\n", text.c_str()); }

// Addresses are kept in host order throughout; slirp and the socket calls need network order.
in_addr to_in_addr(uint32_t host_order) {
  in_addr a{};
  a.s_addr = htonl(host_order);
  return a;
}

// Accepts only a whole decimal string from 1 to 65535: "", "0", "80x" and "70000" are all
// rejected.
bool parse_port(std::string_view s, uint16_t* out) {
  unsigned v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v == 0 || v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}


}  // namespace

bool host_forward_parse(std::string_view text, HostForward* out, std::string* error) {
  HostForward forward;
  const char* usage = "a forward is [127.0.0.1:]HOSTPORT:DEVICEPORT[/udp]";
  if (text.ends_with("/udp")) {
    forward.udp = true;
    text.remove_suffix(4);
  } else if (text.ends_with("/tcp")) {
    text.remove_suffix(4);
  }
  const auto last = text.rfind(':');
  if (last == std::string_view::npos || !parse_port(text.substr(last + 1), &forward.device_port)) {
    *error = usage;
    return false;
  }
  text = text.substr(0, last);
  const auto colon = text.rfind(':');
  if (colon != std::string_view::npos) {
    const std::string_view host = text.substr(0, colon);
    if (!ipv4_parse(host == "localhost" ? "127.0.0.1" : host, &forward.host_address)) {
      *error = usage;
      return false;
    }
    text = text.substr(colon + 1);
  }
  if (!parse_port(text, &forward.host_port)) {
    *error = usage;
    return false;
  }
  if ((forward.host_address >> 24) != 127) {
    *error = "forwards listen only on this machine's loopback (127.0.0.0/8)";
    return false;
  }
  *out = forward;
  return true;
}

std::string host_forward_format(const HostForward& f) {
  return ipv4_format(f.host_address) + ":" + std::to_string(f.host_port) + ":" + std::to_string(f.device_port) +
         (f.udp ? "/udp" : "");
}

// Runs two passes. The first keeps the address of every forwarded name whose address already lies
// in the forward range, keyed by name; the second gives each forwarded entry its name's address,
// and a new name takes the lowest free slot. Entries sharing a name share one address, so a TCP
// and a UDP forward of one name meet at the same address.
void dns_assign_addresses(std::vector<DnsEntry>* map) {
  std::map<std::string, uint32_t> given;
  std::vector<bool> used(kDnsNamesMax);
  for (const auto& e : *map) {
    // An address outside the range counts as not yet assigned and does not reserve a slot.
    if (e.forward && e.address >= kNetForwardBase && e.address < kNetForwardBase + kDnsNamesMax) {
      given[e.name] = e.address;
      used[e.address - kNetForwardBase] = true;
    }
  }
  for (auto& e : *map) {
    if (!e.forward) continue;
    auto it = given.find(e.name);
    if (it == given.end()) {
      const auto free = std::find(used.begin(), used.end(), false);
      if (free == used.end()) continue;  // dns_entry_add keeps the number of names below the limit
      *free = true;
      it = given.emplace(e.name, kNetForwardBase + static_cast<uint32_t>(free - used.begin())).first;
    }
    e.address = it->second;
  }
}

// The fields under mu are written by callers of Net, which then kick the eventfd; everything else
// belongs to the thread running run(), which copies the shared fields out under the lock at the
// start of each round and touches slirp only from that thread.
struct Net::Impl {
  struct Timer {
    // An id of SLIRP_TIMER_NUM marks a timer made through timer_new, which is fired through cb;
    // expire_ms of -1 means disarmed.
    SlirpTimerId id = SLIRP_TIMER_NUM;
    void* cb_opaque = nullptr;
    SlirpTimerCb cb = nullptr;  // timers made by the older callback
    int64_t expire_ms = -1;
  };
  // A connection that slirp opened on a forward's Unix socket, joined to the TCP peer.
  struct Relay {
    int inner = -1;  // slirp's side (Unix)
    int outer = -1;  // the peer (TCP)
    bool connecting = true;
    // to_outer holds bytes read from slirp's side waiting for the peer, to_inner the reverse; each
    // is capped at kRelayBufferMax.
    std::vector<uint8_t> to_outer, to_inner;
    // The eof flags are set when a read returns 0 or fails hard; the shut flags mark that
    // shutdown(SHUT_WR) has passed that EOF on. The relay ends once both are shut.
    bool inner_eof = false, outer_eof = false;
    bool outer_shut = false, inner_shut = false;
  };
  // A Unix socket that slirp connects to when the device opens TCP to address:port; each accepted
  // connection is relayed to target:target_port on this machine.
  struct Listener {
    uint32_t address = 0;
    uint16_t port = 0;
    uint32_t target = 0;
    uint16_t target_port = 0;
    int fd = -1;
    std::string path;
  };
  // One connected UDP socket per device address and port and forwarded address and port; replies
  // are built back to device_mac.
  struct UdpFlow {
    packet::Mac device_mac{};
    uint32_t device_ip = 0;
    uint16_t device_port = 0;
    uint32_t address = 0;
    uint16_t port = 0;
    int fd = -1;
    Clock::time_point last;
  };

  // Slirp is created and all forwards and listeners are set up before the thread starts, so run()
  // is the only user of slirp after construction. Failed host forwards are queued as events in
  // pending and go out with the thread's first flush.
  Impl(std::vector<HostForward> forwards, bool dhcp_on, std::vector<DnsEntry> dns, Deliver deliver_fn)
      : deliver(std::move(deliver_fn)), dhcp_wanted(dhcp_on), dhcp(dhcp_on) {
    // kick adds to this counter; poll wakes on it, and the loop reads it back to reset it.
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    SlirpConfig cfg{};
    cfg.version = 4;
    cfg.restricted = 1;  // the device reaches nothing but what is forwarded
    cfg.in_enabled = true;
    cfg.vnetwork = to_in_addr(kNetNetwork);
    cfg.vnetmask = to_in_addr(kNetMask);
    cfg.vhost = to_in_addr(kNetGateway);
    cfg.in6_enabled = false;
    cfg.vhostname = "zuvo-sim";
    cfg.vdhcp_start = to_in_addr(kNetGuest);
    cfg.vnameserver = to_in_addr(kNetDns);
    cfg.if_mtu = kNetMtu;
    cfg.if_mru = kNetMtu;
    cfg.disable_host_loopback = true;
    cfg.enable_emu = false;
    cfg.disable_dns = true;  // names are answered here, from the map
    cfg.disable_dhcp = false;
    // Every frame slirp sends is collected in pending by from_slirp and handed on by flush; the
    // full length is always reported as sent.
    callbacks.send_packet = [](const void* buf, size_t len, void* opaque) -> ssize_t {
      static_cast<Impl*>(opaque)->from_slirp(std::span<const uint8_t>(static_cast<const uint8_t*>(buf), len));
      return static_cast<ssize_t>(len);
    };
    callbacks.guest_error = [](const char* msg, void*) { log_line(std::string("network: the device sent ") + msg); };
    callbacks.clock_get_ns = [](void*) -> int64_t {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    };
    // Timers live in a std::list, so the pointer handed to slirp as the timer stays valid while
    // other timers are added or removed.
    callbacks.timer_new = [](SlirpTimerCb cb, void* cb_opaque, void* opaque) -> void* {
      auto* self = static_cast<Impl*>(opaque);
      Timer& t = self->timers.emplace_back();
      t.cb = cb;
      t.cb_opaque = cb_opaque;
      return &t;
    };
    callbacks.timer_new_opaque = [](SlirpTimerId id, void* cb_opaque, void* opaque) -> void* {
      auto* self = static_cast<Impl*>(opaque);
      Timer& t = self->timers.emplace_back();
      t.id = id;
      t.cb_opaque = cb_opaque;
      return &t;
    };
    // Removes the timer by address; due timers were copied beforehand, so freeing one from inside
    // a handler is harmless to the loop.
    callbacks.timer_free = [](void* timer, void* opaque) {
      static_cast<Impl*>(opaque)->timers.remove_if([timer](const Timer& t) { return &t == timer; });
    };
    callbacks.timer_mod = [](void* timer, int64_t expire_ms, void*) { static_cast<Timer*>(timer)->expire_ms = expire_ms; };
    // No bookkeeping is needed here because the poll set is rebuilt from slirp_pollfds_fill on
    // every round.
    callbacks.register_poll_fd = [](int, void*) {};
    callbacks.unregister_poll_fd = [](int, void*) {};
    // Slirp has new work; waking poll makes the loop run another round.
    callbacks.notify = [](void* opaque) { static_cast<Impl*>(opaque)->kick(); };
    slirp = slirp_new(&cfg, &callbacks, this);
    for (const auto& f : forwards) {
      // Each host forward listens on its loopback address and port and leads to the given port of
      // the device at kNetGuest.
      if (slirp_add_hostfwd(slirp, f.udp, to_in_addr(f.host_address), f.host_port, to_in_addr(kNetGuest),
                            f.device_port) != 0) {
        const std::string why = std::strerror(errno);
        log_line("cannot forward " + host_forward_format(f) + ": " + why);
        pending.events.push_back(JsonObject()
                                     .add("event", "net_error")
                                     .add("what", "forward")
                                     .add("forward", host_forward_format(f))
                                     .add("reason", why));
      }
    }
    apply_dns(std::move(dns));
    thread = std::thread([this] { run(); });
  }

  // Stop is set under the lock and poll is woken, then the thread is joined before any
  // thread-owned state is touched. Relays and flows close first, slirp is cleaned up before the
  // listener sockets close and are unlinked, and rmdir runs last, when the directory's socket
  // files are gone.
  ~Impl() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    kick();
    thread.join();
    for (auto& r : relays) close_relay(r);
    for (auto& f : flows) close(f.fd);
    slirp_cleanup(slirp);
    for (auto& l : listeners) close_listener(l);
    if (!socket_dir.empty()) rmdir(socket_dir.c_str());
    close(wake);
  }

  // Several kicks before the loop reads the counter collapse into one wake-up.
  void kick() {
    const uint64_t one = 1;
    [[maybe_unused]] auto r = write(wake, &one, sizeof one);
  }

  int64_t now_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  }

  // ---- frames -----------------------------------------------------------------------------------------

  void from_slirp(std::span<const uint8_t> frame) {
    // Notes DHCP ACKs (message type 5) from server port 67 as lease events; the frame itself is
    // passed on either way.
    packet::Udp udp;
    packet::DhcpMessage dhcp_message;
    if (packet::parse_udp(frame, &udp) && udp.src_port == kDhcpServerPort &&
        packet::parse_dhcp(udp.payload, &dhcp_message) && dhcp_message.type == 5) {
      pending.events.push_back(JsonObject()
                                   .add("event", "dhcp_lease")
                                   .add("address", ipv4_format(dhcp_message.yiaddr))
                                   .add("mac", mac_format(dhcp_message.chaddr)));
    }
    pending.frames.emplace_back(frame.begin(), frame.end());
  }

  bool is_forwarded_address(uint32_t address) const {
    return std::any_of(dns.begin(), dns.end(), [&](const DnsEntry& e) { return e.forward && e.address == address; });
  }

  // Handles each frame in order: ARP for forwarded addresses is answered here, DHCP requests are
  // dropped while DHCP is off, DNS to kNetDns port 53 is answered from the map, and UDP to a
  // UDP-forwarded name goes to the host. Everything else goes to slirp.
  void from_device(const std::vector<uint8_t>& frame) {
    packet::ArpRequest arp;
    if (packet::parse_arp_request(frame, &arp)) {
      // Names forwarded over UDP only are unknown to slirp; the access point answers for all of them.
      if (is_forwarded_address(arp.target_ip)) {
        pending.frames.push_back(packet::build_arp_reply(arp, packet::virtual_mac(arp.target_ip)));
        return;
      }
    }
    packet::Udp udp;
    if (packet::parse_udp(frame, &udp)) {
      // With DHCP off, requests to port 67 never reach slirp, so the device gets no lease.
      if (udp.dst_port == kDhcpServerPort && !dhcp) return;
      if (udp.dst_ip == kNetDns && udp.dst_port == kDnsPort) {
        answer_dns(udp);
        return;
      }
      for (const auto& e : dns) {
        if (e.forward && e.udp && e.address == udp.dst_ip && e.port == udp.dst_port) {
          forward_udp(udp, e);
          return;
        }
      }
    }
    slirp_input(slirp, frame.data(), static_cast<int>(frame.size()));
  }

  void answer_dns(const packet::Udp& query) {
    std::vector<uint8_t> reply;
    // Scans the whole map, forwarded or not, and returns the first entry whose name matches
    // exactly.
    auto lookup = [this](std::string_view name, uint32_t* address) {
      for (const auto& e : dns) {
        if (e.name == name) {
          *address = e.address;
          return true;
        }
      }
      return false;
    };
    // When dns_answer fails, no reply is sent at all.
    if (!packet::dns_answer(query.payload, lookup, &reply)) return;
    // The reply comes from kNetDns's virtual MAC to the querying device's MAC, address and port.
    pending.frames.push_back(packet::build_udp(packet::virtual_mac(kNetDns), query.src_mac, kNetDns, query.src_ip,
                                               kDnsPort, query.src_port, reply));
  }

  // Finds or makes the flow for this device port and forwarded name, refreshes its MAC and
  // last-use time, and sends the datagram's payload to the target.
  void forward_udp(const packet::Udp& udp, const DnsEntry& e) {
    auto flow = std::find_if(flows.begin(), flows.end(), [&](const UdpFlow& f) {
      return f.device_ip == udp.src_ip && f.device_port == udp.src_port && f.address == e.address && f.port == e.port;
    });
    if (flow == flows.end()) {
      if (flows.size() >= kUdpFlowMax) {
        auto oldest = std::min_element(flows.begin(), flows.end(),
                                       [](const UdpFlow& a, const UdpFlow& b) { return a.last < b.last; });
        close(oldest->fd);
        flows.erase(oldest);
      }
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in peer{};
      peer.sin_family = AF_INET;
      peer.sin_addr = to_in_addr(e.target);
      peer.sin_port = htons(e.target_port);
      // If the socket or the connect fails, the datagram is dropped without an event.
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        if (fd >= 0) close(fd);
        return;
      }
      flows.push_back({udp.src_mac, udp.src_ip, udp.src_port, e.address, e.port, fd, Clock::now()});
      flow = std::prev(flows.end());
    }
    flow->device_mac = udp.src_mac;
    flow->last = Clock::now();
    // A send error is ignored and the datagram is lost.
    [[maybe_unused]] auto r = send(flow->fd, udp.payload.data(), udp.payload.size(), MSG_NOSIGNAL);
  }

  // Drains the socket until recv fails, which on this nonblocking socket includes having no more
  // data.
  void read_udp_flow(UdpFlow& flow) {
    uint8_t buf[kNetMtu];
    while (true) {
      const ssize_t n = recv(flow.fd, buf, sizeof buf, 0);
      if (n < 0) return;
      // The reply must fit one frame on the link: IP and UDP headers come on top.
      if (static_cast<size_t>(n) > kNetMtu - 28) {
        pending.events.push_back(
            JsonObject().add("event", "wifi_drop").add("dir", "tx").add("reason", "too_large").add("size", static_cast<int>(n)));
        // An oversized datagram is dropped and reported, and reading goes on with the next one.
        continue;
      }
      flow.last = Clock::now();
      pending.frames.push_back(packet::build_udp(packet::virtual_mac(flow.address), flow.device_mac, flow.address,
                                                 flow.device_ip, flow.port, flow.device_port,
                                                 std::span<const uint8_t>(buf, static_cast<size_t>(n))));
    }
  }

  // ---- the name map and the TCP forwards -------------------------------------------------------------

  void apply_dns(std::vector<DnsEntry> map) {
    dns_assign_addresses(&map);
    // Listeners that the new map no longer has go first, so that a changed target takes effect.
    for (auto it = listeners.begin(); it != listeners.end();) {
      const bool keep = std::any_of(map.begin(), map.end(), [&](const DnsEntry& e) {
        return e.forward && !e.udp && e.address == it->address && e.port == it->port && e.target == it->target &&
               e.target_port == it->target_port;
      });
      if (keep) {
        ++it;
        continue;
      }
      // The guest forward is removed from slirp before its socket is closed and unlinked.
      slirp_remove_guestfwd(slirp, to_in_addr(it->address), it->port);
      close_listener(*it);
      it = listeners.erase(it);
    }
    for (const auto& e : map) {
      if (!e.forward || e.udp) continue;
      // Address and port are enough here: listeners with an outdated target were already removed.
      const bool have = std::any_of(listeners.begin(), listeners.end(),
                                    [&](const Listener& l) { return l.address == e.address && l.port == e.port; });
      if (!have) add_listener(e);
    }
    for (auto it = flows.begin(); it != flows.end();) {
      const bool keep = std::any_of(map.begin(), map.end(), [&](const DnsEntry& e) {
        return e.forward && e.udp && e.address == it->address && e.port == it->port;
      });
      if (keep) {
        ++it;
      } else {
        close(it->fd);
        it = flows.erase(it);
      }
    }
    // From here on, ARP answers, DNS lookups and UDP forwarding see the new map.
    dns = std::move(map);
  }

  // The socket directory is made once, on first need, and reused; each socket is named from the
  // address's last octet and the port, e.g. an address ending in .5 with port 80 gives "5-80".
  void add_listener(const DnsEntry& e) {
    if (socket_dir.empty()) {
      char dir[] = "/tmp/zuvo-coproc-XXXXXX";
      if (!mkdtemp(dir)) {
        log_line(std::string("cannot make a directory for the forwards: ") + std::strerror(errno));
        return;
      }
      socket_dir = dir;
    }
    Listener l;
    l.address = e.address;
    l.port = e.port;
    l.target = e.target;
    l.target_port = e.target_port;
    l.path = socket_dir + "/" + std::to_string(e.address & 0xFF) + "-" + std::to_string(e.port);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path is cut to leave room for the terminating zero that addr's zero-initialization
    // supplies.
    std::memcpy(addr.sun_path, l.path.c_str(), std::min(l.path.size(), sizeof addr.sun_path - 1));
    l.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    in_addr guest = to_in_addr(e.address);
    // slirp_add_unix makes slirp connect to this socket whenever the device opens TCP to
    // e.address:e.port.
    if (l.fd < 0 || bind(l.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(l.fd, 16) != 0 ||
        slirp_add_unix(slirp, l.path.c_str(), &guest, e.port) != 0) {
      log_line("cannot forward " + e.name + " port " + std::to_string(e.port));
      pending.events.push_back(
          JsonObject().add("event", "net_error").add("what", "name forward").add("name", e.name).add("port", e.port));
      // close_listener also unlinks any socket file the failed attempt had bound.
      close_listener(l);
      return;
    }
    listeners.push_back(std::move(l));
  }

  void close_listener(Listener& l) {
    if (l.fd >= 0) close(l.fd);
    l.fd = -1;
    unlink(l.path.c_str());
  }

  // Accepts every pending connection; the connect to the peer is nonblocking, so EINPROGRESS
  // leaves the relay connecting until pump sees the outer socket's first event.
  void accept_relay(Listener& l) {
    while (true) {
      const int inner = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (inner < 0) return;
      if (relays.size() >= kRelayMax) {
        close(inner);
        continue;
      }
      const int outer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in peer{};
      peer.sin_family = AF_INET;
      peer.sin_addr = to_in_addr(l.target);
      peer.sin_port = htons(l.target_port);
      if (outer < 0 ||
          (connect(outer, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0 && errno != EINPROGRESS)) {
        // No peer: the device's connection ends at once.
        if (outer >= 0) close(outer);
        close(inner);
        continue;
      }
      Relay& r = relays.emplace_back();
      r.inner = inner;
      r.outer = outer;
    }
  }

  void close_relay(Relay& r) {
    if (r.inner >= 0) close(r.inner);
    if (r.outer >= 0) close(r.outer);
    r.inner = r.outer = -1;
  }

  // Moves bytes one step; false when the relay is finished.
  bool pump(Relay& r, short inner_events, short outer_events) {
    // While connecting, the outer side is polled only for POLLOUT, so any event there means the
    // connect has finished.
    if (r.connecting && outer_events) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(r.outer, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return false;
      r.connecting = false;
    }
    uint8_t buf[16 * 1024];
    auto read_into = [&](int fd, std::vector<uint8_t>& into, bool& eof) {
      while (!eof && into.size() < kRelayBufferMax) {
        // The read size keeps the buffer within its cap: with 60 KiB buffered, at most 4 KiB are
        // read.
        const ssize_t n = read(fd, buf, std::min(sizeof buf, kRelayBufferMax - into.size()));
        if (n > 0) {
          into.insert(into.end(), buf, buf + n);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          eof = true;
        } else {
          break;
        }
      }
    };
    auto write_from = [&](int fd, std::vector<uint8_t>& from) {
      while (!from.empty()) {
        const ssize_t n = send(fd, from.data(), from.size(), MSG_NOSIGNAL);
        // A send returning 0 or failing hard ends the relay; on EAGAIN the unsent bytes stay for
        // the next round.
        if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EINTR);
        from.erase(from.begin(), from.begin() + n);
      }
      return true;
    };
    if (inner_events & (POLLIN | POLLHUP | POLLERR)) read_into(r.inner, r.to_outer, r.inner_eof);
    // Nothing is read from the peer before the connect has finished.
    if (!r.connecting && (outer_events & (POLLIN | POLLHUP | POLLERR))) read_into(r.outer, r.to_inner, r.outer_eof);
    if (!r.connecting && !write_from(r.outer, r.to_outer)) return false;
    if (!write_from(r.inner, r.to_inner)) return false;
    // The peer sees EOF only after every byte from the device has been sent to it.
    if (r.inner_eof && r.to_outer.empty() && !r.outer_shut && !r.connecting) {
      shutdown(r.outer, SHUT_WR);
      r.outer_shut = true;
    }
    if (r.outer_eof && r.to_inner.empty() && !r.inner_shut) {
      shutdown(r.inner, SHUT_WR);
      r.inner_shut = true;
    }
    // Example: the device closes and its bytes drain (outer_shut), then the peer closes and its
    // bytes drain (inner_shut); only then does this return false.
    return !(r.inner_shut && r.outer_shut);
  }

  // ---- the loop --------------------------------------------------------------------------------------

  void run() {
    while (true) {
      std::deque<std::vector<uint8_t>> frames;
      // The lock is held only for the swap and copies; all processing runs on these locals.
      bool new_dhcp = dhcp;
      std::vector<DnsEntry> new_dns;
      bool dns_changed = false;
      {
        std::lock_guard lock(mu);
        if (stop) return;
        frames.swap(queue);
        new_dhcp = dhcp_wanted;
        if (dns_wanted_changed) {
          new_dns.swap(dns_wanted);
          dns_changed = true;
          dns_wanted_changed = false;
        }
      }
      dhcp = new_dhcp;
      if (dns_changed) apply_dns(std::move(new_dns));
      for (const auto& f : frames) from_device(f);

      const int64_t now = now_ms();
      std::vector<Timer> due;  // copies: a handler may free or re-arm any timer
      for (auto& t : timers) {
        if (t.expire_ms < 0 || t.expire_ms > now) continue;
        // The timer is disarmed before its handler runs, so a handler that re-arms it keeps the
        // new expiry.
        t.expire_ms = -1;
        due.push_back(t);
      }
      for (const auto& t : due) {
        if (t.cb) {
          // Timers from timer_new call their own callback; the others go through slirp by id.
          t.cb(t.cb_opaque);
        } else {
          slirp_handle_timer(slirp, t.id, t.cb_opaque);
        }
      }
      for (auto it = flows.begin(); it != flows.end();) {
        if (Clock::now() - it->last > kUdpFlowIdle) {
          close(it->fd);
          it = flows.erase(it);
        } else {
          ++it;
        }
      }
      flush();

      // The timeout is the nearest armed expiry, capped at 1000 ms: a timer 250 ms ahead gives
      // 250, an overdue one 0.
      uint32_t timeout = 1000;
      for (const auto& t : timers) {
        if (t.expire_ms >= 0) timeout = static_cast<uint32_t>(std::clamp<int64_t>(t.expire_ms - now, 0, timeout));
      }
      fds.clear();
      fds.push_back({wake, POLLIN, 0});
      // Slirp appends its fds and may lower the timeout; the index it gets back is how
      // slirp_pollfds_poll later asks for that fd's revents.
      slirp_pollfds_fill(
          slirp, &timeout,
          [](int fd, int events, void* opaque) {
            auto* self = static_cast<Impl*>(opaque);
            short e = 0;
            if (events & SLIRP_POLL_IN) e |= POLLIN;
            if (events & SLIRP_POLL_OUT) e |= POLLOUT;
            if (events & SLIRP_POLL_PRI) e |= POLLPRI;
            self->fds.push_back({fd, e, 0});
            return static_cast<int>(self->fds.size() - 1);
          },
          this);
      // The slots from here must match the walk after poll: listeners, then an inner and outer
      // pair per relay, then flows.
      const size_t mine = fds.size();
      for (const auto& l : listeners) fds.push_back({l.fd, POLLIN, 0});
      for (const auto& r : relays) {
        short in = 0, out = 0;
        if (!r.inner_eof && r.to_outer.size() < kRelayBufferMax) in |= POLLIN;
        if (!r.to_inner.empty()) in |= POLLOUT;
        if (r.connecting || !r.to_outer.empty()) out |= POLLOUT;
        if (!r.connecting && !r.outer_eof && r.to_inner.size() < kRelayBufferMax) out |= POLLIN;
        // A side with nothing to wait for is left out: a hung-up socket would report POLLHUP on every round.
        fds.push_back({in ? r.inner : -1, in, 0});
        // poll ignores a negative fd and reports no events for it, so every relay still keeps its
        // two slots.
        fds.push_back({out ? r.outer : -1, out, 0});
      }
      for (const auto& f : flows) fds.push_back({f.fd, POLLIN, 0});
      const int rc = poll(fds.data(), fds.size(), static_cast<int>(std::min<uint32_t>(timeout, 1000)));
      if (rc < 0 && errno != EINTR) log_line(std::string("network poll: ") + std::strerror(errno));
      // Reading the counter resets it, so the next poll does not return at once.
      if (fds[0].revents) {
        uint64_t count;
        [[maybe_unused]] auto r = read(wake, &count, sizeof count);
      }
      slirp_pollfds_poll(
          slirp, rc < 0,
          [](int idx, void* opaque) {
            const short r = static_cast<Impl*>(opaque)->fds[static_cast<size_t>(idx)].revents;
            int out = 0;
            if (r & POLLIN) out |= SLIRP_POLL_IN;
            if (r & POLLOUT) out |= SLIRP_POLL_OUT;
            if (r & POLLPRI) out |= SLIRP_POLL_PRI;
            if (r & POLLERR) out |= SLIRP_POLL_ERR;
            if (r & POLLHUP) out |= SLIRP_POLL_HUP;
            return out;
          },
          this);
      if (rc > 0) {
        size_t at = mine;
        const size_t relay_count = relays.size();  // the ones accepted now were not polled yet
        for (auto& l : listeners) {
          if (fds[at++].revents & POLLIN) accept_relay(l);
        }
        auto relay = relays.begin();
        for (size_t i = 0; i < relay_count; ++i, at += 2) {
          const short in = fds[at].revents, out = fds[at + 1].revents;
          // Relays without events are skipped; a finished one is closed and erased, which leaves
          // the list's other iterators valid.
          if ((in || out) && !pump(*relay, in, out)) {
            close_relay(*relay);
            relay = relays.erase(relay);
          } else {
            ++relay;
          }
        }
        for (auto& f : flows) {
          if (at < fds.size() && fds[at++].revents & POLLIN) read_udp_flow(f);
        }
      }
      flush();
    }
  }

  // pending is swapped out empty before deliver runs on this thread; nothing is delivered when
  // there is no frame and no event.
  void flush() {
    if (pending.frames.empty() && pending.events.empty()) return;
    Output out;
    std::swap(out, pending);
    deliver(std::move(out));
  }

  Deliver deliver;
  SlirpCb callbacks{};
  Slirp* slirp = nullptr;
  int wake = -1;
  std::thread thread;

  // Shared with the callers, under mu.
  mutable std::mutex mu;
  bool stop = false;
  std::deque<std::vector<uint8_t>> queue;
  // Frames refused by Net::input since construction.
  uint64_t dropped = 0;
  bool dhcp_wanted = true;
  std::vector<DnsEntry> dns_wanted;
  // Separate from dns_wanted so that setting an empty map still counts as a change.
  bool dns_wanted_changed = false;

  // The network thread's own.
  bool dhcp = true;
  std::vector<DnsEntry> dns;
  // A list so that Timer pointers handed to slirp stay valid.
  std::list<Timer> timers;
  std::vector<pollfd> fds;
  std::list<Listener> listeners;
  // A list so that relays appended by accept_relay do not invalidate the iterator the relay walk
  // is using.
  std::list<Relay> relays;
  std::list<UdpFlow> flows;
  std::string socket_dir;
  // Filled by the handlers during a round and handed off by flush.
  Output pending;
};

Net::Net(std::vector<HostForward> forwards, bool dhcp, std::vector<DnsEntry> dns, Deliver deliver) {
  impl_ = std::make_unique<Impl>(std::move(forwards), dhcp, std::move(dns), std::move(deliver));
}

Net::~Net() = default;

// The frame is copied into the queue; when 512 are waiting it is dropped and counted instead. The
// kick happens after the lock is released.
void Net::input(std::span<const uint8_t> frame) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->queue.size() >= kInputQueueMax) {
      ++impl_->dropped;
      return;
    }
    impl_->queue.emplace_back(frame.begin(), frame.end());
  }
  impl_->kick();
}

// Takes effect at the start of the network thread's next round.
void Net::set_dhcp(bool on) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->dhcp_wanted = on;
  }
  impl_->kick();
}

// If several maps arrive before the thread's next round, only the last one is applied.
void Net::set_dns(std::vector<DnsEntry> map) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->dns_wanted = std::move(map);
    impl_->dns_wanted_changed = true;
  }
  impl_->kick();
}

uint64_t Net::input_dropped() const {
  std::lock_guard lock(impl_->mu);
  return impl_->dropped;
}

}  // namespace coproc
