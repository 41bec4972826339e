// The host hardware layer: non-volatile flags and the clock offset in files of
// the state directory, the heap region, the console on a file descriptor, and
// reset and power-off as process exits.
#include "tavi/port/tavi_hal.h"
#include "tavi/port/tavi_kernel_port.h"
#include "tavi_hal_host.h"
#include "tavi/core/check.h"
#include "tavi/core/log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::string g_state_dir;
// 8 MiB by default. A new size only has effect before the region is first taken.
size_t g_heap_size = 8u * 1024u * 1024u;
// Atomic because the console is written from any thread, while the descriptor can be changed. It
// starts at standard output.
std::atomic<int> g_console_fd{1};
bool g_halt_on_crash = false;
TaviHalHostExitHook g_exit_hook = nullptr;
// Guards g_state_dir, g_nvm and g_nvm_loaded. The non-volatile and clock accessors take it before
// touching the record.
std::mutex g_nvm_mutex;

// Size of the bump pool behind tavi_hal_memory_alloc. Blocks taken from it are never given back.
constexpr size_t kPoolSize = 256 * 1024;

struct Nvm {
    int boot_mode = 0;
    uint32_t flags = 0;
    int64_t rtc_offset_ms = 0;
};

Nvm g_nvm;
bool g_nvm_loaded = false;

std::string nvm_path() {
    return g_state_dir.empty() ? std::string() : g_state_dir + "/nvm.txt";
}

// Loads once per state directory, with g_nvm_mutex held. A missing directory or file leaves the
// all-zero defaults. Lines are "key value" pairs: unknown keys are skipped, and reading stops at
// the first pair that doesn't parse.
void nvm_load() {
    if(g_nvm_loaded) return;
    g_nvm_loaded = true;
    std::string path = nvm_path();
    if(path.empty()) return;
    FILE* file = std::fopen(path.c_str(), "r");
    if(!file) return;
    // %63s keeps the key within this 64-byte buffer, including its terminator.
    char key[64];
    long long value;
    while(std::fscanf(file, "%63s %lld", key, &value) == 2) {
        if(!std::strcmp(key, "boot_mode")) g_nvm.boot_mode = (int)value;
        else if(!std::strcmp(key, "flags")) g_nvm.flags = (uint32_t)value;
        else if(!std::strcmp(key, "rtc_offset_ms")) g_nvm.rtc_offset_ms = value;
    }
    std::fclose(file);
}

// Written to a temporary file and renamed over the old one, so a crash never
// leaves a half-written state.
void nvm_store() {
    std::string path = nvm_path();
    if(path.empty()) return;
    std::string temp = path + ".tmp";
    FILE* file = std::fopen(temp.c_str(), "w");
    if(!file) return;
    // E.g. "boot_mode 0\nflags 1\nrtc_offset_ms -3600000\n", the same format nvm_load reads back.
    std::fprintf(file, "boot_mode %d\nflags %u\nrtc_offset_ms %lld\n", g_nvm.boot_mode, g_nvm.flags,
        (long long)g_nvm.rtc_offset_ms);
    std::fflush(file);
    // Flushed and synced before the rename, so the new content is on disk before it replaces the
    // old file.
    fsync(fileno(file));
    std::fclose(file);
    std::rename(temp.c_str(), path.c_str());
}

int64_t host_time_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch())
        .count();
}

uint8_t* g_heap = nullptr;
uint8_t g_pool[kPoolSize] __attribute__((aligned(16)));
size_t g_pool_used = 0;

// The hook runs first. Standard output is flushed by hand because _exit skips stdio flushing and
// atexit handlers.
[[noreturn]] void host_exit(int code) {
    if(g_exit_hook) g_exit_hook(code);
    std::fflush(stdout);
    _exit(code);
}

} // namespace

