// Frame codec of the intercom link.
#include "intercom_frame.h"

#include <cstring>

extern "C" {

uint16_t intercom_crc16(const uint8_t* data, size_t size, uint16_t crc) {
    for(size_t i = 0; i < size; i++) {
        // One byte of the MSB-first division at once: the polynomial's low terms x^2 + x + 1 applied to the byte
        // that leaves the top of the register.
        const uint16_t t = static_cast<uint16_t>(data[i] ^ (crc >> 8));
        crc = static_cast<uint16_t>((t << 1) ^ (t << 2) ^ t ^ (crc << 8));
    }
    return crc;
}

size_t intercom_frame_build(IntercomFrame* frame, uint8_t channel_id, const uint8_t* data, size_t size) {
    const size_t taken = size > INTERCOM_FRAME_DATA_SIZE ? INTERCOM_FRAME_DATA_SIZE : size;
    frame->channel_id = channel_id;
    frame->data_size = static_cast<uint16_t>(taken);
    std::memcpy(frame->data, data, taken);
    frame->check = intercom_crc16(reinterpret_cast<const uint8_t*>(frame), INTERCOM_FRAME_HEADER_SIZE + taken, 0);
    return taken;
}

IntercomFrameValidity intercom_frame_validate(const IntercomFrame* frame) {
    if(frame->data_size > INTERCOM_FRAME_DATA_SIZE) return IntercomFrameInvalidSize;
    const uint16_t check = intercom_crc16(
        reinterpret_cast<const uint8_t*>(frame), INTERCOM_FRAME_HEADER_SIZE + frame->data_size, 0);
    return check == frame->check ? IntercomFrameValid : IntercomFrameInvalidCheck;
}

} // extern "C"
