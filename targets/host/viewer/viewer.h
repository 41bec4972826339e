// The viewer: a small web server on 127.0.0.1 that shows both panels live,
// takes the controls (forwarded to the co-processor simulator) and serves PNG
// and raw snapshots.
#pragma once

#include <stdint.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// Starts serving on 127.0.0.1:port (0 picks a free port). control_socket is the
// simulator's control socket, or null. Returns the port, or 0 on failure.
uint16_t viewer_start(uint16_t port, const char* control_socket);
void viewer_stop(void);

#ifdef __cplusplus
}
#endif
