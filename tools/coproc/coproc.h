// The co-processor simulator's core: link state machine, channel table, controls and faults, without any socket.
// A caller feeds it what arrives on the wires and carries what it writes; tests drive it in-process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "coproc_config.h"
#include "coproc_net.h"

namespace coproc {

// Electrical level of a line. Released means nobody drives it; the co-processor's pull-ups read it as high.
enum class Level : uint8_t { Low = 0, High = 1, Released = 2 };
const char* level_name(Level level);

enum class LinkState : uint8_t {
  Reset,       // held in reset (also while no device is connected)
  Booting,     // reset released, start-up delay running
  Bootloader,  // started with the boot-strap line low: the serial bootloader, silent here
  Handshake,   // RTS asserted, echoing the revision identifier
  Up,          // framed mode
};
const char* link_state_name(LinkState state);

// How the core reaches the wires. Called from the core's own thread, never with its lock held.
struct Wire {
  std::function<void(std::span<const uint8_t>)> write;  // data bytes toward the device
  std::function<void(Level)> set_rts;                    // our RTS, the device's CTS; Low = asserted
};

// The serial line's rate on the real board: 11.25 Mbaud, 8N1, so ten bits on the wire per byte.
inline constexpr uint32_t kLineBaud = 11250000;

struct Options {
  std::string revision;         // eight hexadecimal characters
  uint32_t boot_delay_ms = 100;  // from reset release to presence
  uint32_t heartbeat_ms = 5000;  // 0 disables heartbeats
  Config config = config_default();
  uint32_t line_baud = 0;       // bytes toward the device leave at this rate; 0 = as fast as they come
  std::string state_dir;        // where capture files go; none = no captures
  std::string pcap;             // a capture file to start with (a name in state_dir), or none
  std::vector<HostForward> forwards;  // 127.0.0.1 ports that reach the device's ports over Wi-Fi
};

class Core;

class Coproc {
 public:
  Coproc(Options options, Wire wire);
  ~Coproc();
  Coproc(const Coproc&) = delete;
  Coproc& operator=(const Coproc&) = delete;

  // What arrives from the device.
  void on_connect();
  void on_disconnect();
  void on_data(std::span<const uint8_t> bytes);
  void on_reset_line(Level level);
  void on_boot_line(Level level);
  void on_device_rts(Level level);

  // One command of the control protocol (README.md); returns the reply line without its line end.
  std::string execute(std::string_view line);

  // Event stream: every call receives one JSON object as text, in order, on the core's event thread.
  // The callback must not call back into this object.
  int subscribe(std::function<void(const std::string&)> callback);
  void unsubscribe(int id);

  LinkState link_state() const;
  const std::string& revision() const;

 private:
  std::unique_ptr<Core> core_;
};

}  // namespace coproc
