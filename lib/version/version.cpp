// Accessors of the build version record.
#include "version.h"
#include "version_data.h"

namespace {
// The record is built once from the generated macros. version_get hands out its address, so every
// caller shares this one constant object for the life of the program.
const Version kVersion = {
    VERSION_MAGIC,
    VERSION_MAJOR,
    VERSION_MINOR,
    VERSION_GIT_HASH,
    VERSION_GIT_BRANCH,
    VERSION_BUILD_DATE,
    VERSION_TAG,
    VERSION_TARGET,
    VERSION_DIRTY,
    VERSION_FIRMWARE_ORIGIN,
    VERSION_GIT_ORIGIN,
};
} // namespace

extern "C" {

const Version* version_get(void) {
    return &kVersion;
}

const char* version_get_githash(const Version* v) {
    return v ? v->git_hash : VERSION_GIT_HASH;
}

const char* version_get_gitbranch(const Version* v) {
    return v ? v->git_branch : VERSION_GIT_BRANCH;
}

// Answers "0" for every record, including a null one, since the argument is ignored.
const char* version_get_gitbranchnum(const Version* v) {
    (void)v;
    return "0";
}

const char* version_get_builddate(const Version* v) {
    return v ? v->build_date : VERSION_BUILD_DATE;
}

const char* version_get_version(const Version* v) {
    return v ? v->version : VERSION_TAG;
}

// A null record gives this build's target macro, the same value kVersion holds.
uint8_t version_get_target(const Version* v) {
    return v ? v->target : VERSION_TARGET;
}

bool version_get_dirty_flag(const Version* v) {
    return v ? v->build_is_dirty : VERSION_DIRTY;
}

const char* version_get_firmware_origin(const Version* v) {
    return v ? v->firmware_origin : VERSION_FIRMWARE_ORIGIN;
}

const char* version_get_git_origin(const Version* v) {
    return v ? v->git_origin : VERSION_GIT_ORIGIN;
}

} // extern "C"
