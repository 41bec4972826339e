// The USB device stack and the frame glue on the host's controller, with the computer's link plugged in from
// the same process: enumeration against the adapter's descriptors, frames both ways in transfer blocks, and the
// glue's refusals while the bus cannot carry a frame. The device task, the controller's threads and the
// computer's reader run at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "lwip/pbuf.h"
#include "lwip_test_support.h"
#include "tavi_hal_usb_host.h"
#include "test_support/core.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"
#include "usb_host_link.h"
#include "usb_network_i.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr auto kLimit = std::chrono::seconds(30);
constexpr auto kPoll = std::chrono::milliseconds(5);
const uint8_t kMac[6] = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50};
const uint8_t kUid[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

template <typename Done>
bool wait_until(Done&& done) {
    return zuvotest::wait_until(done, kLimit, kPoll);
}

// What the device received, and how the test's receive callback passes frames to the glue.
struct Received {
    std::mutex mu;
    std::vector<Bytes> frames;
    UsbNetwork* usb = nullptr;
};

Received g_received;

// Frames starting with 0xEE reach the glue as empty frames, as a class that passes one on would give them.
void test_recv(const uint8_t* frame, uint16_t size, void* context) {
    {
        std::lock_guard lock(g_received.mu);
        g_received.frames.emplace_back(frame, frame + size);
    }
    usb_network_frame_received(frame, size > 0 && frame[0] == 0xEE ? 0 : size, context);
}

uint16_t test_copy(uint8_t* dst, void* reference, uint16_t length, void*) {
    return pbuf_copy_partial(static_cast<struct pbuf*>(reference), dst, length, 0);
}

UsbNetworkDescriptors g_descriptors;

const UsbDeviceCallbacks kCallbacks = {
    .device = [](void*) { return usb_network_device_descriptor(); },
    .qualifier = [](void*) { return usb_network_qualifier_descriptor(); },
    .configuration = [](uint8_t index, TaviHalUsbSpeed speed,
                         void*) { return index ? nullptr : usb_network_configuration_descriptor(&g_descriptors, speed, false); },
    .other_speed_configuration = [](uint8_t index, TaviHalUsbSpeed speed,
                                     void*) { return index ? nullptr : usb_network_configuration_descriptor(&g_descriptors, speed, true); },
    .string = [](uint8_t index, uint16_t, void*) { return usb_network_string_descriptor(&g_descriptors, index); },
    .bos = [](void*) { return usb_network_bos_descriptor(); },
    .vendor_request = [](const UsbSetup* setup, const uint8_t** data, uint16_t* length,
                         void*) { return usb_network_vendor_request(&g_descriptors, setup, data, length); },
    .debug = nullptr,
};

const UsbNcmCallbacks kNcm = {.recv = test_recv, .xmit_copy = test_copy};

// The device side: the stack's task on a firmware thread, over the controller on a socket of its own.
class Device {
public:
    Device()
        : dir_("/tmp/zuvo-usb-link-") {
        lwiptest::start_stack();
        socket_ = (dir_.path() / "usb.sock").string();
        tavi_hal_usb_host_set_socket(socket_.c_str());
        usb_network_descriptors_init(&g_descriptors, "zuvo", kUid, sizeof kUid, kMac);
        usb_ = new UsbNetwork();
        g_received.usb = usb_;
        thread_ = tavi_thread_alloc_ex("USBSrv", 8192, [](void* context) -> int32_t {
            Device* self = static_cast<Device*>(context);
            usb_device_init(&kCallbacks, &kNcm, self->usb_, TaviHalUsbSpeedHigh);
            self->running_ = true;
            while(!self->stop_) usb_device_task(20);
            usb_device_deinit();
            return 0;
        }, this);
        tavi_thread_start(thread_);
        EXPECT_TRUE(wait_until([this] { return running_.load(); }));
    }
    ~Device() {
        stop_ = true;
        tavi_thread_join(thread_);
        tavi_thread_free(thread_);
        tavi_hal_usb_host_stop();
        delete usb_;
        std::lock_guard lock(g_received.mu);
        g_received.frames.clear();
    }
    const std::string& socket() const {
        return socket_;
    }
    UsbNetwork* usb() {
        return usb_;
    }

private:
    zuvotest::TempDir dir_;
    std::string socket_;
    UsbNetwork* usb_ = nullptr;
    TaviThread* thread_ = nullptr;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_{false};
};

// The computer side, with what it received.
struct Computer {
    usbhost::Link link;
    std::mutex mu;
    std::vector<Bytes> frames;
    explicit Computer(const std::string& socket)
        : link(socket) {
        link.set_frame_handler([this](const uint8_t* f, size_t n) {
            std::lock_guard lock(mu);
            frames.emplace_back(f, f + n);
        });
    }
    void plug_and_enumerate(bool high_speed = true, usbhost::Enumeration* out = nullptr) {
        std::string error;
        ASSERT_TRUE(link.plug(30000, &error)) << error;
        ASSERT_TRUE(link.reset(high_speed, &error)) << error;
        usbhost::Enumeration e;
        ASSERT_TRUE(link.enumerate(&e, &error)) << error;
        if(out) *out = e;
    }
    size_t count() {
        std::lock_guard lock(mu);
        return frames.size();
    }
};

Bytes frame(uint8_t first, size_t size) {
    Bytes f(size);
    for(size_t i = 0; i < size; i++) f[i] = static_cast<uint8_t>(first + i);
    return f;
}

size_t device_count() {
    std::lock_guard lock(g_received.mu);
    return g_received.frames.size();
}

// The interface's link output as the stack calls it (on a firmware thread): a pbuf with the stack's padding in
// front.
err_t link_output(const Bytes& f, bool* padding_kept) {
    err_t err = ERR_OK;
    zuvotest::run_on_thread([&] {
        struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(f.size() + ETH_PAD_SIZE), PBUF_RAM);
        pbuf_take_at(p, f.data(), static_cast<u16_t>(f.size()), ETH_PAD_SIZE);
        void* payload = p->payload;
        const u16_t length = p->tot_len;
        err = usb_network_link_output(nullptr, p);
        *padding_kept = p->payload == payload && p->tot_len == length;
        pbuf_free(p);
    }, "LwipCore");
    return err;
}

