// A stand-in for the device's HTTP server until the HTTP API exists: port 80 of every interface answers any
// request with one small page ("zuvo device") and closes. The HTTP server replaces this component whole.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WEB_PLACEHOLDER_PORT 80

// The service entry (thread "WebSrv"): waits for the record "network", then serves port 80 forever.
int32_t web_srv_start(void* context);

#ifdef __cplusplus
}
#endif
