// The netstat command's work: the stack's connections or memory pools as text, once or redrawn every second.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Writes text to the command's output; false when the output is gone (the pipe broke).
typedef bool (*NetstatWriter)(const char* text, size_t size, void* context);
// Whether the user asked to stop (Ctrl-C); may be null.
typedef bool (*NetstatInterrupted)(void* context);

// Runs "netstat" with its arguments (argv[0] is the first argument, not the command's name). Returns when the
// page is written, or in continuous mode when the output is gone or the user stopped it.
void netstat_run(NetstatWriter writer, void* context, int argc, const char* const* argv,
                 NetstatInterrupted interrupted);

#ifdef __cplusplus
}
#endif
