// The compiler and C library facts the TCP/IP stack builds on, and where its assertions and debug text go.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
// Types only (struct timeval, fd_set): the stack's socket layer shares them with the C library so that one
// definition holds in every file, whatever the file included first.
#include <sys/select.h>
#include <sys/time.h>

#define LWIP_ERRNO_STDINCLUDE 1
#define LWIP_TIMEVAL_PRIVATE 0

#ifdef __cplusplus
extern "C" {
#endif

// Stops the system with the stack's assertion text (after logging where it failed).
void lwip_glue_assert(const char* message, int line, const char* file) __attribute__((noreturn));
// The stack's debug text: to the log at debug level, tag "LwipGlue".
void lwip_glue_diag(const char* format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#define LWIP_PLATFORM_ASSERT(message) lwip_glue_assert((message), __LINE__, __FILE__)
#define LWIP_PLATFORM_DIAG(arguments) \
    do {                              \
        lwip_glue_diag arguments;     \
    } while(0)