TEST(UsbNetworkLink, ComputerEnumeratesTheAdapterAtEitherSpeed) {
    for(bool high : {true, false}) {
        Device device;
        Computer computer(device.socket());
        usbhost::Enumeration e;
        computer.plug_and_enumerate(high, &e);
        EXPECT_EQ(e.high_speed, high);
        EXPECT_EQ(e.bulk_packet_size, high ? 512 : 64);
        EXPECT_EQ(e.vendor, USB_NETWORK_VID);
        EXPECT_EQ(e.product_name, "ZUVO Zur USB Ethernet");
        EXPECT_EQ(e.serial, "0102030405060708090a0b0c");
        EXPECT_EQ(e.mac_text, "021020304050");
        EXPECT_EQ(e.landing_page, "http://zuvo.local");
        EXPECT_EQ(e.ms_os_20_size, 178u);
        EXPECT_EQ(e.max_segment, 1514);
        EXPECT_TRUE(wait_until([] { return usb_device_mounted(); }));
        EXPECT_TRUE(wait_until([&] { return computer.link.link_up(); }));
    }
}

TEST(UsbNetworkLink, FramesTravelBothWaysInOrder) {
    Device device;
    Computer computer(device.socket());
    computer.plug_and_enumerate();
    ASSERT_TRUE(wait_until([] { return usb_ncm_can_xmit(1514); }));
    // To the computer: frames sent back to back share blocks and keep their order; one the link cannot take now
    // is refused (the stack's caller sends it again), never lost or reordered.
    std::vector<Bytes> sent;
    for(size_t i = 0; i < 40; i++) sent.push_back(frame(static_cast<uint8_t>(i), 60 + 37 * i));
    for(const Bytes& f : sent) {
        bool padding_kept = false;
        ASSERT_TRUE(wait_until([&] { return link_output(f, &padding_kept) == ERR_OK; }));
    }
    ASSERT_TRUE(wait_until([&] { return computer.count() == sent.size(); }));
    {
        std::lock_guard lock(computer.mu);
        EXPECT_EQ(computer.frames, sent);
    }
    // To the device: every frame is handed over once, in order.
    for(const Bytes& f : sent) ASSERT_TRUE(computer.link.send_frame(f.data(), f.size()));
    ASSERT_TRUE(wait_until([&] { return device_count() == sent.size(); }));
    std::lock_guard lock(g_received.mu);
    EXPECT_EQ(g_received.frames, sent);
}

TEST(UsbNetworkLink, EmptyFrameDoesNotStopReception) {
    Device device;
    Computer computer(device.socket());
    computer.plug_and_enumerate();
    const Bytes empty_marker = frame(0xEE, 20);
    ASSERT_TRUE(computer.link.send_frame(empty_marker.data(), empty_marker.size()));
    ASSERT_TRUE(wait_until([] { return device_count() == 1; }));
    const Bytes next = frame(0x10, 64);
    ASSERT_TRUE(computer.link.send_frame(next.data(), next.size()));
    EXPECT_TRUE(wait_until([] { return device_count() == 2; })) << "reception stopped after an empty frame";
}

TEST(UsbNetworkLink, LinkOutputIsRefusedUnlessConfiguredAndAwake) {
    Device device;
    Computer computer(device.socket());
    const Bytes f = frame(0x40, 60);
    bool padding_kept = false;
    EXPECT_EQ(link_output(f, &padding_kept), ERR_USE); // nobody plugged in
    EXPECT_TRUE(padding_kept);

    computer.plug_and_enumerate();
    ASSERT_TRUE(wait_until([] { return usb_ncm_can_xmit(60); }));
    EXPECT_EQ(link_output(f, &padding_kept), ERR_OK);
    EXPECT_TRUE(padding_kept);
    ASSERT_TRUE(wait_until([&] { return computer.count() == 1; }));
    {
        std::lock_guard lock(computer.mu);
        EXPECT_EQ(computer.frames[0], f); // the padding never reaches the computer
    }

    computer.link.suspend();
    ASSERT_TRUE(wait_until([] { return usb_device_suspended(); }));
    EXPECT_EQ(link_output(f, &padding_kept), ERR_USE);
    EXPECT_TRUE(padding_kept);
    computer.link.resume();
    ASSERT_TRUE(wait_until([] { return !usb_device_suspended(); }));
    EXPECT_EQ(link_output(f, &padding_kept), ERR_OK);
    ASSERT_TRUE(wait_until([&] { return computer.count() == 2; }));

    computer.link.unplug();
    ASSERT_TRUE(wait_until([] { return !usb_device_mounted(); }));
    EXPECT_EQ(link_output(f, &padding_kept), ERR_USE);
}

} // namespace
