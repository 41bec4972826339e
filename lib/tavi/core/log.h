// The common log: levels, colours, handlers and raw output.
#pragma once

#include <stdarg.h>
#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TaviLogLevelDefault = 0,
    TaviLogLevelNone = 1,
    TaviLogLevelError = 2,
    TaviLogLevelWarn = 3,
    TaviLogLevelInfo = 4,
    TaviLogLevelDebug = 5,
    TaviLogLevelTrace = 6,
} TaviLogLevel;

typedef void (*TaviLogHandlerCallback)(const uint8_t* data, size_t size, void* context);

void tavi_log_init(void);
void tavi_log_print_format(TaviLogLevel level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void tavi_log_print_vformat(TaviLogLevel level, const char* tag, const char* format, va_list args);
void tavi_log_set_level(TaviLogLevel level);
TaviLogLevel tavi_log_get_level(void);
bool tavi_log_add_handler(TaviLogHandlerCallback callback, void* context);
bool tavi_log_remove_handler(TaviLogHandlerCallback callback, void* context);

void tavi_log_puts(const char* text);
void tavi_log_putu32(uint32_t value);
void tavi_log_puthex32(uint32_t value);
void tavi_log_tx(const uint8_t* data, size_t size);
// Crash path only: writes to every handler even when the log is held, and to
// the console when there is no handler.
void tavi_log_tx_unlocked(const uint8_t* data, size_t size);
// Crash path only: takes the log for good (waiting at most timeout_ms for a line
// being written), so that no other thread's line lands inside the crash report.
// On the board the report runs with interrupts off and nothing else runs; the
// host keeps other threads running until it halts.
void tavi_log_hold_for_crash(uint32_t timeout_ms);

bool tavi_log_level_to_string(TaviLogLevel level, const char** out);
bool tavi_log_level_from_string(const char* text, TaviLogLevel* out);

#define TAVI_LOG_E(tag, format, ...) tavi_log_print_format(TaviLogLevelError, tag, format, ##__VA_ARGS__)
#define TAVI_LOG_W(tag, format, ...) tavi_log_print_format(TaviLogLevelWarn, tag, format, ##__VA_ARGS__)
#define TAVI_LOG_I(tag, format, ...) tavi_log_print_format(TaviLogLevelInfo, tag, format, ##__VA_ARGS__)
#define TAVI_LOG_D(tag, format, ...) tavi_log_print_format(TaviLogLevelDebug, tag, format, ##__VA_ARGS__)
#define TAVI_LOG_T(tag, format, ...) tavi_log_print_format(TaviLogLevelTrace, tag, format, ##__VA_ARGS__)

#ifdef __cplusplus
}
#endif
