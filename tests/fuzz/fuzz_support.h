// Shared by the fuzz harnesses: a reader that takes values off the front of an input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace zuvofuzz {

// Ends the run with the reason on standard error; libFuzzer keeps the input. The runner matches the reason
// against its list of known faults.
[[noreturn]] inline void fail(const char* reason) {
    std::fprintf(stderr, "zuvo-fuzz: %s\n", reason);
    std::abort();
}

// Takes typed values off the front of an input; past the end every value is zero.
class Input {
public:
    Input(const uint8_t* data, size_t size)
        : data_(data)
        , size_(size) {
    }

    bool empty() const {
        return size_ == 0;
    }
    size_t size() const {
        return size_;
    }
    uint8_t u8() {
        if(size_ == 0) return 0;
        size_--;
        return *data_++;
    }
    uint16_t u16() {
        return static_cast<uint16_t>(u8() | (u8() << 8));
    }
    bool flag() {
        return (u8() & 1) != 0;
    }
    // At most n bytes.
    std::span<const uint8_t> take(size_t n) {
        const size_t count = n < size_ ? n : size_;
        std::span<const uint8_t> part(data_, count);
        data_ += count;
        size_ -= count;
        return part;
    }
    std::span<const uint8_t> rest() {
        return take(size_);
    }
    // Up to the next '\n' (left out) or the end.
    std::string_view line() {
        const auto* end = static_cast<const uint8_t*>(std::memchr(data_, '\n', size_));
        const size_t length = end ? static_cast<size_t>(end - data_) : size_;
        std::string_view text(reinterpret_cast<const char*>(data_), length);
        take(end ? length + 1 : length);
        return text;
    }

private:
    const uint8_t* data_;
    size_t size_;
};

inline std::string_view as_text(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

} // namespace zuvofuzz
