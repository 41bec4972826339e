// The CDC-NCM network function: finds its interfaces and endpoints in the configuration, answers the NCM class
// requests, tells the computer the link is up, hands received frames to the system one at a time and packs
// frames to send into transfer blocks. Sending may be called from any thread; the rest runs on the device task.
#include "usb_device_i.h"

#include <string.h>

#include <atomic>

#include "ncm_ntb.h"
#include "tavi/core/core.h"

namespace {

// Interface class and subclass codes that usb_ncm_open looks for when it walks the configuration.
constexpr uint8_t kClassCdc = 0x02;
constexpr uint8_t kSubclassNcm = 0x0D;
constexpr uint8_t kClassCdcData = 0x0A;

// NCM class request codes answered by usb_ncm_control; others are refused.
constexpr uint8_t kReqSetEthernetPacketFilter = 0x43;
constexpr uint8_t kReqGetNtbParameters = 0x80;
constexpr uint8_t kReqGetNtbFormat = 0x83;
constexpr uint8_t kReqSetNtbFormat = 0x84;
constexpr uint8_t kReqGetNtbInputSize = 0x85;
constexpr uint8_t kReqSetNtbInputSize = 0x86;
constexpr uint8_t kReqGetMaxDatagramSize = 0x87;
constexpr uint8_t kReqSetMaxDatagramSize = 0x88;
constexpr uint8_t kReqGetCrcMode = 0x89;
constexpr uint8_t kReqSetCrcMode = 0x8A;

// Notification codes sent on the interrupt endpoint.
constexpr uint8_t kNotifyNetworkConnection = 0x00;
constexpr uint8_t kNotifySpeedChange = 0x2A;

// Largest Ethernet frame without its checksum: a 14-byte header plus 1500 bytes of payload.
constexpr uint16_t kMaxSegment = 1514;
constexpr uint32_t kNtbInMin = 2048; // the smallest block a computer may ask for

// The single network-function instance, reset by usb_ncm_reset on each deconfiguration.
struct Ncm {
    const UsbNcmCallbacks* callbacks = nullptr;
    void* context = nullptr;

    // From the configuration.
    uint8_t itf_comm = 0xFF;
    // 0xFF in either interface field means it was not found; endpoint fields use 0 for the same.
    uint8_t itf_data = 0xFF;
    uint8_t ep_notify = 0;
    uint8_t ep_in = 0;
    uint8_t ep_out = 0;
    // Max packet sizes read from the endpoint descriptors and passed on when the endpoints are
    // opened.
    uint16_t notify_size = 0;
    uint16_t bulk_size = 0;
    TaviHalUsbSpeed speed = TaviHalUsbSpeedFull;
    bool opened = false;
    uint8_t alternate = 0;
    // Checked without the lock by the send functions, which other threads call.
    std::atomic<bool> data_active{false};

    // Receiving (device task).
    uint8_t* rx_block = nullptr;
    // True while an OUT transfer into rx_block is posted; a second one is never posted on top of
    // it.
    bool rx_armed = false;
    NcmDatagram rx_datagrams[NCM_NTB_DATAGRAMS_MAX];
    // Datagrams parsed from the last block; rx_next is the next one to hand over.
    size_t rx_count = 0;
    size_t rx_next = 0;
    // rx_held is true while the system holds a frame. renew is set from any thread and consumed
    // only by usb_ncm_service.
    std::atomic<bool> rx_held{false};
    std::atomic<bool> renew{false};

    // Sending: under tx_mutex.
    TaviMutex* tx_mutex = nullptr;
    // Double buffer: tx_fill indexes the block being filled, and the other may be in flight on the
    // IN endpoint.
    uint8_t* tx_blocks[2] = {nullptr, nullptr};
    int tx_fill = 0;
    bool tx_busy = false;
    NcmNtbBuilder builder{};
    uint16_t sequence = 0;
    // Block size the host allowed for device-to-host blocks, between kNtbInMin and
    // USB_NCM_NTB_IN_MAX.
    uint32_t ntb_in_max = USB_NCM_NTB_IN_MAX;

    // Notifications (device task).
    uint8_t notify[16];
    // 0 means no notification sent; 1 means the connection notice is out and the speed notice
    // comes next; 2 means both are out.
    int notify_stage = 0;

