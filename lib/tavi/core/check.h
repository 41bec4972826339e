// Fatal checks and the crash report.
#pragma once

#include <stdint.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TAVI_CRASH_FATAL ((const char*)0)
#define TAVI_CRASH_ASSERT ((const char*)1)
#define TAVI_CRASH_CHECK ((const char*)2)

// Prints the crash report and halts. message: 0 "Fatal Error", 1 "tavi_assert
// failed", 2 "tavi_check failed", else the message text.
void tavi_crash_impl(const char* message) __attribute__((noreturn));

typedef void (*TaviCrashHandler)(void);
// Additional handler called by the crash report after the heap figures.
void tavi_crash_set_handler(TaviCrashHandler handler);

#define tavi_crash(message) tavi_crash_impl(message)
#define tavi_halt(message) tavi_crash_impl(message)

#define tavi_check(condition)                                 \
    do {                                                      \
        if(__builtin_expect(!(condition), 0)) {               \
            tavi_crash_impl(TAVI_CRASH_CHECK);                \
        }                                                     \
    } while(0)

#define tavi_assert(condition)                                \
    do {                                                      \
        if(__builtin_expect(!(condition), 0)) {               \
            tavi_crash_impl(TAVI_CRASH_ASSERT);               \
        }                                                     \
    } while(0)

#ifdef __cplusplus
}
#endif
