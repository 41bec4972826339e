// The common log: one line per event with tick, colour, level letter and tag,
// written to every registered handler.
#include "log.h"
#include "check.h"
#include "memmgr.h"

#include "tavi/port/tavi_hal.h"
#include "tavi/port/tavi_kernel_port.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// A registered output. A handler is identified by its (callback, context) pair, so one callback
// can be registered several times with different contexts.
struct Handler {
    TaviLogHandlerCallback callback;
    void* context;
};

// Handlers live in chunks that are never released: output written without the
// log mutex (from an interrupt, or by the crash report) may walk the list
// while a thread changes it, and must never meet freed memory. There is no
// limit but the heap; each command-line "log" session adds a handler.
constexpr size_t kHandlersPerChunk = 8;

// next is atomic so that unlocked readers see a fully built chunk once it is linked.
struct HandlerChunk {
    Handler items[kHandlersPerChunk];
    std::atomic<HandlerChunk*> next;
};

// handler_count is atomic because write_handlers reads it without the mutex.
struct LogState {
    TaviLogLevel level = TaviLogLevelInfo;
    KportMutex* mutex = nullptr;
    HandlerChunk first{};
    std::atomic<size_t> handler_count{0};
};

LogState g_log;

constexpr const char* kLevelNames[] = {"default", "none", "error", "warn", "info", "debug", "trace"};

// Creates the mutex lazily. The second check inside the critical section stops two first callers
// from each creating a mutex.
KportMutex* log_mutex() {
    if(!g_log.mutex) {
        kport_critical_enter();
        if(!g_log.mutex) g_log.mutex = kport_mutex_create(true);
        kport_critical_exit();
    }
    return g_log.mutex;
}

// The slot of handler index, adding chunks on the way when grow is set.
Handler* handler_slot(size_t index, bool grow) {
    HandlerChunk* chunk = &g_log.first;
    for(; index >= kHandlersPerChunk; index -= kHandlersPerChunk) {
        if(!chunk->next) {
            if(!grow) return nullptr;
            chunk->next = tavi::make<HandlerChunk>();
        }
        chunk = chunk->next;
    }
    return &chunk->items[index];
}

// Works on one snapshot of the count. The walk moves to the next chunk after slots 7, 15 and so
// on, and stops early if that chunk is not linked. Each entry is copied first, so its callback and
// context come from a single read.
void write_handlers(const uint8_t* data, size_t size) {
    const size_t count = g_log.handler_count;
    HandlerChunk* chunk = &g_log.first;
    for(size_t i = 0; i < count && chunk; i++) {
        const Handler handler = chunk->items[i % kHandlersPerChunk];
        if(handler.callback) handler.callback(data, size, handler.context);
        if(i % kHandlersPerChunk == kHandlersPerChunk - 1) chunk = chunk->next.load();
    }
}

// Returns SIZE_MAX when the pair is not registered. Callers hold the log mutex.
size_t find_handler(TaviLogHandlerCallback callback, void* context) {
    for(size_t i = 0; i < g_log.handler_count; i++) {
        const Handler* handler = handler_slot(i, false);
        if(handler->callback == callback && handler->context == context) return i;
    }
    return SIZE_MAX;
}

void level_style(TaviLogLevel level, const char** colour, const char** letter) {
    switch(level) {
    case TaviLogLevelError:
        *colour = "\033[0;31m";
        *letter = "E";
        break;
    case TaviLogLevelWarn:
        *colour = "\033[0;33m";
        *letter = "W";
        break;
    case TaviLogLevelInfo:
        *colour = "\033[0;32m";
        *letter = "I";
        break;
    case TaviLogLevelDebug:
        *colour = "\033[0;34m";
        *letter = "D";
        break;
    case TaviLogLevelTrace:
        *colour = "\033[0;35m";
        *letter = "T";
        break;
    default:
        *colour = "\033[0m";
        *letter = " ";
        break;
    }
}

} // namespace

