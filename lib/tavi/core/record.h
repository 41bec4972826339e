// Records: services found by name.
#pragma once

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

void tavi_record_init(void);
bool tavi_record_exists(const char* name);
void tavi_record_create(const char* name, void* data);
bool tavi_record_destroy(const char* name);
void* tavi_record_open(const char* name);
void tavi_record_close(const char* name);

// Host build: how long an opener waits before it warns that nobody has created
// the record yet (milliseconds).
void tavi_record_set_open_warning_delay(uint32_t milliseconds);

#ifdef __cplusplus
}
#endif
