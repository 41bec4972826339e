// The link frame as both ends read it: the device's check (intercom_frame_validate) and the simulator's
// decoder (coproc::frame_decode) must agree on every frame, and a valid frame must build back the same.
// Input: one byte of options (bit 0: give the frame a correct check, so that the fuzzer reaches past it),
// then the frame's bytes (zero-filled to 1024).
#include <cstring>

#include "coproc_frame.h"
#include "intercom_frame.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zuvofuzz::Input input(data, size);
    const uint8_t options = input.u8();
    const auto bytes = input.take(INTERCOM_FRAME_SIZE);

    IntercomFrame frame;
    std::memset(&frame, 0, sizeof(frame));
    std::memcpy(&frame, bytes.data(), bytes.size());
    const uint16_t declared = frame.data_size;
    if((options & 1) && declared <= INTERCOM_FRAME_DATA_SIZE) {
        frame.check = intercom_crc16(reinterpret_cast<const uint8_t*>(&frame), INTERCOM_FRAME_HEADER_SIZE + declared, 0);
    }
    coproc::Frame raw;
    std::memcpy(raw.data(), &frame, sizeof(frame));

    const IntercomFrameValidity validity = intercom_frame_validate(&frame);
    coproc::FrameView view;
    const coproc::FrameError error = coproc::frame_decode(raw, &view);

    // Both ends read the same fields and reach the same verdict.
    if(view.channel != frame.channel_id || view.size != declared || view.check != frame.check) std::abort();
    switch(validity) {
    case IntercomFrameValid:
        if(error != coproc::FrameError::None) std::abort();
        break;
    case IntercomFrameInvalidSize:
        if(error != coproc::FrameError::SizeTooLarge || declared <= INTERCOM_FRAME_DATA_SIZE) std::abort();
        break;
    case IntercomFrameInvalidCheck:
        if(error != coproc::FrameError::BadCheck) std::abort();
        break;
    default:
        std::abort();
    }
    if(validity != IntercomFrameValid) {
        if(!view.payload.empty()) std::abort();
        return 0;
    }

    // The payload lies inside the frame, right after the header.
    if(view.payload.data() != raw.data() + INTERCOM_FRAME_HEADER_SIZE || view.payload.size() != declared) std::abort();

    // Building the frame again from what was read gives the same header, payload and check on both ends.
    IntercomFrame rebuilt;
    std::memset(&rebuilt, 0, sizeof(rebuilt));
    if(intercom_frame_build(&rebuilt, frame.channel_id, frame.data, declared) != declared) std::abort();
    if(std::memcmp(&rebuilt, &frame, INTERCOM_FRAME_HEADER_SIZE + declared) != 0 || rebuilt.check != frame.check) {
        std::abort();
    }
    const coproc::Frame encoded = coproc::frame_encode(view.channel, view.payload);
    if(std::memcmp(encoded.data(), &rebuilt, INTERCOM_FRAME_HEADER_SIZE + declared) != 0 ||
       std::memcmp(encoded.data() + coproc::kFrameCheckOffset, &rebuilt.check, 2) != 0) {
        std::abort();
    }

    // The check can be computed in pieces, as a receiver that gets the frame in parts does.
    const size_t split = declared == 0 ? 0 : options % (declared + 1);
    const auto* header = reinterpret_cast<const uint8_t*>(&frame);
    const uint16_t first = intercom_crc16(header, INTERCOM_FRAME_HEADER_SIZE + split, 0);
    if(intercom_crc16(header + INTERCOM_FRAME_HEADER_SIZE + split, declared - split, first) != frame.check) std::abort();
    return 0;
}
