// The USB device controller of the host build: the bus is a Unix socket where a computer program plugs in.
// A listener thread accepts one computer at a time and reads its messages; a writer thread sends what the
// device transmits (so that a firmware thread never waits for the computer); an interrupt thread calls the
// stack's handler whenever events wait. Every IN transfer completes once the computer has been sent it.
#include "tavi_hal_usb_host.h"

#include "usb_wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Only the reader thread waits on this limit. Completions pushed by the writer thread and by
// tavi_hal_usb_ep_xfer are queued regardless, so the queue can grow past it.
constexpr size_t kEventsMax = 64; // the reader waits beyond this: the computer is held back, nothing is lost
// One slot per endpoint number in each direction, indexed by the low four bits of the endpoint
// address.
constexpr size_t kEndpoints = 16;

// The state of one endpoint in one direction. While busy is set, buffer and length describe the
// transfer the stack armed, and the stack's buffer is used until the completion event. Of the code
// here, only an arriving OUT message reads stalled.
struct Endpoint {
    bool open = false;
    bool stalled = false;
    bool busy = false;
    uint8_t* buffer = nullptr;
    uint32_t length = 0;
    TaviHalUsbEpType type = TaviHalUsbEpTypeBulk;
    uint16_t max_packet = 0;
};

// A message waiting for the writer thread. generation is copied from the controller when it is
// queued, so its completion is skipped if a reset or a new connection came in between.
struct Outgoing {
    std::vector<uint8_t> message;
    int complete_ep = -1; // the IN transfer that ends once this is sent
    uint32_t complete_length = 0;
    uint64_t generation = 0;
};

// The single controller. mu guards every plain field. The one cv wakes every kind of waiter: the
// reader waiting for event room, the writer waiting for outgoing messages and the interrupt thread
// waiting for events. That is why each change calls notify_all.
struct Controller {
    std::mutex mu;
    std::condition_variable cv;
    std::string socket_path;
    bool started = false;
    bool stop = false;
    int listen_fd = -1;
    int fd = -1;                 // the computer plugged in, or -1
    uint64_t generation = 0;     // counts connections and resets; stale completions are dropped
    bool pull_up = false;
    TaviHalUsbSpeed max_speed = TaviHalUsbSpeedHigh;
    // Full until an Attach. It becomes High only when both the computer and max_speed ask for
    // High.
    TaviHalUsbSpeed speed = TaviHalUsbSpeedFull;
    bool attached = false;       // a bus reset was seen on this connection
    bool suspended = false;

    std::deque<TaviHalUsbEvent> events;
    std::deque<Outgoing> outgoing;

    // Endpoint 0: the control transfer in progress.
    bool control_active = false;
    uint8_t setup[8] = {};
    std::vector<uint8_t> control_out; // host-to-device data of the transfer
    size_t control_out_taken = 0;
    std::vector<uint8_t> control_in;  // device-to-host data gathered for the reply

    std::array<Endpoint, kEndpoints> in_eps;
    std::array<Endpoint, kEndpoints> out_eps;
    uint32_t out_dropped = 0;

    // These four are atomic because tavi_hal_usb_host_set_isr_hooks stores the hooks without mu
    // and the interrupt thread loads them outside it.
    std::atomic<TaviHalUsbIrqHandler> irq{nullptr};
    std::atomic<void*> irq_context{nullptr};
    std::atomic<void (*)(void)> isr_enter{nullptr};
    std::atomic<void (*)(void)> isr_leave{nullptr};
    // Set by each pushed event and cleared before each handler call. One handler call may
    // therefore drain several queued events.
    bool irq_pending = false;

    std::thread listener;
    std::thread writer;
    std::thread interrupt;
};

Controller& controller() {
    static Controller* c = new Controller(); // lives as long as the process: its threads may outlive main
    return *c;
}

// Frames one wire message: the type byte, the payload size as a 32-bit value at offset 1, then the
// payload at kHeaderSize. For example, a 2-byte payload yields kHeaderSize + 2 bytes.
std::vector<uint8_t> message(uint8_t type, const uint8_t* payload, size_t size) {
    std::vector<uint8_t> out(usbwire::kHeaderSize + size);
    out[0] = type;
    usbwire::put_u32(out.data() + 1, static_cast<uint32_t>(size));
    if(size) std::memcpy(out.data() + usbwire::kHeaderSize, payload, size);
    return out;
}

