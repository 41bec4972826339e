// The device core: reads the controller's events on the device task, answers the standard requests from the
// system's descriptors, passes class requests to the network function and vendor requests to the system, and
// keeps the configuration and suspend state that other threads look at.
#include "usb_device_i.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "tavi/core/core.h"

namespace {

// bRequest codes of the USB standard device requests; codes this core does not handle lead to a
// stall.
constexpr uint8_t kReqGetStatus = 0;
constexpr uint8_t kReqClearFeature = 1;
constexpr uint8_t kReqSetFeature = 3;
constexpr uint8_t kReqSetAddress = 5;
constexpr uint8_t kReqGetDescriptor = 6;
constexpr uint8_t kReqGetConfiguration = 8;
constexpr uint8_t kReqSetConfiguration = 9;
constexpr uint8_t kReqGetInterface = 10;
constexpr uint8_t kReqSetInterface = 11;
constexpr uint16_t kFeatureEndpointHalt = 0;

// The phase of the control transfer in progress, which tells control_complete which endpoint-0
// completion to expect next and what to start after it.
enum class Stage { Idle, DataIn, DataOut, StatusIn, StatusOut };

// The single device instance. The atomic fields are read from other threads through
// usb_device_mounted, usb_device_suspended and usb_device_speed; everything else is touched only
// on the device task.
struct Device {
    const UsbDeviceCallbacks* callbacks = nullptr;
    void* context = nullptr;
    TaviSemaphore* wake = nullptr;
    std::atomic<bool> mounted{false};
    std::atomic<bool> suspended{false};
    std::atomic<TaviHalUsbSpeed> speed{TaviHalUsbSpeedFull};
    uint8_t configuration = 0;
    // Held until the status stage of SET_ADDRESS completes, because that status must still be
    // answered at the old address.
    uint8_t pending_address = 0;