    // Sized for the 28-byte NTB parameters, the largest reply here.
    uint8_t reply[28];
};

Ncm g_ncm;

// Scoped lock on tx_mutex; failing to get it stops the program through tavi_check.
class TxLock {
public:
    TxLock() {
        tavi_check(tavi_mutex_acquire(g_ncm.tx_mutex, TaviWaitForever) == TaviStatusOk);
    }
    ~TxLock() {
        tavi_mutex_release(g_ncm.tx_mutex);
    }
};

uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
    put16(p, v & 0xFFFF);
    put16(p + 2, v >> 16);
}

// Called with the transmit lock held.
void tx_restart_locked() {
    // Any frames already in the block being filled are dropped, and the endpoint is taken as free.
    g_ncm.tx_busy = false;
    ncm_ntb_builder_start(&g_ncm.builder, g_ncm.tx_blocks[g_ncm.tx_fill], g_ncm.ntb_in_max);
}

// Called with the transmit lock held: sends the block being filled when the endpoint is free.
void tx_flush_locked() {
    // After the send starts, filling switches to the other block, so frames keep being added while
    // this one is in flight. Each block sent takes the next sequence number.
    if(g_ncm.tx_busy || g_ncm.builder.count == 0 || !g_ncm.data_active) return;
    const size_t length = ncm_ntb_builder_finish(&g_ncm.builder, g_ncm.sequence++);
    uint8_t* block = g_ncm.tx_blocks[g_ncm.tx_fill];
    if(!tavi_hal_usb_ep_xfer(g_ncm.ep_in, block, static_cast<uint32_t>(length))) {
        // The bus went away meanwhile; the frames are lost as on a pulled cable.
        tx_restart_locked();
        return;
    }
    g_ncm.tx_busy = true;
    g_ncm.tx_fill ^= 1;
    ncm_ntb_builder_start(&g_ncm.builder, g_ncm.tx_blocks[g_ncm.tx_fill], g_ncm.ntb_in_max);
}

void rx_arm() {
    // Posts one transfer for a full 8192-byte block. If posting fails, rx_armed stays false and
    // the next call tries again.
    if(g_ncm.rx_armed || !g_ncm.data_active) return;
    g_ncm.rx_count = g_ncm.rx_next = 0;
    if(tavi_hal_usb_ep_xfer(g_ncm.ep_out, g_ncm.rx_block, USB_NCM_NTB_OUT_MAX)) g_ncm.rx_armed = true;
}

// Hands the next received datagram to the system, or asks for the next block.
void rx_deliver_next() {
    // Frames go out one at a time: rx_held is set before recv runs, and the next frame waits for
    // usb_ncm_recv_renew. Once the block is used up, the next block is requested.
    if(g_ncm.rx_next < g_ncm.rx_count) {
        const NcmDatagram& d = g_ncm.rx_datagrams[g_ncm.rx_next++];
        g_ncm.rx_held = true;
        g_ncm.callbacks->recv(g_ncm.rx_block + d.offset, d.length, g_ncm.context);
        return;
    }
    rx_arm();
}

void send_notification() {
    // Header 0xA1 means class, interface and device-to-host, with wIndex set to the communication
    // interface. Stage 1 sends NETWORK_CONNECTION with wValue 1. Otherwise it sends
    // CONNECTION_SPEED_CHANGE with 8 data bytes of up and down bit rates, for example 480000000
    // twice at high speed. The buffer must outlive the transfer.
    uint8_t* n = g_ncm.notify;
    memset(n, 0, sizeof g_ncm.notify);
    n[0] = 0xA1;
    put16(n + 4, g_ncm.itf_comm);
    uint32_t length = 8;
    if(g_ncm.notify_stage == 1) {
        n[1] = kNotifyNetworkConnection;
        put16(n + 2, 1); // connected
    } else {
        n[1] = kNotifySpeedChange;
        put16(n + 6, 8);
        const uint32_t bitrate = g_ncm.speed == TaviHalUsbSpeedHigh ? 480000000u : 12000000u;
        put32(n + 8, bitrate);
        put32(n + 12, bitrate);
        length = 16;
    }
    tavi_hal_usb_ep_xfer(g_ncm.ep_notify, n, length);
}