// Called with c.mu held.
void send_locked(Controller& c, std::vector<uint8_t> msg, int complete_ep = -1, uint32_t complete_length = 0) {
    // With no computer plugged in, nothing is queued, so no completion follows for an IN transfer
    // passed here.
    if(c.fd < 0) return;
    c.outgoing.push_back(Outgoing{std::move(msg), complete_ep, complete_length, c.generation});
    c.cv.notify_all();
}

// Every event wakes the interrupt thread through irq_pending, and it also wakes the reader once
// room returns.
void push_event_locked(Controller& c, const TaviHalUsbEvent& event) {
    c.events.push_back(event);
    c.irq_pending = true;
    c.cv.notify_all();
}

// Tells the computer whether the pull-up is on and the highest speed it may choose. It is sent on
// init, on each pull-up change and to each new connection.
void send_present_locked(Controller& c) {
    const uint8_t payload[2] = {static_cast<uint8_t>(c.pull_up), static_cast<uint8_t>(c.max_speed)};
    send_locked(c, message(usbwire::kPresent, payload, sizeof payload));
}

// Bit 7 of the address selects the IN table and the low four bits select the slot. For example,
// 0x81 maps to in_eps[1] and 0x02 to out_eps[2].
Endpoint& endpoint(Controller& c, uint8_t ep) {
    return (ep & 0x80) ? c.in_eps[ep & 0x0F] : c.out_eps[ep & 0x0F];
}

// Every transfer in flight is dropped; the stack learns of it from the reset or unplug event.
void reset_endpoints_locked(Controller& c) {
    for(size_t i = 0; i < kEndpoints; i++) {
        c.in_eps[i] = Endpoint{};
        c.out_eps[i] = Endpoint{};
    }
    // Endpoint 0 stays open in both directions after every reset, because tavi_hal_usb_ep_open
    // refuses it.
    c.in_eps[0].open = c.out_eps[0].open = true;
    c.control_active = false;
    c.control_in.clear();
    c.control_out.clear();
    // Bumping the generation makes the writer skip completions for IN messages that were queued
    // before this point.
    c.generation++;
}

void unplug_locked(Controller& c) {
    // An Unplugged event is sent only if a bus reset was reported on this connection. The reset of
    // endpoints happens in every case.
    if(c.attached) {
        TaviHalUsbEvent event{};
        event.type = TaviHalUsbEventUnplugged;
        push_event_locked(c, event);
    }
    c.attached = false;
    c.suspended = false;
    reset_endpoints_locked(c);
}

// busy is cleared before the event is queued, so the stack's handler can arm the endpoint again as
// soon as it sees the completion.
void complete_locked(Controller& c, uint8_t ep, uint32_t length, bool ok) {
    Endpoint& e = endpoint(c, ep);
    e.busy = false;
    e.buffer = nullptr;
    TaviHalUsbEvent event{};
    event.type = TaviHalUsbEventXferComplete;
    event.ep = ep;
    event.length = length;
    event.ok = ok;
    push_event_locked(c, event);
}

// A bulk or interrupt OUT endpoint armed with a transfer tells the computer it may send.
void announce_out_ready_locked(Controller& c, uint8_t ep) {
    Endpoint& e = endpoint(c, ep);
    // The announcement is held while the bus is suspended or unattached. kResume announces every
    // armed OUT endpoint again. The payload is the address byte followed by the armed length as 32
    // bits.
    if(!e.busy || c.suspended || !c.attached) return;
    uint8_t payload[5];
    payload[0] = ep;
    usbwire::put_u32(payload + 1, e.length);
    send_locked(c, message(usbwire::kOutReady, payload, sizeof payload));
}

// The buffer is copied into the message at once, but the transfer completes only when the writer
// thread has sent it, with the full armed length.
void send_in_locked(Controller& c, uint8_t ep) {
    Endpoint& e = endpoint(c, ep);
    std::vector<uint8_t> payload(1 + e.length);
    payload[0] = ep;
    if(e.length) std::memcpy(payload.data() + 1, e.buffer, e.length);
    send_locked(c, message(usbwire::kIn, payload.data(), payload.size()), ep, e.length);
}