    Stage stage = Stage::Idle;
    UsbSetup setup{};
    // A host-to-device class request with a wLength above these 64 bytes is stalled.
    uint8_t out_data[64];  // host-to-device data of a class request
    // Replies are sent asynchronously, so the bytes must outlive the handler; this buffer stays
    // valid until the next request reuses it.
    uint8_t small_reply[2];
};

Device g_device;

uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Used for bus reset, unplug, deinit and any change of configuration. It also resets the network
// function, which closes its endpoints and drops queued frames.
void deconfigure() {
    g_device.configuration = 0;
    g_device.mounted = false;
    usb_ncm_reset();
}

// Moving back to Idle makes control_complete ignore late completions of the abandoned transfer.
void control_stall() {
    g_device.stage = Stage::Idle;
    tavi_hal_usb_ep_stall(0x00);
}

// Device-to-host reply, cut to what the computer asked for.
void control_reply(const uint8_t* data, uint16_t length) {
    // Example: GET_DESCRIPTOR for a 32-byte configuration with wLength 9 sends 9 bytes. A reply
    // cut to zero goes straight to the status-out stage. data must stay valid until the IN
    // transfer completes.
    if(length > g_device.setup.wLength) length = g_device.setup.wLength;
    if(length == 0) {
        g_device.stage = Stage::StatusOut;
        tavi_hal_usb_ep_xfer(0x00, nullptr, 0);
        return;
    }
    g_device.stage = Stage::DataIn;
    // The controller does not write to an IN buffer; the descriptors stay const everywhere else.
    tavi_hal_usb_ep_xfer(0x80, const_cast<uint8_t*>(data), length);
}

// Zero-length IN status packet that ends a no-data or host-to-device request.
void control_status_in() {
    g_device.stage = Stage::StatusIn;
    tavi_hal_usb_ep_xfer(0x80, nullptr, 0);
}

// wValue carries the descriptor type in its high byte and the index in its low byte. Length comes
// from bLength (byte 0) for single descriptors and from the 16-bit total length at bytes 2–3 for
// configuration and BOS sets. A missing callback or a null return gives null, and the caller then
// stalls.
const uint8_t* descriptor(const UsbSetup& setup, uint16_t* length) {
    const UsbDeviceCallbacks* cb = g_device.callbacks;
    const uint8_t type = static_cast<uint8_t>(setup.wValue >> 8);
    const uint8_t index = static_cast<uint8_t>(setup.wValue);
    const uint8_t* d = nullptr;
    switch(type) {
    case USB_DESC_DEVICE:
        d = cb->device ? cb->device(g_device.context) : nullptr;
        if(d) *length = d[0];
        return d;
    case USB_DESC_CONFIGURATION:
    case USB_DESC_OTHER_SPEED_CONFIG:
        if(type == USB_DESC_CONFIGURATION) {
            d = cb->configuration ? cb->configuration(index, g_device.speed, g_device.context) : nullptr;
        } else {
            d = cb->other_speed_configuration ? cb->other_speed_configuration(index, g_device.speed, g_device.context)
                                              : nullptr;
        }
        if(d) *length = get16(d + 2);
        return d;
    case USB_DESC_STRING:
        d = cb->string ? cb->string(index, setup.wIndex, g_device.context) : nullptr;
        if(d) *length = d[0];
        return d;
    case USB_DESC_DEVICE_QUALIFIER:
        d = cb->qualifier ? cb->qualifier(g_device.context) : nullptr;
        if(d) *length = d[0];
        return d;
    case USB_DESC_BOS:
        d = cb->bos ? cb->bos(g_device.context) : nullptr;
        if(d) *length = get16(d + 2);
        return d;
    default:
        return nullptr;
    }
}

// Repeating the current value is accepted without a reset. Any other value first tears everything
// down, so a refused new value leaves the device unconfigured. The callback index is zero-based:
// SET_CONFIGURATION 1 looks up index 0, and byte 5 (bConfigurationValue) must then be 1.
bool set_configuration(uint8_t value) {
    if(value == g_device.configuration) return true;
    deconfigure();
    if(value == 0) return true;
    const uint8_t* config = g_device.callbacks->configuration
                                ? g_device.callbacks->configuration(value - 1, g_device.speed, g_device.context)
                                : nullptr;
    if(!config || config[5] != value) return false;
    if(!usb_ncm_open(config, get16(config + 2), g_device.speed)) return false;
    g_device.configuration = value;
    g_device.mounted = true;
    usb_device_debugf("USBD configured %u\r\n", value);
    return true;
}

// Returns false for anything it does not answer; handle_setup turns false into a stall.
bool standard_request(const UsbSetup& s) {
    const uint8_t recipient = s.bmRequestType & USB_REQ_RECIPIENT_MASK;
    if(recipient == USB_REQ_RECIPIENT_DEVICE) {
        switch(s.bRequest) {
        case kReqGetDescriptor: {
            uint16_t length = 0;
            const uint8_t* d = descriptor(s, &length);
            if(!d) return false;
            control_reply(d, length);
            return true;
        }
        case kReqSetAddress:
            // Only the 7 address bits are kept. The address is applied in control_complete after
            // the status stage.
            g_device.pending_address = static_cast<uint8_t>(s.wValue & 0x7F);
            control_status_in();
            return true;
        case kReqGetConfiguration:
            g_device.small_reply[0] = g_device.configuration;
            control_reply(g_device.small_reply, 1);
            return true;
        case kReqSetConfiguration:
            if(!set_configuration(static_cast<uint8_t>(s.wValue))) return false;
            control_status_in();
            return true;
        case kReqGetStatus:
            g_device.small_reply[0] = 0; // bus powered, no remote wake-up
            g_device.small_reply[1] = 0;
            control_reply(g_device.small_reply, 2);
            return true;
        case kReqSetFeature:
        case kReqClearFeature:
            control_status_in(); // remote wake-up is not offered; the request is harmless
            return true;
        default:
            return false;
        }
    }
    if(recipient == USB_REQ_RECIPIENT_INTERFACE) {
        const uint8_t interface = static_cast<uint8_t>(s.wIndex);
        // Interface requests are answered only while configured and only for interfaces the
        // network function found in the configuration.
        if(g_device.configuration == 0 || !usb_ncm_owns_interface(interface)) return false;
        switch(s.bRequest) {
        case kReqSetInterface:
            if(!usb_ncm_set_interface(interface, static_cast<uint8_t>(s.wValue))) return false;
            control_status_in();
            return true;
        case kReqGetInterface:
            if(!usb_ncm_get_interface(interface, &g_device.small_reply[0])) return false;
            control_reply(g_device.small_reply, 1);
            return true;
        case kReqGetStatus:
            g_device.small_reply[0] = g_device.small_reply[1] = 0;
            control_reply(g_device.small_reply, 2);
            return true;
        default:
            return false;
        }
    }
    // Halt is set or cleared on whichever endpoint wIndex names; GET_STATUS always reports not
    // halted.
    if(recipient == USB_REQ_RECIPIENT_ENDPOINT) {
        const uint8_t ep = static_cast<uint8_t>(s.wIndex);
        switch(s.bRequest) {
        case kReqClearFeature:
            if(s.wValue != kFeatureEndpointHalt) return false;
            tavi_hal_usb_ep_clear_stall(ep);
            control_status_in();
            return true;
        case kReqSetFeature:
            if(s.wValue != kFeatureEndpointHalt) return false;
            tavi_hal_usb_ep_stall(ep);
            control_status_in();
            return true;
        case kReqGetStatus:
            g_device.small_reply[0] = g_device.small_reply[1] = 0;
            control_reply(g_device.small_reply, 2);
            return true;
        default:
            return false;
        }
    }
    return false;
}

// A new SETUP abandons any stage still in progress by resetting it to Idle before dispatch.
void handle_setup(const uint8_t raw[8]) {
    UsbSetup& s = g_device.setup;
    s.bmRequestType = raw[0];
    s.bRequest = raw[1];
    s.wValue = get16(raw + 2);
    s.wIndex = get16(raw + 4);
    s.wLength = get16(raw + 6);
    g_device.stage = Stage::Idle;
    bool ok = false;
    switch(s.bmRequestType & USB_REQ_TYPE_MASK) {
    case USB_REQ_TYPE_STANDARD:
        ok = standard_request(s);
        break;
    case USB_REQ_TYPE_CLASS:
        // Class requests reach the network function only when sent to one of its interfaces while
        // a configuration is set.
        if((s.bmRequestType & USB_REQ_RECIPIENT_MASK) == USB_REQ_RECIPIENT_INTERFACE && g_device.configuration != 0 &&
            usb_ncm_owns_interface(static_cast<uint8_t>(s.wIndex))) {
            if(s.bmRequestType & USB_REQ_TYPE_DIR_IN) {
                const uint8_t* reply = nullptr;
                uint16_t length = 0;
                ok = usb_ncm_control(&s, nullptr, &reply, &length);
                if(ok) control_reply(reply, length);
            } else if(s.wLength == 0) {
                ok = usb_ncm_control(&s, nullptr, nullptr, nullptr);
                if(ok) control_status_in();
            } else if(s.wLength <= sizeof g_device.out_data) {
                ok = true;
                g_device.stage = Stage::DataOut;
                tavi_hal_usb_ep_xfer(0x00, g_device.out_data, s.wLength);
            }
        }
        break;
    case USB_REQ_TYPE_VENDOR:
        // Only device-to-host vendor requests are passed on; host-to-device ones are stalled.
        if((s.bmRequestType & USB_REQ_TYPE_DIR_IN) && g_device.callbacks->vendor_request) {
            const uint8_t* reply = nullptr;
            uint16_t length = 0;
            ok = g_device.callbacks->vendor_request(&s, &reply, &length, g_device.context);
            if(ok) control_reply(reply, length);
        }
        break;
    default:
        break;
    }
    if(!ok) {
        usb_device_debugf("USBD stall request %02X %02X %04X %04X\r\n", s.bmRequestType, s.bRequest, s.wValue, s.wIndex);
        control_stall();
    }
}

// Completions on the wrong endpoint for the current stage, or in Idle, are ignored, so a stale
// completion after a stall or a new SETUP changes nothing.
void control_complete(uint8_t ep, uint32_t length) {
    switch(g_device.stage) {
    case Stage::DataIn:
        if(ep != 0x80) return;
        g_device.stage = Stage::StatusOut;
        tavi_hal_usb_ep_xfer(0x00, nullptr, 0);
        break;
    case Stage::DataOut: {
        if(ep != 0x00) return;
        // A short data stage (length below wLength) is refused before the network function ever
        // sees the data.
        const bool ok = length == g_device.setup.wLength &&
                        usb_ncm_control(&g_device.setup, g_device.out_data, nullptr, nullptr);
        if(ok) {
            control_status_in();
        } else {
            control_stall();
        }
        break;
    }
    case Stage::StatusIn:
        if(ep != 0x80) return;
        g_device.stage = Stage::Idle;
        // Zero means no address is pending, since SET_ADDRESS stores its value here and it is
        // cleared once used.
        if(g_device.pending_address) {
            tavi_hal_usb_set_address(g_device.pending_address);
            g_device.pending_address = 0;
        }
        break;
    case Stage::StatusOut:
        if(ep != 0x00) return;
        g_device.stage = Stage::Idle;
        break;
    case Stage::Idle:
        break;
    }
}

// The speed recorded at bus reset is the one used to look up descriptors and to open the network
// function.
void handle_event(const TaviHalUsbEvent& event) {
    switch(event.type) {
    case TaviHalUsbEventBusReset:
        usb_device_debugf("USBD bus reset, %s speed\r\n", event.speed == TaviHalUsbSpeedHigh ? "high" : "full");
        deconfigure();
        g_device.speed = event.speed;
        g_device.suspended = false;
        g_device.stage = Stage::Idle;
        g_device.pending_address = 0;
        break;
    case TaviHalUsbEventSetup:
        handle_setup(event.setup);
        break;
    case TaviHalUsbEventXferComplete:
        // Endpoint number 0 in the low nibble covers both control directions, 0x00 and 0x80; every
        // other endpoint belongs to the network function.
        if((event.ep & 0x0F) == 0) {
            control_complete(event.ep, event.length);
        } else {
            usb_ncm_xfer_complete(event.ep, event.length, event.ok);
        }
        break;
    case TaviHalUsbEventSuspend:
        usb_device_debugf("USBD suspend\r\n");
        g_device.suspended = true;
        break;
    case TaviHalUsbEventResume:
        usb_device_debugf("USBD resume\r\n");
        g_device.suspended = false;
        break;
    case TaviHalUsbEventUnplugged:
        usb_device_debugf("USBD unplugged\r\n");
        deconfigure();
        g_device.suspended = false;
        g_device.stage = Stage::Idle;
        break;
    }
}

} // namespace

