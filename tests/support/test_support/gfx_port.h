// The graphics toolkit on plain host memory, for tests that decode or lay out without a display's clock: C
// library memory, a clock standing at zero, no log lines, and one mutex for every lock the toolkit makes.
// (lib/gfx's own tests use a port with a settable clock and a captured log instead.) For tests that link gfx.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "gfx.h"

namespace zuvotest {

inline std::mutex& host_gfx_mutex() {
    static std::mutex mutex;
    return mutex;
}

inline GfxPort host_gfx_port() {
    GfxPort port = {};
    port.alloc = [](size_t size, void*) { return std::malloc(size); };
    port.release = [](void* p, void*) { std::free(p); };
    port.tick_ms = [](void*) { return uint32_t{0}; };
    port.log = [](GfxLogLevel, const char*, void*) {};
    port.mutex.create = [](void*) -> void* { return &host_gfx_mutex(); };
    port.mutex.destroy = [](void*, void*) {};
    port.mutex.take = [](void* m, uint32_t, void*) {
        static_cast<std::mutex*>(m)->lock();
        return true;
    };
    port.mutex.give = [](void* m, void*) { static_cast<std::mutex*>(m)->unlock(); };
    return port;
}

// Initialises the toolkit with host_gfx_port(); gfx_deinit() undoes it.
inline void gfx_init_on_host() {
    const GfxPort port = host_gfx_port();
    gfx_init(&port);
}

} // namespace zuvotest