// Runs on the listener thread once for each complete framed message. It handles the message under
// mu.
void handle_message(Controller& c, uint8_t type, const uint8_t* payload, size_t size) {
    std::unique_lock lock(c.mu);
    // For example, with 64 events queued the reader stops here until tavi_hal_usb_event_get pops
    // one and notifies. This stalls the socket instead of losing events.
    c.cv.wait(lock, [&c] { return c.stop || c.events.size() < kEventsMax; });
    if(c.stop) return;
    switch(type) {
    case usbwire::kAttach: {
        // An Attach is ignored while the device's pull-up is off or when it has no payload. The
        // reset also bumps the generation before the bus reset event is queued.
        if(!c.pull_up || size < 1) break;
        reset_endpoints_locked(c);
        c.attached = true;
        c.suspended = false;
        // For example, a computer asking for High while max_speed is Full gets Full. Any request
        // other than High also gets Full.
        c.speed = (payload[0] == TaviHalUsbSpeedHigh && c.max_speed == TaviHalUsbSpeedHigh) ? TaviHalUsbSpeedHigh
                                                                                             : TaviHalUsbSpeedFull;
        TaviHalUsbEvent event{};
        event.type = TaviHalUsbEventBusReset;
        event.speed = c.speed;
        push_event_locked(c, event);
        const uint8_t reply = static_cast<uint8_t>(c.speed);
        // The Attached reply tells the computer which speed was chosen.
        send_locked(c, message(usbwire::kAttached, &reply, 1));
        break;
    }
    case usbwire::kSetup: {
        // The payload is the 8 setup bytes followed by any host-to-device data for the transfer.
        // tavi_hal_usb_ep_xfer later hands that data out from control_out.
        if(!c.attached || size < 8) break;
        // A new SETUP ends whatever control transfer was in progress, as on the bus.
        c.control_active = true;
        std::memcpy(c.setup, payload, 8);
        c.control_out.assign(payload + 8, payload + size);
        c.control_out_taken = 0;
        c.control_in.clear();
        // A stall or an armed transfer left on endpoint 0 by the previous control transfer is
        // cleared.
        c.in_eps[0].stalled = c.out_eps[0].stalled = false;
        c.in_eps[0].busy = c.out_eps[0].busy = false;
        TaviHalUsbEvent event{};
        event.type = TaviHalUsbEventSetup;
        std::memcpy(event.setup, payload, 8);
        push_event_locked(c, event);
        break;
    }
    case usbwire::kOut: {
        if(size < 1) break;
        // Only the endpoint number is used. The direction bit of the address byte is ignored.
        const uint8_t ep = payload[0] & 0x0F;
        Endpoint& e = c.out_eps[ep];
        // An OUT message is delivered only to an open, armed, unstalled, nonzero endpoint while
        // attached and awake. Anything else is counted and discarded.
        if(ep == 0 || !c.attached || c.suspended || !e.open || !e.busy || e.stalled) {
            c.out_dropped++; // the computer sent without the device's OutReady
            break;
        }
        // Bytes beyond the armed length are discarded. For example, if 64 bytes are armed and 100
        // arrive, 64 are copied and the completion reports 64.
        const uint32_t length = static_cast<uint32_t>(std::min<size_t>(size - 1, e.length));
        if(length) std::memcpy(e.buffer, payload + 1, length);
        complete_locked(c, ep, length, true);
        break;
    }
    case usbwire::kSuspend: {
        // A second Suspend, or a Suspend before any bus reset, is ignored.
        if(!c.attached || c.suspended) break;
        c.suspended = true;
        TaviHalUsbEvent event{};
        event.type = TaviHalUsbEventSuspend;
        push_event_locked(c, event);
        break;
    }
    case usbwire::kResume: {
        if(!c.attached || !c.suspended) break;
        c.suspended = false;
        TaviHalUsbEvent event{};
        event.type = TaviHalUsbEventResume;
        push_event_locked(c, event);
        // Transfers held while the bus slept go now.
        for(uint8_t i = 1; i < kEndpoints; i++) {
            // Endpoint 0 is skipped. Each armed IN endpoint is sent and each armed OUT endpoint is
            // announced again.
            if(c.in_eps[i].busy) send_in_locked(c, static_cast<uint8_t>(0x80 | i));
            if(c.out_eps[i].busy) announce_out_ready_locked(c, i);
        }
        break;
    }
    case usbwire::kDetach:
        unplug_locked(c);
        break;
    default:
        break;
    }
}

