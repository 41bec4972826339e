// The intercom link to the network co-processor: eleven channels over one serial line, a link status cell.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tavi/core/state.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_INTERCOM "intercom"

typedef enum {
    IntercomChannelIdInput = 0,
    IntercomChannelIdWifiControl = 1,
    IntercomChannelIdWifiData = 2,
    IntercomChannelIdStatusLights = 3,
    IntercomChannelIdCli = 4,
    IntercomChannelIdBle = 5,
    IntercomChannelIdCryptoBackup = 6,
    IntercomChannelIdTlsCrypto = 7,
    IntercomChannelIdMatter = 8,
    IntercomChannelIdSlInfo = 9,
    IntercomChannelIdDebug = 10,
    IntercomChannelIdMax = 11, // the meta channel of the link itself
} IntercomChannelId;

// The link status, one byte in the state cell. Every error is final until a reboot.
typedef enum {
    IntercomStatusOk = 0,
    IntercomStatusUnknown = 1,
    IntercomStatusErrorSync = 2,
    IntercomStatusErrorFraming = 3,
    IntercomStatusErrorTimeout = 4,
} IntercomStatus;

typedef struct Intercom Intercom;
typedef struct IntercomChannel IntercomChannel;

// Runs on the link's receive thread. data is valid only during the call: copy or consume it, do not block.
typedef void (*IntercomRxCallback)(const uint8_t* data, size_t size, void* context);

// Opens a channel (0-10) and tells the other side; blocks until the link is up. callback may be NULL for a
// send-only channel.
IntercomChannel* intercom_channel_open(
    Intercom* intercom, IntercomChannelId channel_id, IntercomRxCallback callback, void* context);

// Sends data (not empty) once the other side has opened the channel, in frames of at most 1019 bytes. Returns
// the number of bytes handed to the link within timeout_ms (TaviWaitForever: no limit); 0 when the other side
// did not open the channel in time.
size_t intercom_tx(IntercomChannel* channel, const uint8_t* data, size_t data_size, uint32_t timeout_ms);

// The status cell (one byte, IntercomStatus). Subscribers get the current value at once and every change,
// on the thread that changes it.
TaviState* intercom_get_state(Intercom* intercom);

// "Input", "Wifi", …; "" outside the table.
const char* intercom_channel_name(uint8_t channel_id);

// Service entry.
int32_t intercom_srv(void* context);

#ifdef __cplusplus
}
#endif
