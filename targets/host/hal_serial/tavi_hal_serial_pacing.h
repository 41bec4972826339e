// The pace of a simulated serial line, shared by both ends (the device's host serial port and the co-processor
// simulator): bytes leave no faster than the wire carries them at its baud rate, 8N1 (ten bits a byte).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tavi_serial {

class LinePacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr uint64_t kBitsPerByte = 10;
  // A writer may run this far ahead of the wire, and a writer woken late may catch up this much: the sleeps
  // between bursts stay long enough for a loaded machine to keep, and the average rate is still the wire's.
  static constexpr auto kBurst = std::chrono::milliseconds(2);

  // 0 turns pacing off.
  void set_baud(uint32_t baud) { baud_ = baud; }
  uint32_t baud() const { return baud_; }

  // True when bytes may go now; otherwise *until says when to look again.
  bool may_send(Clock::time_point now, Clock::time_point* until) const {
    if (baud_ == 0 || free_at_ - kBurst <= now) return true;
    *until = free_at_ - kBurst;
    return false;
  }

  // The wire takes `bytes` more.
  void sent(size_t bytes, Clock::time_point now) {
    if (baud_ == 0) return;
    if (free_at_ < now - kBurst) free_at_ = now - kBurst;  // an idle line saves up no more than that
    free_at_ += std::chrono::nanoseconds(bytes * kBitsPerByte * 1000000000ull / baud_);
  }

 private:
  uint32_t baud_ = 0;
  Clock::time_point free_at_{};
};

}  // namespace tavi_serial
