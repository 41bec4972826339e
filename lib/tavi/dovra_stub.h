// Placeholders for services, hooks and applications whose parts are not built
// yet: they create their records and wait, and do nothing else.
#pragma once

#include <stdint.h>

#include "tavi/core/string.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t dovra_stub_service(const char* const* records, void* context);
void dovra_stub_hook(const char* const* records);
int32_t dovra_stub_application(void* context);
void dovra_stub_command(void* pipe, TaviString* args, void* context);

#ifdef __cplusplus
}
#endif
