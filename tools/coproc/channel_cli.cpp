// Channel 4: the co-processor's own small command line, reached through the device's relay.
// Every payload is a status byte (type × 64 + length) and up to 63 bytes of terminal data.
#include <cstdio>
#include <string>

#include "coproc_channel.h"

namespace coproc {

namespace {

// kDataMax is 63 because the length must fit the status byte's low six bits.
constexpr uint8_t kChannel = 4;
constexpr size_t kDataMax = 63;
constexpr size_t kLineMax = 128;
constexpr const char* kPrompt = "\r\n917>: ";

enum MessageType : uint8_t { MessageSpawn = 0, MessageDisconnect = 1, MessageData = 2 };

// session is true from a spawn until a disconnect, exit or link loss. line holds the typed but
// unsent characters, at most kLineMax.
struct Shell {
  ChannelHost& host;
  bool session = false;
  std::string line;
};

// status packs the type into the top two bits: data of 5 bytes gives 2 × 64 + 5 = 133, and a bare
// disconnect gives 64. data must not exceed kDataMax; write keeps to that by splitting.
void send_message(Shell& shell, MessageType type, std::string_view data = {}) {
  const uint8_t status = static_cast<uint8_t>(type * 64 + data.size());
  uint8_t payload[1 + kDataMax];
  payload[0] = status;
  std::copy(data.begin(), data.end(), payload + 1);
  shell.host.send(kChannel, std::span<const uint8_t>(payload, 1 + data.size()));
}

// Splits text into 63-byte data messages, so 150 bytes go out as 63, 63 and 24.
void write(Shell& shell, std::string_view text) {
  while (!text.empty()) {
    const size_t n = std::min(kDataMax, text.size());
    send_message(shell, MessageData, text.substr(0, n));
    text.remove_prefix(n);
  }
}

// Only spaces are trimmed, and commands match exactly, so "Help" is unknown. An empty line just
// gets a new prompt.
void run(Shell& shell, std::string_view line) {
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
  if (line.empty()) {
  } else if (line == "help") {
    write(shell,
          "\r\nCommands:\r\n"
          "  help         this list\r\n"
          "  version      firmware version and link revision\r\n"
          "  device_info  the properties reported to the device\r\n"
          "  exit         end the session");
  } else if (line == "version") {
    std::string firmware = "unknown";
    for (const auto& p : shell.host.config().properties) {
      // When the key repeats, the last match wins.
      if (p.key == "sl_nwp_firmware") firmware = p.value;
    }
    write(shell, "\r\nfirmware " + firmware + "\r\nrevision " + shell.host.revision());
  } else if (line == "device_info") {
    for (const auto& p : shell.host.config().properties) {
      char row[kLineMax + 2 * 130];
      // Secret values print as <redacted>, and snprintf cuts rows longer than the buffer.
      std::snprintf(row, sizeof row, "\r\n%-30s: %s", p.key.c_str(), p.secret ? "<redacted>" : p.value.c_str());
      write(shell, row);
    }
  } else if (line == "exit") {
    // Exit sends no prompt. Clearing session makes terminal_input drop the rest of the bytes in
    // the current payload.
    send_message(shell, MessageDisconnect);
    shell.session = false;
    shell.line.clear();
    return;
  } else {
    // At most 40 characters of the unknown command are echoed back.
    write(shell, "\r\nUnknown command: " + std::string(line.substr(0, 40)) + " (try help)");
  }
  write(shell, kPrompt);
}

void terminal_input(Shell& shell, std::span<const uint8_t> bytes) {
  for (uint8_t c : bytes) {
    // CR and LF each end a line. An LF on an empty buffer is skipped so that CR LF runs one
    // command, which also means a lone LF on an empty line does nothing.
    if (c == '\r' || c == '\n') {
      if (c == '\n' && shell.line.empty()) continue;  // CR LF counts once
      const std::string line = std::move(shell.line);
      // The moved-from string's contents are unspecified, so it is cleared before run sees the
      // shell.
      shell.line.clear();
      run(shell, line);
      if (!shell.session) return;
    } else if (c == 0x7F || c == 0x08) {
      if (!shell.line.empty()) {
        shell.line.pop_back();
        write(shell, "\b \b");
      }
    } else if (c == 0x03) {
      shell.line.clear();
      write(shell, std::string("^C") + kPrompt);
    } else if (c >= 0x20 && c < 0x7F && shell.line.size() < kLineMax) {
      shell.line.push_back(static_cast<char>(c));
      write(shell, std::string_view(reinterpret_cast<const char*>(&c), 1));
    }
  }
}

void* create(ChannelHost& host) { return new Shell{host}; }
void destroy(void* state) { delete static_cast<Shell*>(state); }

// The session ends without a disconnect message, since the link carrying it is gone.
void link_down(void* state) {
  auto& shell = *static_cast<Shell*>(state);
  shell.session = false;
  shell.line.clear();
}

void device_open(void*) {}

void receive(void* state, std::span<const uint8_t> payload) {
  auto& shell = *static_cast<Shell*>(state);
  if (payload.empty()) return;
  const uint8_t type = payload[0] >> 6;
  const size_t length = payload[0] & 0x3F;
  // The length in the status byte must match the payload exactly; a short or padded payload is
  // reported and ignored.
  if (payload.size() != 1 + length) {
    shell.host.emit(JsonObject().add("event", "protocol_error").add("channel", kChannel).add("reason", "length"));
    return;
  }
  switch (type) {
    case MessageSpawn:
      shell.session = true;
      shell.line.clear();
      write(shell, "\r\nzuvo-coproc shell, type help");
      write(shell, kPrompt);
      break;
    case MessageDisconnect:
      shell.session = false;
      shell.line.clear();
      break;
    case MessageData:
      // Data arriving outside a session is dropped.
      if (shell.session) terminal_input(shell, payload.subspan(1));
      break;
    default:
      shell.host.emit(JsonObject().add("event", "protocol_error").add("channel", kChannel).add("reason", "type"));
      break;
  }
}

// kTypes has four entries, so every two-bit type indexes it; type 3 shows as "?". Text is added
// only for data messages whose length field matches.
void describe(const Config&, std::span<const uint8_t> payload, bool, JsonObject& event) {
  if (payload.empty()) return;
  static constexpr const char* kTypes[] = {"spawn", "disconnect", "data", "?"};
  event.add("cli", kTypes[payload[0] >> 6]);
  if ((payload[0] >> 6) == MessageData && payload.size() == 1 + (payload[0] & 0x3Fu)) {
    event.add("text", std::string_view(reinterpret_cast<const char*>(payload.data() + 1), payload.size() - 1));
  }
}

}  // namespace

const ChannelOps kChannelCli = {
    kChannel, "Cli", false, "", "", create, destroy, link_down, device_open, receive, nullptr, describe,
};

}  // namespace coproc