void close_data() {
    // Closes the bulk pair and drops any received frames and the block being filled. data_active
    // is cleared first so other threads stop queueing.
    g_ncm.data_active = false;
    if(g_ncm.ep_in) tavi_hal_usb_ep_close(g_ncm.ep_in);
    if(g_ncm.ep_out) tavi_hal_usb_ep_close(g_ncm.ep_out);
    g_ncm.rx_armed = false;
    g_ncm.rx_count = g_ncm.rx_next = 0;
    g_ncm.rx_held = false;
    g_ncm.renew = false;
    g_ncm.notify_stage = 0;
    TxLock lock;
    tx_restart_locked();
}

} // namespace

void usb_ncm_init(const UsbNcmCallbacks* callbacks, void* context) {
    // The receive block and both send blocks have the maximum sizes, so ntb_in_max and the OUT
    // transfer length always fit them.
    tavi_check(callbacks && callbacks->recv && callbacks->xmit_copy);
    g_ncm.callbacks = callbacks;
    g_ncm.context = context;
    g_ncm.rx_block = static_cast<uint8_t*>(tavi_malloc(USB_NCM_NTB_OUT_MAX));
    g_ncm.tx_blocks[0] = static_cast<uint8_t*>(tavi_malloc(USB_NCM_NTB_IN_MAX));
    g_ncm.tx_blocks[1] = static_cast<uint8_t*>(tavi_malloc(USB_NCM_NTB_IN_MAX));
    g_ncm.tx_mutex = tavi_mutex_alloc(TaviMutexTypeNormal);
    TxLock lock;
    tx_restart_locked();
}

void usb_ncm_deinit(void) {
    usb_ncm_reset();
    tavi_mutex_free(g_ncm.tx_mutex);
    tavi_free(g_ncm.rx_block);
    tavi_free(g_ncm.tx_blocks[0]);
    tavi_free(g_ncm.tx_blocks[1]);
    g_ncm.rx_block = g_ncm.tx_blocks[0] = g_ncm.tx_blocks[1] = nullptr;
    g_ncm.tx_mutex = nullptr;
    g_ncm.callbacks = nullptr;
    g_ncm.context = nullptr;
}

// Does nothing before init or after deinit. The interrupt endpoint is closed and the host's input
// size goes back to the default.
void usb_ncm_reset(void) {
    if(!g_ncm.callbacks) return;
    close_data();
    if(g_ncm.ep_notify) tavi_hal_usb_ep_close(g_ncm.ep_notify);
    g_ncm.opened = false;
    g_ncm.alternate = 0;
    g_ncm.itf_comm = g_ncm.itf_data = 0xFF;
    g_ncm.ep_notify = g_ncm.ep_in = g_ncm.ep_out = 0;
    TxLock lock;
    g_ncm.ntb_in_max = USB_NCM_NTB_IN_MAX;
    tx_restart_locked();
}

bool usb_ncm_open(const uint8_t* configuration, uint16_t length, TaviHalUsbSpeed speed) {
    // Walk the configuration: the communication interface with its notification endpoint, then the data
    // interface's alternate setting with the bulk pair.
    uint8_t current_class = 0;
    // Endpoints are assigned by the class of the interface descriptor that precedes them. The bulk
    // max packet size is taken from the last data endpoint seen.
    for(uint16_t at = 0; at + 2 <= length;) {
        const uint8_t size = configuration[at];
        // A size below 2 would never advance the walk, and a descriptor running past length would
        // be read out of bounds, so either one refuses the configuration.
        if(size < 2 || at + size > length) return false;
        const uint8_t* d = configuration + at;
        if(d[1] == USB_DESC_INTERFACE && size >= 9) {
            current_class = d[5];
            if(d[5] == kClassCdc && d[6] == kSubclassNcm) g_ncm.itf_comm = d[2];
            if(d[5] == kClassCdcData) g_ncm.itf_data = d[2];
        } else if(d[1] == USB_DESC_ENDPOINT && size >= 7) {
            const uint8_t ep = d[2];
            const uint16_t mps = get16(d + 4);
            if(current_class == kClassCdc && (ep & 0x80)) {
                g_ncm.ep_notify = ep;
                g_ncm.notify_size = mps;
            } else if(current_class == kClassCdcData) {
                if(ep & 0x80) g_ncm.ep_in = ep;
                else g_ncm.ep_out = ep;
                g_ncm.bulk_size = mps;
            }
        }
        at = static_cast<uint16_t>(at + size);
    }
    // Only the interrupt endpoint opens here; the bulk pair opens when the data interface selects
    // alternate setting 1.
    if(g_ncm.itf_comm == 0xFF || g_ncm.itf_data == 0xFF || !g_ncm.ep_notify || !g_ncm.ep_in || !g_ncm.ep_out) {
        return false;
    }
    g_ncm.speed = speed;
    g_ncm.opened = tavi_hal_usb_ep_open(g_ncm.ep_notify, TaviHalUsbEpTypeInterrupt, g_ncm.notify_size);
    return g_ncm.opened;
}