extern "C" {

void tavi_log_init(void) {
    log_mutex();
    g_log.level = TaviLogLevelInfo;
    g_log.handler_count = 0;
}

// Lines above the set level are dropped, and so are lines from an interrupt. Before the kernel
// runs, the mutex is tried without waiting, and the line is dropped if it is held.
void tavi_log_print_vformat(TaviLogLevel level, const char* tag, const char* format, va_list args) {
    if(level > g_log.level) return;
    if(kport_in_isr()) return;
    KportMutex* mutex = log_mutex();
    if(!kport_mutex_take(mutex, kport_is_running() ? KPORT_WAIT_FOREVER : 0)) return;

    const char* colour;
    const char* letter;
    level_style(level, &colour, &letter);
    char prefix[96];
    // snprintf returns the length it wanted to write. The length is therefore clamped to 95 so
    // that only bytes actually stored are passed on.
    int prefix_length = std::snprintf(prefix, sizeof(prefix), "%lu %s[%s][%s] \033[0m",
        (unsigned long)kport_get_tick(), colour, letter, tag ? tag : "");
    if(prefix_length > (int)sizeof(prefix) - 1) prefix_length = (int)sizeof(prefix) - 1;

    char stack_buffer[256];
    va_list copy;
    // The first pass uses a copy because args is needed again if the message does not fit.
    va_copy(copy, args);
    int length = std::vsnprintf(stack_buffer, sizeof(stack_buffer), format, copy);
    va_end(copy);
    char* message = stack_buffer;
    // A 300-character message gives length 300, so 301 bytes are allocated and the message is
    // formatted again from the original args.
    if(length >= (int)sizeof(stack_buffer)) {
        message = static_cast<char*>(tavi_malloc((size_t)length + 1));
        std::vsnprintf(message, (size_t)length + 1, format, args);
    }
    // A formatting error makes vsnprintf return a negative value; the message then counts as
    // empty.
    if(length < 0) length = 0;

    // Prefix, message and CRLF go out as three writes, all under the one mutex hold, so lines from
    // other threads cannot interleave with them.
    write_handlers(reinterpret_cast<const uint8_t*>(prefix), (size_t)prefix_length);
    write_handlers(reinterpret_cast<const uint8_t*>(message), (size_t)length);
    write_handlers(reinterpret_cast<const uint8_t*>("\r\n"), 2);
    if(message != stack_buffer) tavi_free(message);
    kport_mutex_give(mutex);
}

void tavi_log_print_format(TaviLogLevel level, const char* tag, const char* format, ...) {
    // Checking the level here skips va_start for filtered lines; vformat checks it again.
    if(level > g_log.level) return;
    va_list args;
    va_start(args, format);
    tavi_log_print_vformat(level, tag, format, args);
    va_end(args);
}

void tavi_log_set_level(TaviLogLevel level) {
    tavi_check(level <= TaviLogLevelTrace);
    // Default maps to Info. With None (1), every printable level, Error (2) and above, is filtered
    // out.
    g_log.level = level == TaviLogLevelDefault ? TaviLogLevelInfo : level;
}

TaviLogLevel tavi_log_get_level(void) {
    return g_log.level;
}

// Returns false for a pair already registered. The slot is filled before the count grows, so an
// unlocked reader never counts a slot that is not yet written.
bool tavi_log_add_handler(TaviLogHandlerCallback callback, void* context) {
    tavi_check(callback);
    KportMutex* mutex = log_mutex();
    kport_mutex_take(mutex, KPORT_WAIT_FOREVER);
    const bool added = find_handler(callback, context) == SIZE_MAX;
    if(added) {
        *handler_slot(g_log.handler_count, true) = {callback, context};
        g_log.handler_count.fetch_add(1);
    }
    kport_mutex_give(mutex);
    return added;
}

bool tavi_log_remove_handler(TaviLogHandlerCallback callback, void* context) {
    tavi_check(callback);
    KportMutex* mutex = log_mutex();
    kport_mutex_take(mutex, KPORT_WAIT_FOREVER);
    const size_t found = find_handler(callback, context);
    const bool removed = found != SIZE_MAX;
    if(removed) {
        // Later entries shift down one place to keep the list dense. The count drops only after
        // the shift.
        for(size_t i = found + 1; i < g_log.handler_count; i++) *handler_slot(i - 1, false) = *handler_slot(i, false);
        g_log.handler_count.fetch_sub(1);
    }
    kport_mutex_give(mutex);
    return removed;
}

// In an interrupt or with interrupts masked it cannot wait. It writes only when no thread holds
// the log mutex, and otherwise drops the data.
void tavi_log_tx(const uint8_t* data, size_t size) {
    KportMutex* mutex = log_mutex();
    if(kport_in_isr() || kport_irq_masked()) {
        // Never block in an interrupt: output only while no thread is logging.
        if(kport_mutex_owner(mutex) == nullptr) write_handlers(data, size);
        return;
    }
    tavi_check(kport_mutex_take(mutex, KPORT_WAIT_FOREVER));
    write_handlers(data, size);
    kport_mutex_give(mutex);
}

// Does nothing when the kernel is stopped or in an interrupt, because a mutex wait is impossible
// there.
void tavi_log_hold_for_crash(uint32_t timeout_ms) {
    if(!kport_is_running() || kport_in_isr() || kport_irq_masked()) return;
    // Never given back: the system halts after the report.
    kport_mutex_take(log_mutex(), timeout_ms);
}

void tavi_log_tx_unlocked(const uint8_t* data, size_t size) {
    // With no handler registered, the bytes go straight to the hardware console.
    if(g_log.handler_count == 0) {
        tavi_hal_console_tx(data, size);
    } else {
        write_handlers(data, size);
    }
}

void tavi_log_puts(const char* text) {
    tavi_log_tx(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
}

void tavi_log_putu32(uint32_t value) {
    // 12 bytes fit the ten digits of UINT32_MAX plus the terminator.
    char buffer[12];
    int length = std::snprintf(buffer, sizeof(buffer), "%lu", (unsigned long)value);
    tavi_log_tx(reinterpret_cast<const uint8_t*>(buffer), (size_t)length);
}

void tavi_log_puthex32(uint32_t value) {
    char buffer[12];
    // Lowercase hex without a prefix, at most eight digits.
    int length = std::snprintf(buffer, sizeof(buffer), "%lx", (unsigned long)value);
    tavi_log_tx(reinterpret_cast<const uint8_t*>(buffer), (size_t)length);
}

bool tavi_log_level_to_string(TaviLogLevel level, const char** out) {
    // kLevelNames follows the enum values 0 to 6, so the level can index it directly.
    if((unsigned)level > TaviLogLevelTrace) return false;
    *out = kLevelNames[level];
    return true;
}

bool tavi_log_level_from_string(const char* text, TaviLogLevel* out) {
    // The match is exact and case-sensitive. On failure, out is left untouched.
    for(unsigned i = 0; i <= TaviLogLevelTrace; i++) {
        if(std::strcmp(text, kLevelNames[i]) == 0) {
            *out = (TaviLogLevel)i;
            return true;
        }
    }
    return false;
}

} // extern "C"
