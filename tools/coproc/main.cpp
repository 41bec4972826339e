// zuvo-coproc: the network co-processor simulator. Serves the device's serial line on a Unix socket,
// takes commands on a control socket and, in keyboard mode, keys from the terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coproc.h"
#include "coproc_wire.h"

namespace {

using coproc::Level;

// Caps an unterminated control line. Once the buffered tail without a newline grows past this, the
// session ends.
constexpr size_t kControlLineMax = 1024;

// Command-line settings. main copies most of them into coproc::Options, and parse_args fills in
// the paths that were left empty.
struct Args {
  std::string socket_path;
  std::string control_path;
  std::string config_path;
  std::string revision = ZUVO_LINK_REVISION_DEFAULT;
  uint32_t boot_delay_ms = 100;
  uint32_t heartbeat_ms = 5000;
  bool keyboard = false;
  bool verbose = false;
  // Cleared by --no-pacing, which makes main pass a line baud of 0 instead of kLineBaud.
  bool pacing = true;
  std::string state_dir;
  std::string pcap;
  // Set by either --forward or --no-forward. The built-in forwards are used only when neither
  // option appears, so --no-forward can leave the list empty.
  bool forwards_given = false;
  std::vector<coproc::HostForward> forwards;
};

// The device's web server and shell, reached from this machine as over Wi-Fi.
const char* const kDefaultForwards[] = {"127.0.0.1:8080:80", "127.0.0.1:2323:23"};

// A self-pipe. The byte written to it is never read, so once it is written, every poll on the read
// end (device, control, keyboard and main) wakes and stays woken.
int g_stop_pipe[2] = {-1, -1};
std::atomic<bool> g_stopping{false};

// Only write() is called here because it is allowed in a signal handler. The 'q' key also calls
// this function to stop the program.
void on_signal(int) {
  const char b = 1;
  [[maybe_unused]] auto r = write(g_stop_pipe[1], &b, 1);
}

void log_line(const std::string& text) { std::fprintf(stderr, "zuvo-coproc: %s\n", text.c_str()); }

void usage() {
  std::fprintf(stderr,
               "usage: zuvo-coproc --socket PATH [--control PATH] [--config FILE] [--revision HEX8]\n"
               "                   [--boot-delay-ms N] [--heartbeat-ms N] [--keyboard] [--verbose]\n"
               "                   [--state DIR] [--forward SPEC]... [--no-forward] [--pcap FILE] [--no-pacing]\n"
               "  --socket PATH      Unix socket the device connects to (its serial line)\n"
               "  --control PATH     control socket (default: PATH.ctl)\n"
               "  --config FILE      properties, controls, Wi-Fi networks and names (default: built-in values)\n"
               "  --revision HEX8    link revision identifier (default %s)\n"
               "  --keyboard         read keys from this terminal (press ? for help)\n"
               "  --verbose          print every event on stderr\n"
               "  --state DIR        where captures go (default: the socket's directory)\n"
               "  --forward SPEC     [127.0.0.1:]HOSTPORT:DEVICEPORT[/udp] over Wi-Fi, repeatable\n"
               "                     (default 127.0.0.1:8080:80 and 127.0.0.1:2323:23)\n"
               "  --no-forward       no forwards from this machine to the device\n"
               "  --pcap FILE        capture the Wi-Fi frames from the start (a file name in DIR)\n"
               "  --no-pacing        bytes to the device as fast as they come, not at 11.25 Mbaud\n",
               ZUVO_LINK_REVISION_DEFAULT);
}

// Accepts only a decimal number that fills the whole text and is at most max. "12x", "" and values
// above max return false, and out is left unchanged.
bool parse_number(const char* text, uint32_t max, uint32_t* out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (errno || end == text || *end || v > max) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Options are matched in order. An option that needs a value but is the last argument makes
// value() fail, so it falls through to the final else and is rejected like an unknown option.
bool parse_args(int argc, char** argv, Args* args) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Consumes the next argument as the value by advancing the loop index.
    auto value = [&](const char** out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    const char* v = nullptr;
    if (a == "--socket" && value(&v)) {
      args->socket_path = v;
    } else if (a == "--control" && value(&v)) {
      args->control_path = v;
    } else if (a == "--config" && value(&v)) {
      args->config_path = v;
    } else if (a == "--revision" && value(&v)) {
      args->revision = v;
    } else if (a == "--boot-delay-ms" && value(&v)) {
      if (!parse_number(v, 60000, &args->boot_delay_ms)) return false;
    } else if (a == "--heartbeat-ms" && value(&v)) {
      if (!parse_number(v, 3600000, &args->heartbeat_ms)) return false;
    } else if (a == "--keyboard") {
      args->keyboard = true;
    } else if (a == "--verbose") {
      args->verbose = true;
    } else if (a == "--no-pacing") {
      args->pacing = false;
    } else if (a == "--state" && value(&v)) {
      args->state_dir = v;
    } else if (a == "--pcap" && value(&v)) {
      args->pcap = v;
    } else if (a == "--no-forward") {
      // Clears any --forward seen so far, so "--forward X --no-forward" ends with no forwards
      // while "--no-forward --forward X" keeps X.
      args->forwards_given = true;
      args->forwards.clear();
    } else if (a == "--forward" && value(&v)) {
      coproc::HostForward forward;
      std::string error;
      if (!coproc::host_forward_parse(v, &forward, &error)) {
        log_line(std::string(v) + ": " + error);
        return false;
      }
      args->forwards_given = true;
      args->forwards.push_back(forward);
    } else {
      return false;
    }
  }
  // The device socket is the only required option.
  if (args->socket_path.empty()) return false;
  if (args->control_path.empty()) args->control_path = args->socket_path + ".ctl";
  if (args->state_dir.empty()) {
    // The state directory is the socket's directory: "/tmp/s.sock" gives "/tmp", "/s" gives "/",
    // and a bare "s" gives ".".
    const auto slash = args->socket_path.rfind('/');
    args->state_dir = slash == std::string::npos ? "." : slash == 0 ? "/" : args->socket_path.substr(0, slash);
  }
  if (!args->forwards_given) {
    for (const char* spec : kDefaultForwards) {
      coproc::HostForward forward;
      std::string error;
      // The built-in specs are fixed strings, so their parse result and error are not checked.
      coproc::host_forward_parse(spec, &forward, &error);
      args->forwards.push_back(forward);
    }
  }
  return true;
}

// Exactly eight characters, each a hexadecimal digit in either case.
bool valid_revision(const std::string& r) {
  if (r.size() != 8) return false;
  for (char c : r) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Creates a listening Unix socket, replacing a stale socket file but never any other file.
int listen_unix(const std::string& path) {
  sockaddr_un addr{};
  // sun_path must also hold the terminating NUL, which comes from the zero-initialised addr. This
  // is why a path of exactly sizeof sun_path bytes is rejected.
  if (path.size() >= sizeof addr.sun_path) {
    log_line("socket path too long: " + path);
    return -1;
  }
  struct stat st{};
  // lstat does not follow links, so a symbolic link is refused even if it points to a socket.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      log_line("refusing to replace " + path + ": not a socket");
      return -1;
    }
    // A socket file left by an earlier run would make bind fail with "address in use".
    unlink(path.c_str());
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  // The backlog of 8 only queues connections. serve_device keeps one device and closes any extra
  // accepted connection.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
    log_line("cannot listen on " + path + ": " + std::strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

// Loops over partial sends until all bytes are out. Returns false on any error other than EINTR or
// on a zero-byte send. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
bool write_all(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// ---- the device's end: one connection at a time ----------------------------------------------

class DevicePort {
 public:
  // fd_ is shared between the device thread, which attaches and detaches, and whichever threads
  // the simulator calls Wire from, which send. mu_ guards it.
  void attach(int fd) {
    std::lock_guard lock(mu_);
    fd_ = fd;
  }
  void detach() {
    std::lock_guard lock(mu_);
    fd_ = -1;
  }
  // The whole message is written under the lock, so messages from different threads never
  // interleave on the socket. While no device is attached the message is dropped.
  void send(const std::vector<uint8_t>& message) {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) write_all(fd_, message.data(), message.size());
  }

 private:
  std::mutex mu_;
  int fd_ = -1;
};

// Wire level byte: 0 is Low, 1 is High, and any other value is Released.
Level to_level(uint8_t raw) {
  return raw == 0 ? Level::Low : raw == 1 ? Level::High : Level::Released;
}

// Runs on its own thread. It accepts at most one device connection, decodes its messages and turns
// them into the simulator's line and data calls.
void serve_device(coproc::Coproc& sim, DevicePort& port, int listen_fd) {
  int device = -1;
  coproc::wire::Decoder decoder;
  bool greeted = false;
  // The order matters: shutdown first unblocks a port.send stuck in write_all while it holds the
  // port's mutex, so detach can then take that mutex. The fd is closed only after the port no
  // longer uses it.
  auto drop_device = [&](const char* why) {
    log_line(std::string("device ") + why);
    shutdown(device, SHUT_RDWR);  // frees a write blocked on a device that stopped reading
    port.detach();
    close(device);
    device = -1;
    sim.on_disconnect();
  };
  while (!g_stopping) {
    pollfd fds[3] = {{g_stop_pipe[0], POLLIN, 0}, {listen_fd, POLLIN, 0}, {device, POLLIN, 0}};
    // Without a device only the first two entries are polled.
    if (poll(fds, device >= 0 ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The stop pipe is never drained, so this fires on every loop once stopping has begun.
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0 && device >= 0) {
        log_line("refusing a second device connection");
        close(fd);
      } else if (fd >= 0) {
        // A new connection starts with a fresh decoder and must greet again. The port is attached
        // before the hello is sent so that the hello actually goes out.
        device = fd;
        decoder = {};
        greeted = false;
        port.attach(device);
        port.send(coproc::wire::encode_hello('C'));
        log_line("device connected");
        sim.on_connect();
      }
    }
    if (device >= 0 && fds[2].revents) {
      uint8_t buf[8192];
      // A read of 0 (peer closed) or an error both end the connection.
      const ssize_t n = read(device, buf, sizeof buf);
      if (n <= 0) {
        drop_device("disconnected");
        continue;
      }
      std::vector<coproc::wire::Message> messages;
      if (!decoder.feed(std::span<const uint8_t>(buf, static_cast<size_t>(n)), &messages)) {
        drop_device("sent a malformed message, connection closed");
        continue;
      }
      for (const auto& m : messages) {
        // The first message must be a Hello carrying 'Z', 'W' and the current version. The role
        // byte is not checked. The break discards the rest of this batch because the device is
        // already gone.
        if (!greeted) {
          if (m.type != coproc::wire::TypeHello || m.payload.size() < 3 || m.payload[0] != 'Z' ||
              m.payload[1] != 'W' || m.payload[2] != coproc::wire::kVersion) {
            drop_device("did not greet with wire protocol version 1, connection closed");
            break;
          }
          greeted = true;
        } else if (m.type == coproc::wire::TypeData) {
          sim.on_data(m.payload);
        } else if (m.type == coproc::wire::TypeLine && m.payload.size() == 2) {
          const Level level = to_level(m.payload[1]);
          switch (m.payload[0]) {
            case coproc::wire::LineReset: sim.on_reset_line(level); break;
            case coproc::wire::LineBoot: sim.on_boot_line(level); break;
            case coproc::wire::LineRts: sim.on_device_rts(level); break;
            default: break;
          }
        }
      }
    }
  }
  // On exit the device is dropped through the same path, so the simulator also gets on_disconnect.
  if (device >= 0) drop_device("connection closed at exit");
}

// ---- control socket: one line per command, one line per reply --------------------------------

void serve_control_client(coproc::Coproc& sim, int fd) {
  // write_mu keeps this thread's replies and the event callback, which runs on simulator threads,
  // from interleaving on the socket.
  std::mutex write_mu;
  // The callback registered below captures these locals by reference. This is safe only because
  // unsubscribe runs before the function returns.
  int subscription = 0;
  std::mutex gate_mu;  // taken before write_mu
  bool gate_open = false;
  std::vector<std::string> held;
  auto reply = [&](const std::string& line) {
    std::lock_guard lock(write_mu);
    const std::string out = line + "\n";
    return write_all(fd, out.data(), out.size());
  };
  std::string pending;
  char buf[1024];
  bool open = true;
  while (open && !g_stopping) {
    const ssize_t n = read(fd, buf, sizeof buf);
    // EOF, an error, or the shutdown done by the callback or by serve_control at exit all end the
    // session.
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t eol;
    // Commands are handled one line at a time, and a trailing CR is stripped so CRLF clients work.
    // After quit, any further buffered text is discarded.
    while (open && (eol = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line == "quit") {
        open = false;
      } else if (line == "events") {
        // The reply goes out before the first event: events that come meanwhile are held until it is written.
        if (!subscription) {
          subscription = sim.subscribe([&](const std::string& event) {
            std::lock_guard lock(gate_mu);
            if (!gate_open) {
              held.push_back(event);
            } else if (!reply(event)) {
              // Shutting down the socket makes the blocked read above return 0, so the session
              // ends on the client thread and not inside the simulator's callback.
              shutdown(fd, SHUT_RDWR);  // a reader that went away ends the session
            }
          });
        }
        // The "ok" is written without gate_mu, so events raised meanwhile are queued in held. They
        // are then flushed in order under gate_mu before the gate opens. A repeated "events" only
        // replies "ok" again.
        open = reply("ok");
        std::lock_guard lock(gate_mu);
        for (const auto& event : held) open = open && reply(event);
        held.clear();
        gate_open = true;
      } else if (!line.empty()) {
        // Every other non-empty line goes to the simulator, and its one-line answer is the reply.
        // A failed write ends the session.
        open = reply(sim.execute(line));
      }
    }
    // Checked only after all complete lines are taken out, so just an unterminated tail can exceed
    // the limit.
    if (pending.size() > kControlLineMax) {
      reply("error: line longer than " + std::to_string(kControlLineMax) + " characters");
      break;
    }
  }
  if (subscription) sim.unsubscribe(subscription);
}

// done is set by the client thread when it finishes, so the accept loop can join it without
// blocking.
struct ControlClient {
  int fd;
  std::atomic<bool> done{false};
  std::thread thread;
};

void serve_control(coproc::Coproc& sim, int listen_fd) {
  // A std::list keeps each ControlClient at a fixed address. The client thread holds a reference
  // to its element while later clients are added.
  std::list<ControlClient> clients;
  while (!g_stopping) {
    pollfd fds[2] = {{g_stop_pipe[0], POLLIN, 0}, {listen_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    // Finished sessions are only reaped when poll wakes, that is on a new connection. Their
    // threads and fds wait until then or until exit.
    clients.remove_if([](ControlClient& c) {
      if (!c.done) return false;
      c.thread.join();
      close(c.fd);
      return true;
    });
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // With this timeout, a send to a client that stopped reading fails after 5 s, so write_all
    // returns false and that session ends.
    timeval timeout{5, 0};  // a stuck event reader cannot hold the simulator for long
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    ControlClient& client = clients.emplace_back();
    client.fd = fd;
    client.thread = std::thread([&sim, &client] {
      serve_control_client(sim, client.fd);
      client.done = true;
    });
  }
  // All sockets are shut down before any join, so every session's blocked read returns and no join
  // waits on another.
  for (auto& c : clients) shutdown(c.fd, SHUT_RDWR);
  for (auto& c : clients) {
    c.thread.join();
    close(c.fd);
  }
}

// ---- keyboard mode -----------------------------------------------------------------------------

termios g_saved_termios;
int g_tty = -1;

// Registered with atexit and also called when the loop ends, so the terminal is restored on both
// paths. It does nothing when no terminal was opened.
void restore_terminal() {
  if (g_tty >= 0) tcsetattr(g_tty, TCSANOW, &g_saved_termios);
}

const char* kKeyboardHelp =
    "keys: 1-5 switch position | Enter Ok | Backspace Back | Space Start | arrows encoder (up/right +1, "
    "down/left -1)\r\n      h then a button key: hold it until the next key | ? help | q quit\r\n";

// The terminal is opened directly, so that keyboard mode works also when started in the background by a
// script (whose standard input is then empty). Ctrl+C keeps its usual effect on the whole session.
void keyboard_loop(coproc::Coproc& sim) {
  // If there is no terminal, the function returns at once, and main then waits for a signal as
  // without --keyboard.
  g_tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (g_tty < 0 || tcgetattr(g_tty, &g_saved_termios) != 0) {
    log_line("keyboard mode needs a terminal");
    return;
  }
  std::atexit(restore_terminal);
  termios raw = g_saved_termios;
  // Raw input: no line buffering, no echo, and no CR-to-NL mapping, so Enter arrives as '\r'. ISIG
  // is left on, so Ctrl+C still raises SIGINT.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
  // Each read blocks until exactly one byte is available, with no timeout.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(g_tty, TCSANOW, &raw);
  auto say = [](const std::string& text) { [[maybe_unused]] auto r = write(g_tty, text.data(), text.size()); };
  say(std::string("zuvo-coproc ") + kKeyboardHelp);

  // arm_hold is set by 'h' and applies only to the next key. held names a pressed button. escape
  // tracks an ESC '[' sequence: 0 means none, 1 means ESC seen, 2 means ESC '[' seen.
  bool arm_hold = false;
  std::string held;
  int escape = 0;
  auto run = [&](const std::string& command) {
    const std::string reply = sim.execute(command);
    say("zuvo-coproc> " + command + ": " + reply + "\r\n");
    // Success is judged by the "ok" prefix of the simulator's reply.
    return reply.starts_with("ok");
  };
  while (!g_stopping) {
    pollfd fds[2] = {{g_stop_pipe[0], POLLIN, 0}, {g_tty, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    unsigned char c;
    if (read(g_tty, &c, 1) != 1) break;
    // While a button is held, the next key of any kind only releases it and is not interpreted.
    if (!held.empty()) {
      run("release " + held);
      held.clear();
      continue;
    }
    std::string command;
    std::string button;
    if (escape == 1) {
      // A byte after ESC other than '[' ends the sequence and is dropped.
      escape = c == '[' ? 2 : 0;
      continue;
    }
    if (escape == 2) {
      escape = 0;
      // Arrow final bytes: A and C add 1, B and D subtract 1. Any other final byte is ignored.
      if (c == 'A' || c == 'C') command = "encoder 1";
      if (c == 'B' || c == 'D') command = "encoder -1";
    } else if (c == 0x1B) {
      escape = 1;
      continue;
    } else if (c >= '1' && c <= '5') {
      // Keys '1' to '5' select switch positions 0 to 4.
      command = "switch " + std::to_string(c - '1');
    } else if (c == '\r' || c == '\n') {
      button = "ok";
    } else if (c == 0x7F || c == 0x08) {
      button = "back";
    } else if (c == ' ') {
      button = "start";
    } else if (c == 'h') {
      arm_hold = true;
      say("zuvo-coproc hold: press Enter, Backspace or Space\r\n");
      continue;
    } else if (c == '?') {
      say(kKeyboardHelp);
    } else if (c == 'q') {
      // Quitting writes to the stop pipe just as a signal would, so main and both server threads
      // stop too.
      on_signal(0);
      break;
    }
    if (!button.empty()) {
      if (arm_hold) {
        arm_hold = false;
        // The button counts as held only if the press succeeded. The key after a hold press is not
        // combined with anything else.
        if (run("press " + button)) {
          held = button;
          say("zuvo-coproc holding " + button + ", press any key to release\r\n");
        }
        continue;
      } else {
        command = "click " + button;
      }
    }
    // Any key other than a button key after 'h' cancels the armed hold.
    arm_hold = false;
    if (!command.empty()) run(command);
  }
  restore_terminal();
}

}  // namespace

// Exit status is 2 for bad arguments or configuration and 1 when the pipe or either socket cannot
// be set up.
int main(int argc, char** argv) {
  Args args;
  if (!parse_args(argc, argv, &args)) {
    usage();
    return 2;
  }
  if (!valid_revision(args.revision)) {
    log_line("--revision needs eight hexadecimal characters");
    return 2;
  }
  coproc::Options options;
  options.revision = args.revision;
  options.boot_delay_ms = args.boot_delay_ms;
  options.heartbeat_ms = args.heartbeat_ms;
  // A line baud of 0 is passed when pacing is off.
  options.line_baud = args.pacing ? coproc::kLineBaud : 0;
  options.state_dir = args.state_dir;
  options.pcap = args.pcap;
  options.forwards = args.forwards;
  if (!args.config_path.empty()) {
    std::string error;
    if (!coproc::config_load(args.config_path, &options.config, &error)) {
      log_line("bad configuration: " + error);
      return 2;
    }
  }
  // The pipe must exist before the handlers are installed, because on_signal writes to it.
  if (pipe2(g_stop_pipe, O_CLOEXEC) != 0) return 1;
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  // Ignored as well as avoided with MSG_NOSIGNAL, so a closed peer never kills the process on any
  // write path.
  signal(SIGPIPE, SIG_IGN);

  const int device_fd = listen_unix(args.socket_path);
  if (device_fd < 0) return 1;
  const int control_fd = listen_unix(args.control_path);
  if (control_fd < 0) {
    // The device socket file made just before is removed, so a failed start leaves no socket file
    // behind.
    unlink(args.socket_path.c_str());
    return 1;
  }

  DevicePort port;
  coproc::Wire wire;
  // The simulator's outgoing serial bytes become Data messages, and its RTS becomes a LineCts
  // message carrying the level's numeric value.
  wire.write = [&port](std::span<const uint8_t> bytes) { port.send(coproc::wire::encode(coproc::wire::TypeData, bytes)); };
  wire.set_rts = [&port](Level level) {
    port.send(coproc::wire::encode_line(coproc::wire::LineCts, static_cast<uint8_t>(level)));
  };
  {
    // In this scope sim outlives both server threads, which are joined before it is destroyed. The
    // listening fds are closed only after that.
    coproc::Coproc sim(std::move(options), std::move(wire));
    const bool verbose = args.verbose;
    sim.subscribe([verbose](const std::string& event) {
      // Link, fault, frame_error, wifi_drop and net_error events are always logged. Other events
      // are logged only with --verbose.
      const bool notable = event.find("\"event\":\"link\"") != std::string::npos ||
                           event.find("\"event\":\"fault\"") != std::string::npos ||
                           event.find("\"event\":\"frame_error\"") != std::string::npos ||
                           event.find("\"event\":\"wifi_drop\"") != std::string::npos ||
                           event.find("\"event\":\"net_error\"") != std::string::npos;
      if (verbose || notable) log_line(event);
    });
    log_line("revision " + sim.revision() + ", device socket " + args.socket_path + ", control socket " +
             args.control_path);
    std::string forwards;
    for (const auto& f : args.forwards) forwards += " " + coproc::host_forward_format(f);
    log_line("Wi-Fi forwards:" + (forwards.empty() ? std::string(" none") : forwards) +
             (args.pacing ? ", line paced at 11.25 Mbaud" : ", line not paced"));

    std::thread device_thread([&] { serve_device(sim, port, device_fd); });
    std::thread control_thread([&] { serve_control(sim, control_fd); });
    // The keyboard loop runs on the main thread. When it returns, the wait below ends at once if
    // 'q' was pressed, or otherwise waits for a signal.
    if (args.keyboard) keyboard_loop(sim);
    pollfd stop{g_stop_pipe[0], POLLIN, 0};
    // Retries only after interruption. The pipe is never drained, so once written this returns
    // immediately.
    while (poll(&stop, 1, -1) < 0 && errno == EINTR) {
    }
    // Set after the wake-up, as a second stop condition for loops that check it between blocking
    // calls.
    g_stopping = true;
    device_thread.join();
    control_thread.join();
  }
  close(device_fd);
  close(control_fd);
  unlink(args.socket_path.c_str());
  unlink(args.control_path.c_str());
  return 0;
}