// Releasing the semaphore makes the task's acquire return early. Before init and after deinit the
// pointer is null and nothing happens.
void usb_device_wake(void) {
    if(g_device.wake) tavi_semaphore_release(g_device.wake);
}

// Formatted into 128 bytes, so longer lines are truncated; nothing is formatted when there is no
// debug callback.
void usb_device_debugf(const char* format, ...) {
    if(!g_device.callbacks || !g_device.callbacks->debug) return;
    char line[128];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    g_device.callbacks->debug(line, g_device.context);
}

extern "C" {

// The network function is initialised before the interrupt handler is installed and the controller
// started, so its buffers exist before any event can arrive. A second init without deinit fails
// the check.
void usb_device_init(const UsbDeviceCallbacks* callbacks, const UsbNcmCallbacks* ncm, void* context,
    TaviHalUsbSpeed max_speed) {
    tavi_check(callbacks && ncm);
    tavi_check(g_device.callbacks == nullptr);
    g_device.callbacks = callbacks;
    g_device.context = context;
    g_device.wake = tavi_semaphore_alloc(1, 0);
    g_device.speed = TaviHalUsbSpeedFull;
    usb_ncm_init(ncm, context);
    tavi_hal_usb_set_irq(usb_device_irq_handler, nullptr);
    tavi_hal_usb_init(max_speed);
}

void usb_device_irq_handler(void* context) {
    (void)context;
    usb_device_wake();
}

// After waking or timing out, every queued event is handled, and then the network function
// delivers any frames the system has renewed meanwhile.
void usb_device_task(uint32_t timeout_ms) {
    tavi_semaphore_acquire(g_device.wake, timeout_ms);
    TaviHalUsbEvent event;
    while(tavi_hal_usb_event_get(&event)) handle_event(event);
    usb_ncm_service();
}

// The device is disconnected and the interrupt removed before the queue is drained, so the
// discarded events are not followed by new ones. Nothing happens if the stack was never started.
void usb_device_deinit(void) {
    if(!g_device.callbacks) return;
    tavi_hal_usb_connect(false);
    tavi_hal_usb_set_irq(nullptr, nullptr);
    TaviHalUsbEvent event;
    while(tavi_hal_usb_event_get(&event)) {
    }
    deconfigure();
    usb_ncm_deinit();
    tavi_semaphore_free(g_device.wake);
    g_device.wake = nullptr;
    g_device.callbacks = nullptr;
    g_device.context = nullptr;
    g_device.stage = Stage::Idle;
    g_device.suspended = false;
}

// Set only after the network function opened for the chosen configuration.
bool usb_device_mounted(void) {
    return g_device.mounted.load();
}

bool usb_device_suspended(void) {
    return g_device.suspended.load();
}

TaviHalUsbSpeed usb_device_speed(void) {
    return g_device.speed.load();
}

} // extern "C"