extern "C" {

void tavi_hal_host_set_state_dir(const char* path) {
    std::lock_guard<std::mutex> guard(g_nvm_mutex);
    // Clearing the loaded flag and the record makes the next access read the new directory's file
    // instead of keeping the old values. A failed mkdir, such as for an existing directory, is
    // ignored.
    g_state_dir = path ? path : "";
    if(!g_state_dir.empty()) mkdir(g_state_dir.c_str(), 0755);
    g_nvm_loaded = false;
    g_nvm = Nvm{};
}

const char* tavi_hal_host_get_state_dir(void) {
    return g_state_dir.c_str();
}

void tavi_hal_host_set_heap_size(size_t size) {
    g_heap_size = size;
}

void tavi_hal_console_set_fd(int fd) {
    g_console_fd = fd;
}

void tavi_hal_host_set_halt_on_crash(bool halt) {
    g_halt_on_crash = halt;
}

void tavi_hal_host_set_exit_hook(TaviHalHostExitHook hook) {
    g_exit_hook = hook;
}

namespace {
void console_log_handler(const uint8_t* data, size_t size, void* context) {
    (void)context;
    tavi_hal_console_tx(data, size);
}
} // namespace

namespace {
// abort() from the C library, the C++ runtime or a host library ends in the
// crash report and the crash exit code, as on the board.
void abort_handler(int signal_number) {
    (void)signal_number;
    tavi_crash_impl("AbortHandler");
}

void install_abort_handler() {
    struct sigaction action = {};
    action.sa_handler = abort_handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGABRT, &action, nullptr);
}
} // namespace

// The C library's assertion handler: the failed expression is the crash
// message; where it failed goes to standard error beside the report.
void __assert_fail(const char* assertion, const char* file, unsigned int line, const char* function) noexcept {
    std::fprintf(stderr, "%s:%u: %s: assertion failed\n", file, line, function);
    std::fflush(stderr);
    tavi_crash_impl(assertion);
}

void tavi_hal_init_early(void) {
    install_abort_handler();
    // The serial console carries the log from the start.
    tavi_log_add_handler(console_log_handler, nullptr);
    // The level follows the stored debug flag, so a flag set in main before tavi_main takes effect
    // here.
    tavi_log_set_level(tavi_hal_nvm_is_flag_set(TaviHalNvmFlagDebug) ? TaviLogLevelDebug : TaviLogLevelDefault);
}

void tavi_hal_init(void) {
}

TaviHalNvmBootMode tavi_hal_nvm_get_boot_mode(void) {
    std::lock_guard<std::mutex> guard(g_nvm_mutex);
    nvm_load();
    // Only a stored 1 means update mode. Any other value from the file reads as normal.
    return g_nvm.boot_mode == 1 ? TaviHalNvmBootModeUpdate : TaviHalNvmBootModeNormal;
}

void tavi_hal_nvm_set_boot_mode(TaviHalNvmBootMode mode) {
    std::lock_guard<std::mutex> guard(g_nvm_mutex);
    nvm_load();
    g_nvm.boot_mode = mode;
    nvm_store();
}

bool tavi_hal_nvm_is_flag_set(TaviHalNvmFlag flag) {
    std::lock_guard<std::mutex> guard(g_nvm_mutex);
    nvm_load();
    return (g_nvm.flags & flag) != 0;
}

void tavi_hal_nvm_set_flag(TaviHalNvmFlag flag) {
    std::lock_guard<std::mutex> guard(g_nvm_mutex);
    nvm_load();
    g_nvm.flags |= flag;
    nvm_store();
}

void tavi_hal_nvm_reset_flag(TaviHalNvmFlag flag) {
    std::lock_guard<std::mutex> guard(g_nvm_mutex);
    nvm_load();
    // The flag is cast before negation so the mask is built in 32 bits.
    g_nvm.flags &= ~(uint32_t)flag;
    nvm_store();
}

// Boot mode and flags are cleared but the clock offset is kept, so this reset doesn't move the
// device's clock.
void tavi_hal_nvm_reset(void) {
    std::lock_guard<std::mutex> guard(g_nvm_mutex);
    nvm_load();
    g_nvm.boot_mode = 0;
    g_nvm.flags = 0;
    nvm_store();
}

uint32_t tavi_hal_rtc_get_timestamp(void) {
    // Milliseconds are divided down to whole seconds and cut to 32 bits.
    return (uint32_t)(tavi_hal_rtc_get_timestamp_ms() / 1000);
}

int64_t tavi_hal_rtc_get_timestamp_ms(void) {
    std::lock_guard<std::mutex> guard(g_nvm_mutex);
    nvm_load();
    return host_time_ms() + g_nvm.rtc_offset_ms;
}

