// The co-processor's properties (firmware version, MAC addresses, security state), as it reports them once
// after its start.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_SL_INFO "sl_info"

#define SL_INFO_TEXT_SIZE 129 // a key or value field on the wire, terminator included
#define SL_INFO_ITEMS_MAX 64

// One property on the co-processor's information channel.
typedef struct __attribute__((packed)) {
    char key[SL_INFO_TEXT_SIZE];
    char value[SL_INFO_TEXT_SIZE];
    uint8_t is_last; // 1 on the final property
} SlInfoIntercomFrame;

typedef enum {
    SlInfoStatusOk = 0,
    SlInfoStatusNotReady = 1, // the final property has not arrived yet
    SlInfoStatusNotFound = 2,
} SlInfoStatus;

typedef struct SlInfo SlInfo;

typedef void (*SlInfoValuesCallback)(const char* key, const char* value, bool is_last, void* context);

// On Ok, *value points to the stored text, which lives as long as the device runs.
SlInfoStatus sl_info_get_value(SlInfo* sl_info, const char* key, const char** value);
// Calls callback for every property in arrival order.
SlInfoStatus sl_info_get_values(SlInfo* sl_info, SlInfoValuesCallback callback, void* context);

// Start-up hook: creates the record and opens the channel (waits for the link).
void sl_info_on_system_start(void);

#ifdef __cplusplus
}

static_assert(sizeof(SlInfoIntercomFrame) == 259, "a property frame is 259 bytes");
#endif
