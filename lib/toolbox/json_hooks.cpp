// cJSON allocations on the firmware heap.
#include "json_hooks.h"

#include <cjson/cJSON.h>
#include <tavi/core/memmgr.h>

namespace {

void* json_malloc(size_t size) {
    return tavi_malloc(size);
}

void json_free(void* pointer) {
    tavi_free(pointer);
}

bool install_hooks() {
    cJSON_Hooks hooks = {json_malloc, json_free};
    cJSON_InitHooks(&hooks);
    return true;
}

} // namespace

extern "C" void json_hooks_init(void) {
    // A function-local static is initialised once, even with racing callers.
    static const bool installed = install_hooks();
    (void)installed;
}