// Reads one computer's messages until it goes or misbehaves.
void read_connection(Controller& c, int fd) {
    // pending holds bytes across reads until a whole frame is present. at marks the start of the
    // first frame not yet handled.
    std::vector<uint8_t> pending;
    std::vector<uint8_t> buffer(64 * 1024);
    while(true) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if(n < 0 && errno == EINTR) continue;
        // End of stream or a read error ends the connection, and the listener then unplugs.
        if(n <= 0) return;
        pending.insert(pending.end(), buffer.data(), buffer.data() + n);
        size_t at = 0;
        while(pending.size() - at >= usbwire::kHeaderSize) {
            const uint32_t length = usbwire::get_u32(pending.data() + at + 1);
            // A declared length above kPayloadMax closes the connection instead of waiting for
            // that many bytes.
            if(length > usbwire::kPayloadMax) return;
            // An incomplete frame stays in pending for the next read.
            if(pending.size() - at < usbwire::kHeaderSize + length) break;
            handle_message(c, pending[at], pending.data() + at + usbwire::kHeaderSize, length);
            at += usbwire::kHeaderSize + length;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
        std::lock_guard lock(c.mu);
        // Checked after each batch, because tavi_hal_usb_host_stop also shuts the socket down to
        // end the read.
        if(c.stop) return;
    }
}

