// The build version record, generated at build time from git.
#pragma once

#include <stdint.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VERSION_MAGIC 0xBE40
#define VERSION_MAJOR 1
#define VERSION_MINOR 1

typedef struct {
    uint16_t magic;
    uint8_t major;
    uint8_t minor;
    const char* git_hash;
    const char* git_branch;
    const char* build_date;
    const char* version;
    uint8_t target;
    bool build_is_dirty;
    const char* firmware_origin;
    const char* git_origin;
} Version;

// Each accessor accepts an absent record and then answers for this build.
const Version* version_get(void);
const char* version_get_githash(const Version* v);
const char* version_get_gitbranch(const Version* v);
const char* version_get_gitbranchnum(const Version* v);
const char* version_get_builddate(const Version* v);
const char* version_get_version(const Version* v);
uint8_t version_get_target(const Version* v);
bool version_get_dirty_flag(const Version* v);
const char* version_get_firmware_origin(const Version* v);
const char* version_get_git_origin(const Version* v);

#ifdef __cplusplus
}
#endif
