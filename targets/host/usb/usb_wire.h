// The USB bus between the device's controller model and a computer program, carried on a Unix stream socket
// (DIR/usb.sock; the device listens, one computer at a time). Every message: type (1 byte), payload length
// (4 bytes, little-endian), payload. A message longer than kUsbWirePayloadMax ends the connection.
//
// Computer to device:
//   Attach   {speed}                      bus reset at a speed (0 full, 1 high); the device answers Attached
//   Setup    {setup[8], data...}           a control transfer; host-to-device data follows the SETUP packet
//   Out      {ep, data...}                 one OUT transfer, only after the device's OutReady for that endpoint
//   Suspend  {}                            the bus goes idle
//   Resume   {}
//   Detach   {}                            the cable is pulled (closing the socket does the same)
// Device to computer:
//   Present  {connected, max speed}        the device's pull-up, sent on connection and on every change
//   Attached {speed}                       the speed both ends use after a bus reset
//   Control  {status, data...}             the end of a control transfer: status 0 done (device-to-host data
//                                          follows), 1 stalled
//   In       {ep, data...}                 one IN transfer
//   OutReady {ep, max length (4 bytes)}    the endpoint takes one OUT transfer of at most that length
#pragma once

#include <cstddef>
#include <cstdint>

namespace usbwire {

constexpr uint8_t kAttach = 0x01;
constexpr uint8_t kSetup = 0x02;
constexpr uint8_t kOut = 0x03;
constexpr uint8_t kSuspend = 0x04;
constexpr uint8_t kResume = 0x05;
constexpr uint8_t kDetach = 0x06;

constexpr uint8_t kPresent = 0x81;
constexpr uint8_t kAttached = 0x82;
constexpr uint8_t kControl = 0x83;
constexpr uint8_t kIn = 0x84;
constexpr uint8_t kOutReady = 0x85;

constexpr uint8_t kControlDone = 0;
constexpr uint8_t kControlStall = 1;

constexpr size_t kHeaderSize = 5;
constexpr size_t kPayloadMax = 64 * 1024 + 16;

inline void put_u32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
}

inline uint32_t get_u32(const uint8_t* in) {
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
           static_cast<uint32_t>(in[3]) << 24;
}

} // namespace usbwire
