// The command-line relay: lets a local command-line pipe talk to the co-processor's own command line over the
// intercom link's command-line channel.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "containers/pipe.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_CLI_INTERCOM "cli_intercom"

// Every message on the channel starts with a status byte: type × 64 + length (0-63).
typedef enum {
    CliIntercomMessageTypeSpawn = 0, // to the co-processor, length 0: open a relayed session
    CliIntercomMessageTypeDisconnect = 1, // both ways, length 0: end the session
    CliIntercomMessageTypeData = 2, // both ways, 1-63 bytes of terminal data follow the status byte
} CliIntercomMessageType;

typedef enum {
    CliIntercomSpawnStatusOk = 0,
    CliIntercomSpawnStatusChannelTaken = 1, // another relayed session is running
    CliIntercomSpawnStatusTimeout = 2, // the co-processor could not be told (link not up or not answering)
} CliIntercomSpawnStatus;

typedef struct CliIntercom CliIntercom;

// Starts a relayed session on pipe (this side of it). With close_pipe_on_detach the relay frees the pipe side
// when the session ends, also when the spawn fails. One session at a time.
CliIntercomSpawnStatus cli_intercom_spawn(CliIntercom* cli_intercom, PipeSide* pipe, bool close_pipe_on_detach);

// Returns when the current relayed session has ended (at once when there is none).
void cli_intercom_join(CliIntercom* cli_intercom);

// Service entry.
int32_t cli_intercom_srv(void* context);

#ifdef __cplusplus
}
#endif