bool usb_ncm_owns_interface(uint8_t interface) {
    return g_ncm.opened && (interface == g_ncm.itf_comm || interface == g_ncm.itf_data);
}

// The communication interface accepts only alternate 0. On the data interface, alternate 0 closes
// the data path and 1 opens the bulk pair, posts a receive and starts the connection-then-speed
// notification pair.
bool usb_ncm_set_interface(uint8_t interface, uint8_t alternate) {
    if(interface == g_ncm.itf_comm) return alternate == 0;
    if(alternate > 1) return false;
    close_data();
    g_ncm.alternate = alternate;
    if(alternate == 0) return true;
    if(!tavi_hal_usb_ep_open(g_ncm.ep_in, TaviHalUsbEpTypeBulk, g_ncm.bulk_size) ||
        !tavi_hal_usb_ep_open(g_ncm.ep_out, TaviHalUsbEpTypeBulk, g_ncm.bulk_size)) {
        return false;
    }
    g_ncm.data_active = true;
    usb_device_debugf("NCM data interface up\r\n");
    rx_arm();
    g_ncm.notify_stage = 1;
    send_notification();
    return true;
}

bool usb_ncm_get_interface(uint8_t interface, uint8_t* alternate) {
    *alternate = interface == g_ncm.itf_data ? g_ncm.alternate : 0;
    return true;
}

bool usb_ncm_control(const UsbSetup* setup, const uint8_t* data, const uint8_t** reply, uint16_t* reply_length) {
    // Only the communication interface takes class requests. A host-to-device request with data is
    // seen twice: first with data null to accept or refuse it, then with the received bytes.
    if(setup->wIndex != g_ncm.itf_comm) return false;
    uint8_t* r = g_ncm.reply;
    switch(setup->bRequest) {
    case kReqGetNtbParameters:
        // NTB parameters: the same input and output values, divisor 4, remainder 0, alignment 4,
        // and at most NCM_NTB_DATAGRAMS_MAX datagrams per block.
        memset(r, 0, 28);
        put16(r + 0, 28);
        put16(r + 2, 0x0001); // NTB16 only
        put32(r + 4, USB_NCM_NTB_IN_MAX);
        put16(r + 8, 4);   // divisor
        put16(r + 10, 0);  // remainder
        put16(r + 12, 4);  // alignment
        put32(r + 16, USB_NCM_NTB_OUT_MAX);
        put16(r + 20, 4);
        put16(r + 22, 0);
        put16(r + 24, 4);
        put16(r + 26, NCM_NTB_DATAGRAMS_MAX);
        *reply = r;
        *reply_length = 28;
        return true;
    case kReqGetNtbInputSize: {
        TxLock lock;
        put32(r, g_ncm.ntb_in_max);
        *reply = r;
        *reply_length = 4;
        return true;
    }
    case kReqSetNtbInputSize: {
        if(!data) return setup->wLength >= 4;
        // Example: 16384 is clamped to 8192, and 1024 is refused. The builder restarts only when
        // nothing is queued or in flight; otherwise the next block start picks up the new size.
        uint32_t size = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                        static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
        if(size < kNtbInMin) return false;
        if(size > USB_NCM_NTB_IN_MAX) size = USB_NCM_NTB_IN_MAX;
        TxLock lock;
        g_ncm.ntb_in_max = size;
        if(!g_ncm.tx_busy && g_ncm.builder.count == 0) tx_restart_locked();
        return true;
    }
    case kReqGetNtbFormat:
    case kReqGetCrcMode:
        put16(r, 0);
        *reply = r;
        *reply_length = 2;
        return true;
    case kReqSetNtbFormat:
    case kReqSetCrcMode:
        // Only format 0 (NTB16) and CRC mode 0 are accepted.
        return setup->wValue == 0;
    case kReqGetMaxDatagramSize:
        put16(r, kMaxSegment);
        *reply = r;
        *reply_length = 2;
        return true;
    case kReqSetMaxDatagramSize:
        // Accepted and ignored; the reported maximum stays kMaxSegment.
        return data != nullptr || setup->wLength >= 2;
    case kReqSetEthernetPacketFilter:
        return true;
    default:
        return false;
    }
}

