// The computer's side of the USB bus: plugs into the device's USB socket, enumerates the device as a host
// does (reading and checking every descriptor), selects the network adapter's data interface and carries
// Ethernet frames both ways in NCM transfer blocks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace usbhost {

using Bytes = std::vector<uint8_t>;

// What enumeration found.
struct Enumeration {
    bool high_speed = false;
    uint16_t vendor = 0;
    uint16_t product = 0;
    std::string manufacturer;
    std::string product_name;
    std::string serial;
    std::string mac_text; // the adapter's MAC string, 12 hexadecimal digits
    uint8_t mac[6] = {};
    std::string landing_page; // WebUSB URL with its scheme, e.g. "http://zuvo.local"
    size_t ms_os_20_size = 0;
    uint16_t bulk_packet_size = 0;
    uint32_t ntb_out_max = 0;
    uint16_t max_segment = 0;
    Bytes device;
    Bytes configuration;
    Bytes other_speed;
    Bytes bos;
    Bytes ms_os_20;
    std::map<uint8_t, std::string> strings;
};

struct ControlResult {
    bool ok = false;      // the device answered (done or stalled)
    bool stalled = false;
    Bytes data;
};

class Link {
public:
    using FrameHandler = std::function<void(const uint8_t* frame, size_t size)>;

    explicit Link(std::string socket_path);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Plugs in: connects to the socket and waits (at most limit_ms) until the device is there.
    bool plug(int limit_ms, std::string* error);
    // Pulls the cable: the device sees it unplugged; the frames in flight are lost.
    void unplug();
    bool plugged();
    // Bus reset at a speed; true once the device answered. high_speed() tells what both ends use.
    bool reset(bool high_speed, std::string* error);
    bool high_speed() const {
        return high_speed_;
    }
    void suspend();
    void resume();

    // One control transfer; waits at most limit_ms for the device's answer.
    ControlResult control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
        const Bytes& out = {}, int limit_ms = 5000);

    // Reads and checks the descriptors, sets the address and configuration 1 and selects the NCM data
    // interface's alternate setting 1. On failure error says what was wrong.
    bool enumerate(Enumeration* result, std::string* error);

    // Frames from the device (called on the link's reader thread).
    void set_frame_handler(FrameHandler handler);
    // Queues a frame for the device; false when the queue is full (the frame is dropped, as a NIC does).
    bool send_frame(const uint8_t* frame, size_t size);
    // Whether the device told the computer its network link is connected.
    bool link_up() const {
        return link_up_;
    }
    uint64_t frames_received() const {
        return frames_received_;
    }
    uint64_t blocks_refused() const {
        return blocks_refused_;
    }

private:
    void reader();
    void sender();
    bool write_message(uint8_t type, const Bytes& payload);
    void handle(uint8_t type, const uint8_t* payload, size_t size);
    void close_locked();

    std::string socket_path_;
    std::mutex mu_;
    std::condition_variable cv_;
    int fd_ = -1;
    uint64_t connection_ = 0;
    bool present_ = false;
    bool attached_ = false;
    std::atomic<bool> high_speed_{false};
    std::mutex write_mu_;
    std::mutex control_mu_;
    bool control_pending_ = false;
    ControlResult control_result_;
    uint32_t out_credit_ = 0; // length the device's bulk OUT endpoint takes now, 0 while it does not
    uint32_t ntb_out_max_ = 2048;
    std::deque<Bytes> queue_;
    uint16_t sequence_ = 0;
    FrameHandler handler_;
    std::atomic<bool> link_up_{false};
    std::atomic<uint64_t> frames_received_{0};
    std::atomic<uint64_t> blocks_refused_{0};
    bool stop_ = false;
    std::thread reader_thread_;
    std::thread sender_thread_;
};

} // namespace usbhost