// Setting the device's clock keeps an offset; the host's clock is never touched.
void tavi_hal_rtc_set_timestamp_ms(int64_t timestamp_ms) {
    std::lock_guard<std::mutex> guard(g_nvm_mutex);
    nvm_load();
    // E.g. with the host at 1000000 ms and the device set to 400000, the offset is -600000. Later
    // reads return host time minus 600000, and the offset survives restarts in nvm.txt.
    g_nvm.rtc_offset_ms = timestamp_ms - host_time_ms();
    nvm_store();
}

TaviHalMemoryRegion tavi_hal_memory_get_region(void) {
    if(!g_heap) {
        // Allocated on first request and kept for the process. aligned_alloc needs a multiple of
        // the alignment, so e.g. 1000 bytes are allocated as 1024, while the region reports the
        // requested 1000.
        g_heap = static_cast<uint8_t*>(std::aligned_alloc(64, (g_heap_size + 63) / 64 * 64));
        if(!g_heap) {
            std::fprintf(stderr, "no memory for the heap region\n");
            std::abort();
        }
    }
    return {g_heap, g_heap_size};
}

void* tavi_hal_memory_alloc(size_t size) {
    // Rounds up to 16, e.g. 20 becomes 32, so each block stays 16-byte aligned inside the aligned
    // pool. The critical section keeps two callers from taking the same range. A block that
    // doesn't fit gives null.
    size = (size + 15) & ~(size_t)15;
    kport_critical_enter();
    void* block = nullptr;
    if(g_pool_used + size <= kPoolSize) {
        block = g_pool + g_pool_used;
        g_pool_used += size;
    }
    kport_critical_exit();
    return block;
}

size_t tavi_hal_memory_get_free(void) {
    // The pool is one bump region, so its largest block equals its free tail and both queries give
    // the same number.
    return kPoolSize - g_pool_used;
}

size_t tavi_hal_memory_max_pool_block(void) {
    return kPoolSize - g_pool_used;
}

TaviHalMemoryHeapTrackMode tavi_hal_memory_get_heap_track_mode(void) {
    return TaviHalMemoryHeapTrackModeNone;
}

void tavi_hal_random_fill(void* buffer, size_t size) {
    // The board's generator stands behind the kernel's random source here.
    auto* bytes = static_cast<uint8_t*>(buffer);
    while(size > 0) {
        // getrandom may fill less than asked, so the loop goes on from where it stopped. An
        // interruption is retried; any other error aborts, which ends in the crash report.
        ssize_t got = getrandom(bytes, size, 0);
        if(got < 0) {
            if(errno == EINTR) continue;
            std::fprintf(stderr, "no random numbers: %s\n", std::strerror(errno));
            std::abort();
        }
        bytes += got;
        size -= (size_t)got;
    }
}

const char* tavi_hal_interrupt_get_name(void) {
    return kport_isr_name();
}

uint32_t tavi_hal_interrupt_get_time_in_isr_total(void) {
    return 0;
}

void tavi_hal_cortex_delay_us(uint32_t microseconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
    // Busy-waits on the monotonic clock instead of sleeping, taking at least the time asked.
    while(std::chrono::steady_clock::now() < end) {
    }
}

void tavi_hal_debug_enable(void) {
}

void tavi_hal_console_tx(const uint8_t* data, size_t length) {
    int fd = g_console_fd.load();
    while(length > 0) {
        ssize_t written = write(fd, data, length);
        // A failed or zero write drops the rest of the data without a report.
        if(written <= 0) return;
        data += written;
        length -= (size_t)written;
    }
}

void tavi_hal_power_reset(void) {
    host_exit(TAVI_HOST_EXIT_RESET);
}

void tavi_hal_power_off(void) {
    host_exit(TAVI_HOST_EXIT_POWER_OFF);
}

void tavi_hal_halt(void) {
    if(g_halt_on_crash) {
        // The process stays, waiting in pause, so a debugger can attach instead of it exiting with
        // the crash code.
        for(;;) pause();
    }
    host_exit(TAVI_HOST_EXIT_CRASH);
}

} // extern "C"
