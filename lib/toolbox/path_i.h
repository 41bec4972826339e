// Path rules shared inside the toolbox.
#pragma once

#include <cstring>

namespace toolbox {

// "/data" or "/assets", alone or followed by "/": a path that the storage
// service resolves with the calling thread's appid.
inline bool path_is_alias(const char* path) {
    auto starts = [path](const char* prefix) {
        const size_t n = std::strlen(prefix);
        return std::strncmp(path, prefix, n) == 0 && (path[n] == '/' || path[n] == '\0');
    };
    return starts("/data") || starts("/assets");
}

} // namespace toolbox
