// zuvo-device: the firmware as a Linux process.
#include "tavi/tavi.h"
#include "tavi/port/tavi_hal.h"
#include "tavi/port/tavi_kernel_port.h"
#include "tavi_hal_host.h"
#include "tavi_hal_serial_host.h"
#include "tavi_hal_usb_host.h"
#include "viewer.h"

#include <signal.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void usage(FILE* out) {
    std::fprintf(out,
        "usage: zuvo-device [options]\n"
        "  --state DIR            directory of the device's state (non-volatile memory, SD card,\n"
        "                         settings); default ./run-state\n"
        "  --debug                set the non-volatile debug flag (debug log level, debug commands)\n"
        "  --no-debug             clear the non-volatile debug flag\n"
        "  --heap-size BYTES      size of the firmware heap (default 8388608)\n"
        "  --halt-on-crash        keep the process after a crash report (to attach a debugger)\n"
        "  --viewer               serve the viewer (both displays live, the controls, snapshots)\n"
        "  --viewer-port N        its port on 127.0.0.1 (default 8777, 0 for any free port)\n"
        "  --coproc-socket PATH   the simulator's socket, the co-processor's serial line\n"
        "                         (default <state>/coproc.sock)\n"
        "  --coproc-control PATH  the simulator's control socket, where the viewer's controls go\n"
        "                         (default <coproc socket>.ctl)\n"
        "  --usb-socket PATH      the USB port: the socket where the computer program plugs in\n"
        "                         (default <state>/usb.sock)\n"
        "  --help                 show this text\n"
        "exit codes: 0 power-off or SIGINT/SIGTERM, %d reset requested (scripts/run restarts),\n"
        "            %d crash, 2 bad options\n",
        TAVI_HOST_EXIT_RESET, TAVI_HOST_EXIT_CRASH);
}

// SIGINT and SIGTERM end the device as a power-off does.
void* signal_thread(void* argument) {
    // Waits for the first of the blocked signals, announces it on the console and powers off,
    // which ends the process with exit code 0. The thread never returns.
    auto* set = static_cast<sigset_t*>(argument);
    int signal_number = 0;
    sigwait(set, &signal_number);
    const char message[] = "\r\nPowering off (signal)\r\n";
    tavi_hal_console_tx(reinterpret_cast<const uint8_t*>(message), sizeof(message) - 1);
    tavi_hal_power_off();
}

// The serial port's callbacks run as the USART's interrupt.
void usart1_isr_enter() {
    // Runs through IsrScope around each serial callback, so while the callback runs the interrupt
    // name reported by the kernel port is USART1.
    kport_isr_enter("USART1");
}

void usart1_isr_exit() {
    kport_isr_exit();
}

void usb_isr_enter() {
    // Likewise for the USB callbacks, under the name OTG_HS.
    kport_isr_enter("OTG_HS");
}

void usb_isr_exit() {
    kport_isr_exit();
}

} // namespace

int main(int argc, char** argv) {
    std::string state_dir = "run-state";
    // Three states: -1 leaves the stored debug flag as it is, 1 sets it and 0 clears it. Only the
    // last of --debug and --no-debug on the command line counts.
    int debug = -1;
    bool viewer = false;
    unsigned long viewer_port = 8777;
    std::string coproc_control;
    std::string coproc_socket;
    std::string usb_socket;
    // Options that take a value match only when one follows. A trailing "--state" with nothing
    // after it falls through to the unknown-option branch and exits with 2.
    for(int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if(arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else if(arg == "--state" && i + 1 < argc) {
            state_dir = argv[++i];
        } else if(arg == "--debug") {
            debug = 1;
        } else if(arg == "--no-debug") {
            debug = 0;
        } else if(arg == "--heap-size" && i + 1 < argc) {
            // Base 0 lets strtoul take decimal, 0x hex or leading-0 octal. Text that doesn't parse
            // gives 0, and there is no range check here.
            tavi_hal_host_set_heap_size(std::strtoul(argv[++i], nullptr, 0));
        } else if(arg == "--viewer") {
            viewer = true;
        } else if(arg == "--viewer-port" && i + 1 < argc) {
            // Only base 10 is accepted, and text that isn't a number becomes 0, which asks for any
            // free port. Values above 65535 are refused so the cast to uint16_t below cannot wrap.
            viewer_port = std::strtoul(argv[++i], nullptr, 10);
            if(viewer_port > 65535) {
                std::fprintf(stderr, "zuvo-device: bad viewer port\n");
                return 2;
            }
        } else if(arg == "--coproc-socket" && i + 1 < argc) {
            coproc_socket = argv[++i];
        } else if(arg == "--coproc-control" && i + 1 < argc) {
            coproc_control = argv[++i];
        } else if(arg == "--usb-socket" && i + 1 < argc) {
            usb_socket = argv[++i];
        } else if(arg == "--halt-on-crash") {
            tavi_hal_host_set_halt_on_crash(true);
        } else {
            std::fprintf(stderr, "zuvo-device: unknown option %s\n", arg.c_str());
            usage(stderr);
            return 2;
        }
    }
    // Unbuffered, so printed text appears at once and in order with the console, which writes
    // straight to the descriptor.
    setvbuf(stdout, nullptr, _IONBF, 0);
    // This must come before the flag calls below. Setting the directory drops any loaded
    // non-volatile record, and the flags are read from and written to a file inside it.
    tavi_hal_host_set_state_dir(state_dir.c_str());
    if(debug == 1) tavi_hal_nvm_set_flag(TaviHalNvmFlagDebug);
    if(debug == 0) tavi_hal_nvm_reset_flag(TaviHalNvmFlagDebug);
    // Default paths derive from the state directory, e.g. "run-state/coproc.sock".
    if(coproc_socket.empty()) coproc_socket = state_dir + "/coproc.sock";
    tavi_hal_serial_host_set_socket(TaviHalSerialIdUsart1, coproc_socket.c_str());
    tavi_hal_serial_host_set_isr_hooks(usart1_isr_enter, usart1_isr_exit);
    if(usb_socket.empty()) usb_socket = state_dir + "/usb.sock";
    tavi_hal_usb_host_set_socket(usb_socket.c_str());
    tavi_hal_usb_host_set_isr_hooks(usb_isr_enter, usb_isr_exit);
    tavi_hal_usb_host_set_identity_file((state_dir + "/usb-uid.txt").c_str());

    // Static so the set stays valid for the signal thread, which reads it through the pointer
    // given at creation.
    static sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocked before any other thread starts, so threads created later inherit the mask and the
    // two signals stay pending for sigwait instead of interrupting some thread.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A write to a socket whose peer has gone then fails with an error instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);
    pthread_t thread;
    pthread_create(&thread, nullptr, signal_thread, &set);

    if(viewer) {
        // With the default socket, e.g. "run-state/coproc.sock", the control socket is
        // "run-state/coproc.sock.ctl".
        if(coproc_control.empty()) coproc_control = coproc_socket + ".ctl";
        uint16_t port = viewer_start((uint16_t)viewer_port, coproc_control.c_str());
        if(port == 0) {
            // Another device (or program) has the port: run without a viewer.
            std::fprintf(stderr, "Panel: port %lu is in use, no viewer (--viewer-port N or 0 for any)\n", viewer_port);
        } else {
            std::fprintf(stderr, "Panel: http://127.0.0.1:%u\n", port);
        }
    }

    // The result becomes the exit code. Reset, power-off and crash leave earlier through the
    // hardware layer's process exits with their own codes.
    return tavi_main();
}
