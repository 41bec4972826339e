// The simulator's end of the link once it is up: frames from the device, reassembled from the byte stream and
// handed to the channels (meta, input, status lights, shell, properties).
// Input: records of one option byte, channel, declared size (2 bytes, little-endian) and payload. Option bit 0:
// a correct check (else the next two bytes are the check); bit 1: the frame arrives in two reads, split where
// the next byte says; bit 7: instead of a frame, the next byte counts raw bytes sent as they are.
#include <array>
#include <cstring>

#include "coproc_frame.h"
#include "coproc_fuzz.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    coproc::Coproc& sim = zuvofuzz::coproc_instance();
    zuvofuzz::coproc_bring_up(sim);
    zuvofuzz::Input input(data, size);
    while(!input.empty()) {
        const uint8_t options = input.u8();
        if(options & 0x80) {
            sim.on_data(input.take(input.u8()));
            continue;
        }
        coproc::Frame frame{};
        frame[0] = input.u8();
        const uint16_t declared = input.u16();
        frame[1] = static_cast<uint8_t>(declared & 0xFF);
        frame[2] = static_cast<uint8_t>(declared >> 8);
        const auto payload = input.take(declared < coproc::kFrameMaxPayload ? declared : coproc::kFrameMaxPayload);
        std::memcpy(frame.data() + coproc::kFrameHeaderSize, payload.data(), payload.size());
        uint16_t check;
        if((options & 1) && declared <= coproc::kFrameMaxPayload) {
            check = coproc::crc16(std::span<const uint8_t>(frame.data(), coproc::kFrameHeaderSize + declared));
        } else {
            check = input.u16();
        }
        frame[coproc::kFrameCheckOffset] = static_cast<uint8_t>(check & 0xFF);
        frame[coproc::kFrameCheckOffset + 1] = static_cast<uint8_t>(check >> 8);
        const std::span<const uint8_t> bytes(frame);
        if(options & 2) {
            const size_t cut = (static_cast<size_t>(input.u8()) * 4) % coproc::kFrameSize;
            sim.on_data(bytes.first(cut));
            sim.on_data(bytes.subspan(cut));
        } else {
            sim.on_data(bytes);
        }
    }
    return 0;
}
