// Pipe: a pair of connected sides, each with a byte stream in either direction, so that two parts of the
// system (a shell and its transport, a command and a relay) can talk to one another.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>

#include "tavi/core/event_loop.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PipeSide PipeSide;

typedef enum {
    PipeRoleAlice = 0,
    PipeRoleBob = 1,
} PipeRole;

typedef enum {
    PipeStateOpen = 0,
    PipeStateBroken = 1, // a side was freed or the pipe was closed
} PipeState;

typedef struct {
    PipeSide* alices_side;
    PipeSide* bobs_side;
} PipeSideBundle;

// Receive settings of one side: the size of the stream it reads and its trigger level.
typedef struct {
    size_t capacity;
    size_t trigger_level;
} PipeSideReceiveSettings;

typedef void (*PipeSideDataArrivedCallback)(PipeSide* pipe, void* context);
typedef void (*PipeSideSpaceFreedCallback)(PipeSide* pipe, void* context);
typedef void (*PipeSideBrokenCallback)(PipeSide* pipe, void* context);

// Both directions with the same settings.
PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level);
// Alice reads with alice_settings, Bob with bob_settings.
PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice_settings, PipeSideReceiveSettings bob_settings);
// Frees one side (it must be detached from any loop); the other side sees the pipe broken. The last side to
// be freed releases everything.
void pipe_free(PipeSide* pipe);
// Marks the pipe broken for both sides without freeing either.
void pipe_close(PipeSide* pipe);

PipeRole pipe_role(PipeSide* pipe);
PipeState pipe_state(PipeSide* pipe);

// Move all bytes, waiting in steps of the state-check period; return early with the count moved so far when
// the pipe is broken (receive: once nothing is left to read).
size_t pipe_send(PipeSide* pipe, const void* data, size_t length);
size_t pipe_receive(PipeSide* pipe, void* data, size_t length);
size_t pipe_bytes_available(PipeSide* pipe);
size_t pipe_spaces_available(PipeSide* pipe);

// The calling thread's standard output goes to pipe_send, its standard input comes from this side.
void pipe_install_as_stdio(PipeSide* pipe);

// Callbacks run on the loop's thread. event may add only TaviEventLoopEventFlagEdge / FlagOnce; the side must be
// attached first. A broken callback set after the other side is already gone is not called: check pipe_state.
void pipe_attach_to_event_loop(PipeSide* pipe, TaviEventLoop* loop);
void pipe_detach_from_event_loop(PipeSide* pipe);
void pipe_set_callback_context(PipeSide* pipe, void* context);
void pipe_set_data_arrived_callback(PipeSide* pipe, PipeSideDataArrivedCallback callback, TaviEventLoopEvent event);
void pipe_set_space_freed_callback(PipeSide* pipe, PipeSideSpaceFreedCallback callback, TaviEventLoopEvent event);
void pipe_set_broken_callback(PipeSide* pipe, PipeSideBrokenCallback callback, TaviEventLoopEvent event);

// Copies from source to destination until terminator has been read; the terminator is not forwarded. False
// when either pipe broke first.
bool pipe_copy_until(PipeSide* source, PipeSide* destination, const char* terminator);

#ifdef __cplusplus
}
#endif
