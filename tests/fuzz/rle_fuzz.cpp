// Run-length coding of blocks (animation frames, streamed screens): decoding untrusted streams into a bounded
// output, and encoding whatever the decoder gives back to the same bytes.
// Input: block size (1 to 16), output room (2 bytes), then the coded stream.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "rle_encode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zuvofuzz::Input input(data, size);
    const size_t block = (input.u8() % 16) + 1;
    const size_t room = input.u16();
    const auto stream = input.rest();

    size_t length = 0;
    const bool well_formed = rle_decoded_length(stream.data(), stream.size(), block, &length);
    std::vector<uint8_t> out(room + 1, 0xA5);
    size_t written = 0;
    const bool ok = rle_decompress(stream.data(), stream.size(), out.data(), room, block, &written);
    // Nothing past the room the caller gave.
    if(written > room || out[room] != 0xA5) std::abort();
    // The length check and the decoder agree on what fits.
    if(ok != (well_formed && length <= room)) std::abort();
    if(ok && written != length) std::abort();
    if(!ok) return 0;

    // The encoder's output decodes to the same bytes, whole blocks only.
    const size_t whole = written - written % block;
    const size_t coded_room = whole + whole / block + 2;
    std::vector<uint8_t> coded(coded_room);
    size_t coded_length = 0;
    if(!rle_compress(out.data(), whole, coded.data(), coded.size(), block, &coded_length)) return 0;
    if(coded_length >= coded.size()) std::abort();
    std::vector<uint8_t> back(whole + 1);
    size_t back_length = 0;
    if(!rle_decompress(coded.data(), coded_length, back.data(), whole, block, &back_length) || back_length != whole ||
       std::memcmp(back.data(), out.data(), whole) != 0) {
        std::abort();
    }
    return 0;
}