void listener_thread(Controller& c) {
    while(true) {
        // Blocks until a computer connects. tavi_hal_usb_host_stop unblocks it by shutting down
        // listen_fd.
        const int fd = accept4(c.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        {
            std::lock_guard lock(c.mu);
            // A connection accepted while stopping is closed without being served.
            if(c.stop) {
                if(fd >= 0) close(fd);
                return;
            }
        }
        if(fd < 0) {
            // Any other accept error ends the listener thread for good.
            if(errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        {
            std::lock_guard lock(c.mu);
            c.fd = fd;
            reset_endpoints_locked(c);
            // Outgoing was emptied when the last connection ended, so Present is the first message
            // queued for the new computer.
            send_present_locked(c);
        }
        // Blocks until the computer leaves, sends a bad frame, or stop is requested.
        read_connection(c, fd);
        std::unique_lock lock(c.mu);
        unplug_locked(c);
        // Unsent messages for the old computer are dropped. The new generation from unplug_locked
        // already voids their completions.
        c.outgoing.clear();
        c.fd = -1;
        close(fd);
        c.cv.notify_all();
        if(c.stop) return;
    }
}

// Loops over partial sends. MSG_NOSIGNAL turns writing to a closed peer into an error instead of a
// SIGPIPE.
bool write_all(int fd, const std::vector<uint8_t>& data) {
    size_t at = 0;
    while(at < data.size()) {
        const ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if(n < 0 && errno == EINTR) continue;
        if(n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// Sends one item at a time with mu released. Code that queues messages therefore never waits on
// the socket.
void writer_thread(Controller& c) {
    std::unique_lock lock(c.mu);
    while(true) {
        c.cv.wait(lock, [&c] { return c.stop || !c.outgoing.empty(); });
        if(c.stop) return;
        Outgoing item = std::move(c.outgoing.front());
        c.outgoing.pop_front();
        const int fd = c.fd;
        lock.unlock();
        const bool sent = fd >= 0 && write_all(fd, item.message);
        lock.lock();
        // The connection is shut down only if it is still the current one. Otherwise a newer
        // computer would be cut off.
        if(!sent && fd >= 0 && c.fd == fd) shutdown(fd, SHUT_RDWR); // the reader sees the end and unplugs
        // The IN transfer completes only if the message was sent, no reset or reconnection
        // happened since it was queued, and the endpoint is still armed.
        if(sent && item.complete_ep >= 0 && item.generation == c.generation) {
            const uint8_t ep = static_cast<uint8_t>(item.complete_ep);
            if(endpoint(c, ep).busy) complete_locked(c, ep, item.complete_length, true);
        }
    }
}

void interrupt_thread(Controller& c) {
    std::unique_lock lock(c.mu);
    while(true) {
        // Events queued before tavi_hal_usb_set_irq are held until a handler exists.
        c.cv.wait(lock, [&c] { return c.stop || (c.irq_pending && c.irq.load() != nullptr); });
        if(c.stop) return;
        // The flag is cleared before the call, so events pushed while the handler runs cause
        // another call.
        c.irq_pending = false;
        TaviHalUsbIrqHandler handler = c.irq.load();
        void* context = c.irq_context.load();
        // The handler runs without mu because it calls tavi_hal_usb_event_get and the endpoint
        // functions, which take mu themselves.
        lock.unlock();
        if(auto enter = c.isr_enter.load()) enter();
        handler(context);
        if(auto leave = c.isr_leave.load()) leave();
        lock.lock();
    }
}

bool start_locked(Controller& c) {
    if(c.started) return true;
    sockaddr_un addr{};
    // The path must leave room for the terminating zero in sun_path. addr is zeroed, so the memcpy
    // below leaves the path terminated.
    if(c.socket_path.empty() || c.socket_path.size() >= sizeof addr.sun_path) return false;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(fd < 0) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, c.socket_path.c_str(), c.socket_path.size());
    // bind fails on a path that already exists, so any file left there is removed first.
    unlink(c.socket_path.c_str()); // a socket left by an earlier run of this state directory
    if(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return false;
    }
    c.listen_fd = fd;
    c.started = true;
    // Endpoints are reset before the threads start, so endpoint 0 is open from the first
    // connection.
    reset_endpoints_locked(c);
    c.listener = std::thread(listener_thread, std::ref(c));
    c.writer = std::thread(writer_thread, std::ref(c));
    c.interrupt = std::thread(interrupt_thread, std::ref(c));
    return true;
}

} // namespace

extern "C" {

// The path is read only by start_locked, so it must be set before tavi_hal_usb_init. A null path
// clears it.
void tavi_hal_usb_host_set_socket(const char* path) {
    Controller& c = controller();
    std::lock_guard lock(c.mu);
    c.socket_path = path ? path : "";
}

void tavi_hal_usb_host_set_isr_hooks(void (*enter)(void), void (*leave)(void)) {
    Controller& c = controller();
    c.isr_enter = enter;
    c.isr_leave = leave;
}

// Shutting down the sockets ends the blocked read and accept. The joins happen outside mu because
// each thread needs mu to see stop. Afterwards the state is reset so that tavi_hal_usb_init can
// start the controller again, though out_dropped keeps its count.
void tavi_hal_usb_host_stop(void) {
    Controller& c = controller();
    {
        std::lock_guard lock(c.mu);
        if(!c.started) return;
        c.stop = true;
        if(c.fd >= 0) shutdown(c.fd, SHUT_RDWR);
        shutdown(c.listen_fd, SHUT_RDWR);
        c.cv.notify_all();
    }
    c.listener.join();
    c.writer.join();
    c.interrupt.join();
    std::lock_guard lock(c.mu);
    close(c.listen_fd);
    unlink(c.socket_path.c_str());
    c.listen_fd = -1;
    c.started = false;
    c.stop = false;
    c.pull_up = false;
    c.events.clear();
    c.outgoing.clear();
    c.irq_pending = false;
}

uint32_t tavi_hal_usb_host_out_dropped(void) {
    Controller& c = controller();
    std::lock_guard lock(c.mu);
    return c.out_dropped;
}

// A handler set here also receives events that were queued before it existed.
void tavi_hal_usb_set_irq(TaviHalUsbIrqHandler handler, void* context) {
    Controller& c = controller();
    std::lock_guard lock(c.mu);
    c.irq_context = context;
    c.irq = handler;
    c.cv.notify_all();
}

// max_speed is recorded even when no socket can be opened. The Present sent here reaches only a
// computer already connected. A later connection gets its own Present from the listener.
void tavi_hal_usb_init(TaviHalUsbSpeed max_speed) {
    Controller& c = controller();
    std::lock_guard lock(c.mu);
    c.max_speed = max_speed;
    if(!start_locked(c)) return; // no socket: a board without a cable
    c.pull_up = true;
    send_present_locked(c);
}

// Repeating the current state does nothing. Turning off unplugs before telling the computer.
// Turning on only announces the pull-up, and the computer must send Attach again.
void tavi_hal_usb_connect(bool connected) {
    Controller& c = controller();
    std::lock_guard lock(c.mu);
    if(c.pull_up == connected) return;
    c.pull_up = connected;
    if(!connected) unplug_locked(c);
    send_present_locked(c);
}

bool tavi_hal_usb_event_get(TaviHalUsbEvent* event) {
    Controller& c = controller();
    std::lock_guard lock(c.mu);
    if(c.events.empty()) return false;
    *event = c.events.front();
    c.events.pop_front();
    // Wakes a reader that is waiting for room in the event queue.
    c.cv.notify_all();
    return true;
}

void tavi_hal_usb_set_address(uint8_t address) {
    (void)address; // one device on this bus: nothing routes by address
}

// Endpoint 0 is refused because resets keep it open. Reopening an armed endpoint forgets its
// transfer without a completion event.
bool tavi_hal_usb_ep_open(uint8_t ep, TaviHalUsbEpType type, uint16_t max_packet_size) {
    Controller& c = controller();
    std::lock_guard lock(c.mu);
    if((ep & 0x0F) == 0) return false;
    Endpoint& e = endpoint(c, ep);
    e = Endpoint{};
    e.open = true;
    e.type = type;
    e.max_packet = max_packet_size;
    return true;
}

void tavi_hal_usb_ep_close(uint8_t ep) {
    Controller& c = controller();
    std::lock_guard lock(c.mu);
    if((ep & 0x0F) == 0) return;
    // Closing forgets any armed transfer without a completion event. The writer also skips
    // completing an IN already queued, because busy is now false.
    endpoint(c, ep) = Endpoint{};
}

// Fails when unattached, when length is nonzero with a null buffer, or when the endpoint is closed
// or already armed. For OUT, the buffer must stay valid until the completion event.
bool tavi_hal_usb_ep_xfer(uint8_t ep, uint8_t* buffer, uint32_t length) {
    Controller& c = controller();
    std::lock_guard lock(c.mu);
    if(!c.attached || (length && !buffer)) return false;
    Endpoint& e = endpoint(c, ep);
    if(!e.open || e.busy) return false;
    // Endpoint 0 never waits on the computer: every accepted transfer completes at once.
    if((ep & 0x0F) == 0) {
        if(!c.control_active) return false;
        const bool device_to_host = (c.setup[0] & 0x80) != 0;
        const bool in = (ep & 0x80) != 0;
        // For example, after a SETUP whose first byte is 0x80, arming 0x80 with 18 bytes adds them
        // to control_in as a data stage. Arming 0x00 with zero bytes is the status stage and sends
        // those 18 bytes.
        if(in == device_to_host && length > 0) {
            // Data stage.
            if(in) {
                c.control_in.insert(c.control_in.end(), buffer, buffer + length);
                complete_locked(c, ep, length, true);
            } else {
                // Host-to-device data is handed out in order and may complete short. For example,
                // with 10 bytes received, two 8-byte requests complete with 8 and then 2.
                const size_t left = c.control_out.size() - c.control_out_taken;
                const uint32_t n = static_cast<uint32_t>(std::min<size_t>(left, length));
                if(n) std::memcpy(buffer, c.control_out.data() + c.control_out_taken, n);
                c.control_out_taken += n;
                complete_locked(c, ep, n, true);
            }
        } else {
            // Status stage: the computer learns the outcome and the data.
            std::vector<uint8_t> payload(1 + c.control_in.size());
            // A Control message carries a status byte and then the data the stack gathered for the
            // reply.
            payload[0] = usbwire::kControlDone;
            if(!c.control_in.empty()) std::memcpy(payload.data() + 1, c.control_in.data(), c.control_in.size());
            send_locked(c, message(usbwire::kControl, payload.data(), payload.size()));
            // Further endpoint 0 transfers fail until the next SETUP.
            c.control_active = false;
            complete_locked(c, ep, 0, true);
        }
        return true;
    }
    e.busy = true;
    e.buffer = buffer;
    e.length = length;
    if(ep & 0x80) {
        // While suspended, an armed IN waits for kResume to send it.
        if(!c.suspended) send_in_locked(c, ep);
    } else {
        announce_out_ready_locked(c, ep);
    }
    return true;
}

void tavi_hal_usb_ep_stall(uint8_t ep) {
    Controller& c = controller();
    std::lock_guard lock(c.mu);
    // On endpoint 0 a stall ends the control transfer and sends the computer a stall status in
    // place of data.
    if((ep & 0x0F) == 0) {
        if(!c.control_active) return;
        c.control_active = false;
        const uint8_t payload[1] = {usbwire::kControlStall};
        send_locked(c, message(usbwire::kControl, payload, 1));
        return;
    }
    // For other endpoints this only sets the flag, which in the shown code blocks OUT delivery
    // alone.
    endpoint(c, ep).stalled = true;
}

void tavi_hal_usb_ep_clear_stall(uint8_t ep) {
    Controller& c = controller();
    std::lock_guard lock(c.mu);
    // Any endpoint is accepted here, including 0. Only the flag changes.
    endpoint(c, ep).stalled = false;
}

} // extern "C"
