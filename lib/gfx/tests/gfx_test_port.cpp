// Test port of the graphics toolkit.
#include "gfx_test_port.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <mutex>

namespace gfx_test {

// The one Port that every callback below writes to and that port() returns. Tests read the
// counters, the clock and the log lines from the same object that init resets.
static Port g_port;
Port& port() { return g_port; }

// Counts every request, including one that malloc fails, and keeps the largest size asked for. The
// last argument is the port context, which is unused here.
static void* t_alloc(size_t size, void*) {
    g_port.allocs++;
    if(size > g_port.largest_alloc) g_port.largest_alloc = size;
    return std::malloc(size);
}
// frees counts every call, including a call with a null pointer.
static void t_release(void* p, void*) {
    g_port.frees++;
    std::free(p);
}
// The toolkit's clock is now_ms alone. It moves only through advance or through direct writes to
// port().now_ms.
static uint32_t t_tick(void*) { return g_port.now_ms; }
static void t_log(GfxLogLevel, const char* line, void*) { g_port.log_lines.emplace_back(line); }

static void* m_create(void*) { return new std::timed_mutex(); }
static void m_destroy(void* m, void*) { delete static_cast<std::timed_mutex*>(m); }
// GFX_WAIT_FOREVER blocks with no limit. Any other timeout is read as milliseconds, so a timeout
// of 0 tries the lock once and returns at once.
static bool m_take(void* m, uint32_t timeout, void*) {
    auto* mx = static_cast<std::timed_mutex*>(m);
    if(timeout == GFX_WAIT_FOREVER) {
        mx->lock();
        return true;
    }
    return mx->try_lock_for(std::chrono::milliseconds(timeout));
}
static void m_give(void* m, void*) { static_cast<std::timed_mutex*>(m)->unlock(); }

// ctx is the driver's root string, and path is appended to it as is: root "/tmp/sd" and path
// "/a.bin" give "/tmp/sd/a.bin". Any mode other than read opens with "r+b", which fails on a
// missing file instead of creating it.
static void* f_open(const char* path, GfxFsMode mode, void* ctx) {
    std::string full = *static_cast<std::string*>(ctx) + path;
    return std::fopen(full.c_str(), mode == GfxFsModeRead ? "rb" : "r+b");
}
static bool f_close(void* f, void*) { return std::fclose(static_cast<FILE*>(f)) == 0; }
static bool f_read(void* f, void* buf, uint32_t len, uint32_t* n, void*) {
    *n = (uint32_t)std::fread(buf, 1, len, static_cast<FILE*>(f));
    return true;
}
static bool f_write(void* f, const void* buf, uint32_t len, uint32_t* n, void*) {
    *n = (uint32_t)std::fwrite(buf, 1, len, static_cast<FILE*>(f));
    return true;
}
static bool f_seek(void* f, uint32_t pos, GfxFsWhence whence, void*) {
    int w = whence == GfxFsWhenceSet ? SEEK_SET : (whence == GfxFsWhenceCur ? SEEK_CUR : SEEK_END);
    return std::fseek(static_cast<FILE*>(f), pos, w) == 0;
}
// ftell gives -1 on failure, which is reported as false. In that case the value written to pos has
// no meaning.
static bool f_tell(void* f, uint32_t* pos, void*) {
    long p = std::ftell(static_cast<FILE*>(f));
    *pos = (uint32_t)p;
    return p >= 0;
}
static void* d_open(const char* path, void* ctx) {
    std::string full = *static_cast<std::string*>(ctx) + path;
    return opendir(full.c_str());
}
// Once readdir returns null, the name becomes empty and the call still succeeds. That is how the
// end of a listing is reported.
static bool d_read(void* d, char* name, uint32_t len, void*) {
    dirent* e = readdir(static_cast<DIR*>(d));
    std::snprintf(name, len, "%s", e != nullptr ? e->d_name : "");
    return true;
}
static bool d_close(void* d, void*) { return closedir(static_cast<DIR*>(d)) == 0; }

// Static, so the drivers handed to gfx_fs_register by address outlive init.
static GfxFsDriver g_drv_c;
static GfxFsDriver g_drv_d;
static std::string g_no_root;

void init(const std::string& root) {
    // Every init restarts the clock at 1000 ms and clears the counters and the log, so each test
    // starts from the same state.
    g_port.now_ms = 1000;
    g_port.allocs = 0;
    g_port.frees = 0;
    g_port.largest_alloc = 0;
    g_port.log_lines.clear();
    g_port.root = root;
    GfxPort p = {};
    p.alloc = t_alloc;
    p.release = t_release;
    p.tick_ms = t_tick;
    p.log = t_log;
    p.mutex = {m_create, m_destroy, m_take, m_give};
    gfx_init(&p);
    // C's ctx points at g_port.root itself, so a later change to port().root changes where later
    // opens on C look.
    g_drv_c = {'C', f_open, f_close, f_read, f_write, f_seek, f_tell, d_open, d_read, d_close, &g_port.root};
    // D copies C's callbacks but takes g_no_root, which nothing assigns. Its paths therefore reach
    // the host unchanged.
    g_drv_d = g_drv_c;
    g_drv_d.letter = 'D';
    g_drv_d.ctx = &g_no_root;
    gfx_fs_register(&g_drv_c);
    gfx_fs_register(&g_drv_d);
}

void deinit() { gfx_deinit(); }

// Example: advance(20) with the default step of 8 runs the handler three times, at +8, +16 and +20
// ms. An ms of 0 runs it not at all.
void advance(uint32_t ms, uint32_t step_ms) {
    while(ms > 0) {
        uint32_t s = ms < step_ms ? ms : step_ms;
        g_port.now_ms += s;
        ms -= s;
        gfx_timer_handler();
    }
}

// Looks for a substring within a single captured line, so text that is split across two lines is
// not found.
bool log_contains(const std::string& text) {
    for(const auto& l : g_port.log_lines) {
        if(l.find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace gfx_test
