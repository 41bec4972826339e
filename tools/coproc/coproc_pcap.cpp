// pcap writer of the simulator's Wi-Fi capture.
#include "coproc_pcap.h"

#include <cerrno>
#include <chrono>
#include <cstring>

namespace coproc {

namespace {

// The magic's byte order tells readers the byte order of every other header field, so all fields
// can go out in host order as put writes them.
constexpr uint32_t kMagic = 0xa1b2c3d4;  // microsecond time stamps, written in this machine's byte order
constexpr uint32_t kSnapLength = 65535;
constexpr uint32_t kLinkTypeEthernet = 1;

// Writes the raw bytes of value in host byte order. Write errors are not checked here or by any
// caller in this file.
template <typename T>
void put(std::FILE* f, T value) {
  std::fwrite(&value, sizeof value, 1, f);
}

}  // namespace

bool PcapWriter::open(const std::string& path, std::string* error) {
  // Closing first means that reopening on a new path does not leak the previous handle.
  close();
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  path_ = path;
  frames_ = 0;
  // Global header in this order: magic, version 2.4, zone offset 0, timestamp accuracy 0, snapshot
  // length, link type.
  put<uint32_t>(file_, kMagic);
  put<uint16_t>(file_, 2);
  put<uint16_t>(file_, 4);
  put<int32_t>(file_, 0);
  put<uint32_t>(file_, 0);
  put<uint32_t>(file_, kSnapLength);
  put<uint32_t>(file_, kLinkTypeEthernet);
  std::fflush(file_);
  return true;
}

void PcapWriter::write(std::span<const uint8_t> frame) {
  if (!file_) return;
  // Each record header holds seconds, microseconds, captured length and original length. Both
  // lengths are the full frame size because nothing is cut. For example, 1234567 µs gives seconds
  // 1 and microseconds 234567.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  put<uint32_t>(file_, static_cast<uint32_t>(us / 1000000));
  put<uint32_t>(file_, static_cast<uint32_t>(us % 1000000));
  put<uint32_t>(file_, static_cast<uint32_t>(frame.size()));
  put<uint32_t>(file_, static_cast<uint32_t>(frame.size()));
  std::fwrite(frame.data(), 1, frame.size(), file_);
  std::fflush(file_);
  ++frames_;
}

void PcapWriter::close() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

}  // namespace coproc
