// Points cJSON's allocations at the firmware heap. Every component that parses
// or prints JSON calls json_hooks_init() before its first cJSON call.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Idempotent and safe from any thread.
void json_hooks_init(void);

#ifdef __cplusplus
}
#endif