bool usb_ncm_xfer_complete(uint8_t ep, uint32_t length, bool ok) {
    // Completing the connection notice sends the speed notice, provided the data path is still up.
    if(ep == g_ncm.ep_notify) {
        if(g_ncm.notify_stage == 1 && g_ncm.data_active) {
            g_ncm.notify_stage = 2;
            send_notification();
        }
        return true;
    }
    if(ep == g_ncm.ep_in) {
        // The endpoint is free again, so frames collected meanwhile are sent at once.
        TxLock lock;
        g_ncm.tx_busy = false;
        tx_flush_locked();
        return true;
    }
    if(ep == g_ncm.ep_out) {
        // A failed transfer is re-posted. A block the parser refuses gives zero datagrams, so
        // rx_deliver_next asks for the next block straight away.
        g_ncm.rx_armed = false;
        if(!ok) {
            rx_arm();
            return true;
        }
        size_t count = 0;
        const NcmParseResult result =
            ncm_ntb_parse(g_ncm.rx_block, length, g_ncm.rx_datagrams, NCM_NTB_DATAGRAMS_MAX, &count);
        if(result != NcmParseOk) {
            usb_device_debugf("NCM dropped a block of %u bytes: %s\r\n", static_cast<unsigned>(length),
                ncm_parse_result_text(result));
            count = 0;
        }
        g_ncm.rx_count = count;
        g_ncm.rx_next = 0;
        rx_deliver_next();
        return true;
    }
    return false;
}

void usb_ncm_service(void) {
    // Each renew delivers one more frame, or requests the next block once the current one is used
    // up.
    while(g_ncm.renew.exchange(false)) {
        g_ncm.rx_held = false;
        if(g_ncm.data_active) rx_deliver_next();
    }
}

extern "C" {

bool usb_ncm_can_xmit(uint16_t size) {
    // Only a hint: another thread may fill the block before usb_ncm_xmit runs.
    if(!g_ncm.data_active) return false;
    TxLock lock;
    return ncm_ntb_builder_can_add(&g_ncm.builder, size);
}

bool usb_ncm_xmit(void* reference, uint16_t length) {
    if(!g_ncm.data_active) return false;
    TxLock lock;
    // The full length is reserved first. A copy of 0 bytes rolls the builder back to the slot's
    // offset, and a shorter copy shrinks the slot. Flushing right away means frames are batched
    // into one block only while the previous block is in flight.
    const uint16_t room = length;
    uint8_t* dst = ncm_ntb_builder_add(&g_ncm.builder, room);
    if(!dst) return false;
    const uint16_t copied = g_ncm.callbacks->xmit_copy(dst, reference, length, g_ncm.context);
    if(copied == 0) {
        g_ncm.builder.count--;
        g_ncm.builder.position = g_ncm.builder.datagrams[g_ncm.builder.count].offset;
        return false;
    }
    g_ncm.builder.datagrams[g_ncm.builder.count - 1].length = copied < room ? copied : room;
    g_ncm.builder.position = g_ncm.builder.datagrams[g_ncm.builder.count - 1].offset +
                             g_ncm.builder.datagrams[g_ncm.builder.count - 1].length;
    tx_flush_locked();
    return true;
}

void usb_ncm_recv_renew(void) {
    // Can be called from any thread; the device task delivers the next frame during
    // usb_ncm_service.
    g_ncm.renew = true;
    usb_device_wake();
}

bool usb_ncm_recv_held(void) {
    return g_ncm.rx_held.load();
}

} // extern "C"
