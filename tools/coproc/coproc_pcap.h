// A capture file of Ethernet frames in the classic pcap format (LINKTYPE_ETHERNET), readable by tcpdump -r.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace coproc {

class PcapWriter {
 public:
  PcapWriter() = default;
  ~PcapWriter() { close(); }
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;

  // Creates (or empties) the file and writes the header; false with a reason.
  bool open(const std::string& path, std::string* error);
  // One frame, time-stamped now. Each record is flushed, so a reader sees whole records while capturing.
  void write(std::span<const uint8_t> frame);
  void close();
  bool is_open() const { return file_ != nullptr; }
  const std::string& path() const { return path_; }
  uint64_t frames() const { return frames_; }

 private:
  std::FILE* file_ = nullptr;
  std::string path_;
  uint64_t frames_ = 0;
};

}  // namespace coproc
