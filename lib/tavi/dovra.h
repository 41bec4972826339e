// The build-time tables of services, start-up hooks, applications and
// commands, and the system start.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tavi/core/string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t (*DovraInternalApplicationEntry)(void* context);

typedef enum {
    DovraInternalApplicationFlagDefault = 0,
    DovraInternalApplicationFlagInsomniaSafe = (1 << 0),
} DovraInternalApplicationFlag;

typedef struct {
    DovraInternalApplicationEntry app;
    const char* name;
    const char* appid;
    size_t stack_size;
    DovraInternalApplicationFlag flags;
} DovraInternalApplication;

typedef void (*DovraInternalOnStartHookCallback)(void);

typedef struct {
    DovraInternalOnStartHookCallback callback;
    size_t stack_size;
} DovraInternalOnStartHook;

typedef void (*DovraInternalCommandCallback)(void* pipe, TaviString* args, void* context);

typedef struct {
    DovraInternalCommandCallback callback;
    const char* name;
    size_t stack_size;
    uint32_t flags;
} DovraInternalCommandApplication;

typedef struct {
    const DovraInternalApplication* list;
    uint32_t count;
} DovraInternalApplicationList;

extern const DovraInternalApplication DOVRA_SERVICES[];
extern const size_t DOVRA_SERVICES_COUNT;
extern const DovraInternalApplication DOVRA_APPS[];
extern const size_t DOVRA_APPS_COUNT;
extern const DovraInternalApplication DOVRA_SYSTEM_APPS[];
extern const size_t DOVRA_SYSTEM_APPS_COUNT;
extern const DovraInternalApplication DOVRA_SETTINGS_APPS[];
extern const size_t DOVRA_SETTINGS_APPS_COUNT;
extern const DovraInternalApplication DOVRA_DEBUG_APPS[];
extern const size_t DOVRA_DEBUG_APPS_COUNT;
extern const DovraInternalOnStartHook DOVRA_ON_SYSTEM_START[];
extern const size_t DOVRA_ON_SYSTEM_START_COUNT;
extern const DovraInternalCommandApplication DOVRA_CLI_COMMANDS[];
extern const size_t DOVRA_CLI_COMMANDS_COUNT;
extern const char* const DOVRA_AUTORUN_APP_NAME;

// Logs the version block and the boot mode, starts services and hooks, and
// logs "Startup complete".
void dovra_init(void);
// Runs all services in table order, then all hooks in table order.
void dovra_init_services(void);

#ifdef __cplusplus
}
#endif
