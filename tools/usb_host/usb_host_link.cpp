// The computer's USB link: the socket protocol of targets/host/usb/usb_wire.h, enumeration with checks of every
// descriptor the device gives, and the NCM data path (frames packed into transfer blocks as the device's OUT
// endpoint asks for them; blocks from its IN endpoint taken apart).
#include "usb_host_link.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "ncm_ntb.h"
#include "usb_wire.h"

namespace usbhost {

namespace {

// The most frames that may wait to be packed; send_frame refuses more.
constexpr size_t kQueueMax = 256;
// Endpoint addresses: the high bit marks an IN endpoint, so notifications come in on endpoint 1
// and data goes in and out on endpoint 2.
constexpr uint8_t kEpNotify = 0x81;
constexpr uint8_t kEpIn = 0x82;
constexpr uint8_t kEpOut = 0x02;

// Little-endian, as USB descriptor fields are.
uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t get32(const uint8_t* p) {
    return usbwire::get_u32(p);
}

// Lowercase hex for error messages; for example, {0x12, 0x01} gives "1201".
std::string hex(const Bytes& b) {
    std::string s;
    char t[4];
    for(uint8_t x : b) {
        std::snprintf(t, sizeof t, "%02x", x);
        s += t;
    }
    return s;
}

bool fail(std::string* error, const std::string& what) {
    if(error) *error = what;
    return false;
}

// A string descriptor's text (only the code points below 128 are kept; the device sends nothing else).
bool string_text(const Bytes& d, std::string* out) {
    // Must be a whole descriptor: its first byte equals its size, its type is 3, and the size is
    // even, for 16-bit little-endian units after the 2-byte header. For example, {6,3,'O',0,'K',0}
    // gives "OK".
    if(d.size() < 2 || d[0] != d.size() || d[1] != 3 || d.size() % 2 != 0) return false;
    out->clear();
    for(size_t i = 2; i + 1 < d.size(); i += 2) out->push_back(d[i + 1] == 0 && d[i] < 128 ? static_cast<char>(d[i]) : '?');
    return true;
}

} // namespace

// The sender thread lives as long as the Link and serves every connection; reader threads are
// started per connection by plug.
Link::Link(std::string socket_path)
    : socket_path_(std::move(socket_path)) {
    sender_thread_ = std::thread([this] { sender(); });
}

// Unplugs first so the reader thread is joined, then stops and joins the sender.
Link::~Link() {
    unplug();
    {
        std::lock_guard lock(mu_);
        stop_ = true;
        cv_.notify_all();
    }
    sender_thread_.join();
}

// Ends any earlier connection first, then retries the connect every 20 ms until the deadline. Then
// it starts the reader thread and waits, on the same deadline, for the device to report present or
// for the reader to end the connection.
bool Link::plug(int limit_ms, std::string* error) {
    unplug();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    int fd = -1;
    while(fd < 0) {
        sockaddr_un addr{};
        if(socket_path_.size() >= sizeof addr.sun_path) return fail(error, "socket path too long");
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size());
        if(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd);
            fd = -1;
            if(std::chrono::steady_clock::now() > deadline) {
                return fail(error, "no device at " + socket_path_ + ": " + std::strerror(errno));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Per-connection state is reset under mu_ before the reader can deliver any message for this
    // connection.
    std::unique_lock lock(mu_);
    fd_ = fd;
    connection_++;
    present_ = attached_ = false;
    out_credit_ = 0;
    link_up_ = false;
    reader_thread_ = std::thread([this] { reader(); });
    if(!cv_.wait_until(lock, deadline, [this] { return present_ || fd_ < 0; }) || !present_) {
        return fail(error, "the device does not connect its pull-up");
    }
    return true;
}

// shutdown rather than close: the reader's blocking read returns, and the reader itself closes the
// descriptor and resets the state, so fd_ is never closed under it.
void Link::close_locked() {
    if(fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

// Detach is sent as a header with a zero length, then the socket is shut down. The reader thread
// is moved out under mu_ but joined outside it, because the reader takes mu_ on its way out.
// Frames still queued are dropped so none reach the next connection.
void Link::unplug() {
    std::thread reader;
    {
        std::lock_guard lock(mu_);
        if(fd_ >= 0) {
            const uint8_t header[5] = {usbwire::kDetach, 0, 0, 0, 0};
            (void)!send(fd_, header, sizeof header, MSG_NOSIGNAL);
            close_locked();
        }
        reader = std::move(reader_thread_);
    }
    if(reader.joinable()) reader.join();
    std::lock_guard lock(mu_);
    queue_.clear();
}

// True only while connected and the device says present. The reader's exit makes it false, which
// is how the main loop notices the device going away.
bool Link::plugged() {
    std::lock_guard lock(mu_);
    return fd_ >= 0 && present_;
}

// Frames one message as a type byte, a 32-bit payload length and the payload, and writes all of
// it. write_mu_ keeps the sender's blocks and the control requests from interleaving. EINTR is
// retried; a closed socket fails without raising SIGPIPE.
bool Link::write_message(uint8_t type, const Bytes& payload) {
    int fd;
    {
        std::lock_guard lock(mu_);
        fd = fd_;
    }
    if(fd < 0) return false;
    Bytes message(usbwire::kHeaderSize + payload.size());
    message[0] = type;
    usbwire::put_u32(message.data() + 1, static_cast<uint32_t>(payload.size()));
    if(!payload.empty()) std::memcpy(message.data() + usbwire::kHeaderSize, payload.data(), payload.size());
    std::lock_guard lock(write_mu_);
    size_t at = 0;
    while(at < message.size()) {
        const ssize_t n = send(fd, message.data() + at, message.size() - at, MSG_NOSIGNAL);
        if(n < 0 && errno == EINTR) continue;
        if(n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// Clears attached_, the credit and the link state first, so an answer from before this reset
// cannot satisfy the wait. Then it asks to attach at the chosen speed and waits up to 10 s for
// kAttached or a closed connection.
bool Link::reset(bool high_speed, std::string* error) {
    {
        std::lock_guard lock(mu_);
        attached_ = false;
        out_credit_ = 0;
        link_up_ = false;
    }
    if(!write_message(usbwire::kAttach, {static_cast<uint8_t>(high_speed ? 1 : 0)})) return fail(error, "unplugged");
    std::unique_lock lock(mu_);
    if(!cv_.wait_for(lock, std::chrono::seconds(10), [this] { return attached_ || fd_ < 0; }) || !attached_) {
        return fail(error, "no answer to the bus reset");
    }
    return true;
}

void Link::suspend() {
    write_message(usbwire::kSuspend, {});
}

void Link::resume() {
    write_message(usbwire::kResume, {});
}

// One control transfer at a time: an 8-byte setup packet with value, index and length
// little-endian, any OUT data after it, then a wait of up to limit_ms for the reader's kControl
// answer. Without an answer, the result cleared before sending is what comes back.
ControlResult Link::control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
    const Bytes& out, int limit_ms) {
    std::lock_guard one_at_a_time(control_mu_);
    Bytes payload = {request_type, request, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
        static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(length),
        static_cast<uint8_t>(length >> 8)};
    payload.insert(payload.end(), out.begin(), out.end());
    {
        std::lock_guard lock(mu_);
        control_pending_ = true;
        control_result_ = ControlResult{};
    }
    if(!write_message(usbwire::kSetup, payload)) return ControlResult{};
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(limit_ms), [this] { return !control_pending_ || fd_ < 0; });
    // Cleared here as well, so an answer that arrives after a timeout is ignored by handle.
    control_pending_ = false;
    ControlResult result = control_result_;
    if(result.ok && result.data.size() > length) result.ok = false; // more than asked for is a broken device
    return result;
}

void Link::set_frame_handler(FrameHandler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
}

// Queues Ethernet frames of 1 to 1514 bytes while connected and while the queue has room; false
// means the frame was dropped.
bool Link::send_frame(const uint8_t* frame, size_t size) {
    if(size == 0 || size > 1514) return false;
    std::lock_guard lock(mu_);
    if(fd_ < 0 || queue_.size() >= kQueueMax) return false;
    queue_.emplace_back(frame, frame + size);
    cv_.notify_all();
    return true;
}

// Packs queued frames into one block whenever the device's OUT endpoint takes one.
void Link::sender() {
    std::unique_lock lock(mu_);
    while(true) {
        cv_.wait(lock, [this] { return stop_ || (out_credit_ > 0 && !queue_.empty()); });
        if(stop_) return;
        // A block never exceeds the device's current credit or the NTB out maximum from
        // enumeration. For example, a credit of 16384 with a maximum of 8192 gives an 8192-byte
        // block.
        const size_t room = std::min<size_t>(out_credit_, ntb_out_max_);
        Bytes block(room);
        NcmNtbBuilder builder;
        ncm_ntb_builder_start(&builder, block.data(), block.size());
        // Frames go in queue order until the next one does not fit; that frame waits for the next
        // block.
        while(!queue_.empty() && ncm_ntb_builder_can_add(&builder, queue_.front().size())) {
            uint8_t* at = ncm_ntb_builder_add(&builder, queue_.front().size());
            std::memcpy(at, queue_.front().data(), queue_.front().size());
            queue_.pop_front();
        }
        if(builder.count == 0) {
            queue_.pop_front(); // larger than any block the device takes
            continue;
        }
        // finish returns the length actually used; the sequence number grows by one per block. The
        // endpoint byte is put in front, as kOut messages carry it.
        block.resize(ncm_ntb_builder_finish(&builder, sequence_++));
        block.insert(block.begin(), kEpOut);
        // The credit is spent: one block per kOutReady. The lock is released while writing, so the
        // reader can grant new credit and send_frame can queue frames meanwhile.
        out_credit_ = 0;
        lock.unlock();
        write_message(usbwire::kOut, block);
        lock.lock();
    }
}

// Runs on the reader thread for each complete message.
void Link::handle(uint8_t type, const uint8_t* payload, size_t size) {
    switch(type) {
    case usbwire::kPresent: {
        std::lock_guard lock(mu_);
        present_ = size >= 1 && payload[0] != 0;
        if(!present_) attached_ = false;
        cv_.notify_all();
        break;
    }
    case usbwire::kAttached: {
        std::lock_guard lock(mu_);
        attached_ = true;
        high_speed_ = size >= 1 && payload[0] == 1;
        cv_.notify_all();
        break;
    }
    case usbwire::kControl: {
        std::lock_guard lock(mu_);
        // Answers that nobody waits for, such as one after a timeout, and answers without a status
        // byte are dropped. Byte 0 is the status and the rest is the data.
        if(!control_pending_ || size < 1) break;
        control_result_.ok = true;
        control_result_.stalled = payload[0] == usbwire::kControlStall;
        control_result_.data.assign(payload + 1, payload + size);
        control_pending_ = false;
        cv_.notify_all();
        break;
    }
    case usbwire::kOutReady: {
        // Credit counts only for the data OUT endpoint; the payload is the endpoint byte followed
        // by a 32-bit size.
        if(size < 5 || payload[0] != kEpOut) break;
        std::lock_guard lock(mu_);
        out_credit_ = get32(payload + 1);
        cv_.notify_all();
        break;
    }
    case usbwire::kIn: {
        if(size < 1) break;
        if(payload[0] == kEpNotify) {
            // NETWORK_CONNECTION: wValue says whether the link is up.
            if(size >= 9 && payload[1] == 0xA1 && payload[2] == 0x00) link_up_ = get16(payload + 3) != 0;
            break;
        }
        if(payload[0] != kEpIn) break;
        NcmDatagram datagrams[NCM_NTB_DATAGRAMS_MAX];
        size_t count = 0;
        // A block that fails to parse is counted and dropped as a whole.
        if(ncm_ntb_parse(payload + 1, size - 1, datagrams, NCM_NTB_DATAGRAMS_MAX, &count) != NcmParseOk) {
            blocks_refused_++;
            break;
        }
        // The handler is copied under mu_ and called without it, so the handler may call Link
        // methods that take mu_. Each datagram's offset is relative to the block after the
        // endpoint byte.
        FrameHandler handler;
        {
            std::lock_guard lock(mu_);
            handler = handler_;
        }
        for(size_t i = 0; i < count; i++) {
            frames_received_++;
            if(handler) handler(payload + 1 + datagrams[i].offset, datagrams[i].length);
        }
        break;
    }
    default:
        break;
    }
}

// Per-connection thread that rebuilds messages from the stream, since one read may hold several
// messages or part of one. A length over kPayloadMax means the stream is out of step, and the
// connection ends. On exit this thread closes the descriptor, resets all connection state and
// wakes every waiter.
void Link::reader() {
    int fd;
    {
        std::lock_guard lock(mu_);
        fd = fd_;
    }
    Bytes pending;
    Bytes buffer(64 * 1024);
    while(true) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if(n < 0 && errno == EINTR) continue;
        if(n <= 0) break;
        pending.insert(pending.end(), buffer.data(), buffer.data() + n);
        size_t at = 0;
        bool broken = false;
        while(pending.size() - at >= usbwire::kHeaderSize) {
            const uint32_t length = get32(pending.data() + at + 1);
            if(length > usbwire::kPayloadMax) {
                broken = true;
                break;
            }
            if(pending.size() - at < usbwire::kHeaderSize + length) break;
            handle(pending[at], pending.data() + at + usbwire::kHeaderSize, length);
            at += usbwire::kHeaderSize + length;
        }
        if(broken) break;
        // Keeps only the unfinished tail for the next read.
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    }
    std::lock_guard lock(mu_);
    close(fd);
    fd_ = -1;
    present_ = attached_ = false;
    out_credit_ = 0;
    link_up_ = false;
    control_pending_ = false;
    cv_.notify_all();
}

// Requests and checks each descriptor in turn; any missing, stalled, wrongly sized or inconsistent
// answer fails with a message. On success the device is configured and the data interface is in
// alternate setting 1, so frames can flow.
bool Link::enumerate(Enumeration* e, std::string* error) {
    *e = Enumeration{};
    e->high_speed = high_speed_;
    auto get_descriptor = [&](uint8_t type, uint8_t index, uint16_t length, uint16_t language = 0) {
        // GET_DESCRIPTOR: the type goes in value's high byte, the index in its low byte, and the
        // language in index.
        return control(0x80, 6, static_cast<uint16_t>(type << 8 | index), language, length);
    };

    // Device: the first 8 bytes tell the control packet size, then the whole of it.
    ControlResult r = get_descriptor(1, 0, 8);
    if(!r.ok || r.stalled || r.data.size() != 8) return fail(error, "device descriptor (first 8 bytes) not given");
    // Byte 7 is the control endpoint's packet size; USB 2 allows only 8, 16, 32 or 64.
    if(r.data[7] != 8 && r.data[7] != 16 && r.data[7] != 32 && r.data[7] != 64) {
        return fail(error, "bad control packet size " + std::to_string(r.data[7]));
    }
    // Gives the device address 1, with no data stage.
    if(!control(0x00, 5, 1, 0, 0).ok) return fail(error, "SET_ADDRESS not done");
    r = get_descriptor(1, 0, 18);
    if(!r.ok || r.stalled || r.data.size() != 18 || r.data[0] != 18 || r.data[1] != 1) {
        return fail(error, "device descriptor not 18 bytes of type 1: " + hex(r.data));
    }
    e->device = r.data;
    const uint16_t bcd_usb = get16(e->device.data() + 2);
    if(bcd_usb < 0x0200) return fail(error, "device is not USB 2");
    if(e->device[4] != 0xEF || e->device[5] != 0x02 || e->device[6] != 0x01) {
        return fail(error, "device class is not interface association");
    }
    // Byte 17 is the number of configurations; only configuration 1 is used later.
    if(e->device[17] < 1) return fail(error, "no configuration");
    e->vendor = get16(e->device.data() + 8);
    e->product = get16(e->device.data() + 10);

    // Configuration: header first, then all of it, walked descriptor by descriptor.
    r = get_descriptor(2, 0, 9);
    if(!r.ok || r.stalled || r.data.size() != 9 || r.data[1] != 2) return fail(error, "configuration header not given");
    // wTotalLength: the second request asks for exactly that many bytes, and all of them must come
    // back.
    const uint16_t total = get16(r.data.data() + 2);
    if(total < 9) return fail(error, "configuration shorter than its header");
    r = get_descriptor(2, 0, total);
    if(!r.ok || r.stalled || r.data.size() != total) return fail(error, "configuration not given whole");
    e->configuration = r.data;
    const Bytes& c = e->configuration;
    int itf_comm = -1, itf_data = -1, alt = -1, mac_string = -1;
    uint8_t current_class = 0;
    bool notify_ok = false, bulk_in = false, bulk_out = false;
    // Descriptor walk: an interface descriptor (type 4) sets the class that later endpoints belong
    // to. Class 2 subclass 0x0D is the NCM communication interface; class 0x0A is the data
    // interface, whose alternate setting is remembered. The CDC functional descriptor with subtype
    // 0x0F gives the MAC string index and the maximum segment size.
    for(size_t at = 0; at < c.size();) {
        const uint8_t length = c[at];
        if(length < 2 || at + length > c.size()) return fail(error, "configuration descriptor at " + std::to_string(at) + " runs out");
        const uint8_t* d = c.data() + at;
        if(d[1] == 4 && length >= 9) {
            current_class = d[5];
            if(d[5] == 0x02 && d[6] == 0x0D) itf_comm = d[2];
            if(d[5] == 0x0A) {
                itf_data = d[2];
                alt = d[3];
            }
        } else if(d[1] == 0x24 && length >= 13 && d[2] == 0x0F) {
            mac_string = d[3];
            e->max_segment = get16(d + 8);
        } else if(d[1] == 5 && length >= 7) {
            const uint16_t mps = get16(d + 4);
            // The interrupt endpoint (attributes & 3 == 3) must sit at the notification address on
            // the communication interface. Bulk endpoints (== 2) count only in the data
            // interface's alternate setting 1.
            if(current_class == 0x02 && d[2] == kEpNotify && (d[3] & 3) == 3) notify_ok = true;
            if(current_class == 0x0A && alt == 1 && (d[3] & 3) == 2) {
                if(d[2] == kEpIn) bulk_in = true;
                if(d[2] == kEpOut) bulk_out = true;
                e->bulk_packet_size = mps;
            }
        }
        at += length;
    }
    if(itf_comm < 0 || itf_data < 0 || !notify_ok || !bulk_in || !bulk_out || mac_string <= 0) {
        return fail(error, "no CDC-NCM function with its endpoints in the configuration");
    }
    // Bulk packet size must be 512 at high speed and 64 at full speed, as USB 2 requires.
    if(e->bulk_packet_size != (e->high_speed ? 512 : 64)) {
        return fail(error, "bulk packet size " + std::to_string(e->bulk_packet_size) + " at this speed");
    }

    // The device qualifier and the other speed's configuration.
    r = get_descriptor(6, 0, 10);
    if(!r.ok || r.stalled || r.data.size() != 10 || r.data[1] != 6) return fail(error, "device qualifier not given");
    // The other-speed configuration is asked for with the same total as the configuration and must
    // match it in size.
    r = get_descriptor(7, 0, total);
    if(!r.ok || r.stalled || r.data.size() != total || r.data[1] != 7) {
        return fail(error, "other-speed configuration not given with type 7");
    }
    e->other_speed = r.data;

    // Strings: the language, then each index the descriptors name.
    r = get_descriptor(3, 0, 255);
    if(!r.ok || r.stalled || r.data.size() < 4 || r.data[1] != 3) return fail(error, "no language list");
    // The first language ID in the list is used for every string.
    const uint16_t language = get16(r.data.data() + 2);
    auto read_string = [&](uint8_t index, std::string* text) {
        ControlResult s = get_descriptor(3, index, 255, language);
        return s.ok && !s.stalled && string_text(s.data, text);
    };
    // Manufacturer, product and serial indexes (device bytes 14-16), plus the MAC string. Index 0
    // means no string and is skipped, which leaves that text empty.
    const uint8_t indexes[] = {e->device[14], e->device[15], e->device[16], static_cast<uint8_t>(mac_string)};
    for(uint8_t index : indexes) {
        if(index == 0) continue;
        std::string text;
        if(!read_string(index, &text)) return fail(error, "string " + std::to_string(index) + " not given");
        e->strings[index] = text;
    }
    e->manufacturer = e->strings[e->device[14]];
    e->product_name = e->strings[e->device[15]];
    e->serial = e->strings[e->device[16]];
    e->mac_text = e->strings[static_cast<uint8_t>(mac_string)];
    if(e->mac_text.size() != 12) return fail(error, "MAC string is not 12 digits: " + e->mac_text);
    // Two hex digits per byte: for example, "0A1B2C3D4E5F" gives 0A 1B 2C 3D 4E 5F.
    for(int i = 0; i < 6; i++) {
        unsigned value = 0;
        if(std::sscanf(e->mac_text.c_str() + 2 * i, "%2x", &value) != 1) return fail(error, "MAC string not hexadecimal");
        e->mac[i] = static_cast<uint8_t>(value);
    }

    // BOS (USB 2.1 and later): the platform capabilities and what they point at.
    if(bcd_usb >= 0x0201) {
        r = get_descriptor(15, 0, 5);
        if(!r.ok || r.stalled || r.data.size() != 5 || r.data[1] != 15) return fail(error, "BOS header not given");
        const uint16_t bos_total = get16(r.data.data() + 2);
        r = get_descriptor(15, 0, bos_total);
        if(!r.ok || r.stalled || r.data.size() != bos_total) return fail(error, "BOS not given whole");
        e->bos = r.data;
        static const uint8_t kWebUsb[16] = {0x38, 0xB6, 0x08, 0x34, 0xA9, 0x09, 0xA0, 0x47, 0x8B, 0xFD, 0xA0, 0x76,
            0x88, 0x15, 0xB6, 0x65};
        static const uint8_t kMsOs20[16] = {0xDF, 0x60, 0xDD, 0xD8, 0x89, 0x45, 0xC7, 0x4C, 0x9C, 0xD2, 0x65, 0x9D,
            0x9E, 0x64, 0x8A, 0x9F};
        // Capabilities follow the 5-byte header. Each platform capability is matched against the
        // named tables on its 16-byte identifier at offset 4.
        for(size_t at = 5; at < e->bos.size();) {
            const uint8_t length = e->bos[at];
            if(length < 3 || at + length > e->bos.size()) return fail(error, "BOS capability runs out");
            const uint8_t* d = e->bos.data() + at;
            if(d[1] == 0x10 && d[2] == 0x05 && length >= 24 && std::memcmp(d + 4, kWebUsb, 16) == 0) {
                ControlResult u = control(0xC0, d[22], d[23], 2, 255);
                if(!u.ok || u.stalled || u.data.size() < 3 || u.data[0] != u.data.size() || u.data[1] != 3) {
                    return fail(error, "WebUSB landing page not given");
                }
                static const char* kSchemes[] = {"http://", "https://"};
                e->landing_page = std::string(u.data[2] < 2 ? kSchemes[u.data[2]] : "") +
                                  std::string(u.data.begin() + 3, u.data.end());
            } else if(d[1] == 0x10 && d[2] == 0x05 && length >= 28 && std::memcmp(d + 4, kMsOs20, 16) == 0) {
                // The set length at offset 24 and the vendor code at offset 26 come from the
                // capability. The set is asked for with index 7, must be exactly that long, and
                // must state the same length at bytes 8-9.
                const uint16_t set_size = get16(d + 24);
                ControlResult m = control(0xC0, d[26], 0, 7, set_size);
                if(!m.ok || m.stalled || m.data.size() != set_size || m.data.size() < 10 || get16(m.data.data() + 8) != set_size) {
                    return fail(error, "Microsoft OS 2.0 set not given");
                }
                e->ms_os_20 = m.data;
                e->ms_os_20_size = m.data.size();
            }
            at += length;
        }
    }

    // Selects configuration 1, then reads it back with GET_CONFIGURATION, which must answer the
    // single byte 1.
    if(!control(0x00, 9, 1, 0, 0).ok) return fail(error, "SET_CONFIGURATION not done");
    r = control(0x80, 8, 0, 0, 1);
    if(!r.ok || r.stalled || r.data != Bytes{1}) return fail(error, "configuration 1 not in force");

    // NCM: the block sizes, then the data interface's alternate setting 1.
    r = control(0xA1, 0x80, 0, static_cast<uint16_t>(itf_comm), 28);
    if(!r.ok || r.stalled || r.data.size() != 28 || !(get16(r.data.data() + 2) & 1)) {
        return fail(error, "NTB parameters not given or without NTB16");
    }
    e->ntb_out_max = get32(r.data.data() + 16);
    {
        std::lock_guard lock(mu_);
        ntb_out_max_ = e->ntb_out_max;
    }
    // Selects alternate setting 0 first and then 1, the setting whose bulk endpoints the walk
    // checked; both must be accepted.
    ControlResult alt0 = control(0x01, 11, 0, static_cast<uint16_t>(itf_data), 0);
    ControlResult alt1 = control(0x01, 11, 1, static_cast<uint16_t>(itf_data), 0);
    if(!alt0.ok || alt0.stalled || !alt1.ok || alt1.stalled) return fail(error, "data interface not selected");
    return true;
}

} // namespace usbhost
