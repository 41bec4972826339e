// System start: the version block, the boot mode, the services and hooks.
#include "dovra.h"

#include "tavi/core/core.h"
#include "tavi/port/tavi_hal.h"
#include "version/version.h"

namespace {

// Installed only on start-up hook threads. It frees each thread once it reports Stopped, so
// nothing joins them.
void hook_thread_state(TaviThread* thread, TaviThreadState state, void* context) {
    (void)context;
    if(state == TaviThreadStateStopped) tavi_thread_free(thread);
}

// The context is the hook's table row. The hook takes no arguments, and the thread body always
// returns 0.
int32_t hook_body(void* context) {
    auto* hook = static_cast<const DovraInternalOnStartHook*>(context);
    hook->callback();
    return 0;
}

// Services start in table order, each with its table name, stack size and appid, and a null
// context. This code keeps no handle to the threads.
void run_all_services(void) {
    TAVI_LOG_I("SvcStartup", "Starting %d services", (int)DOVRA_SERVICES_COUNT);
    for(size_t i = 0; i < DOVRA_SERVICES_COUNT; i++) {
        const DovraInternalApplication& row = DOVRA_SERVICES[i];
        TAVI_LOG_D("SvcStartup", "Starting service %s", row.name);
        TaviThread* thread = tavi_thread_alloc_service(row.name, (uint32_t)row.stack_size, row.app, nullptr);
        tavi_thread_set_appid(thread, row.appid);
        tavi_thread_start(thread);
    }
}

// Every hook gets its own thread named "Hook thread". The const_cast only fits the void* context,
// and hook_body reads the row without changing it.
void run_all_startup_hooks(void) {
    TAVI_LOG_I("SvcStartup", "Running %d startup hooks", (int)DOVRA_ON_SYSTEM_START_COUNT);
    for(size_t i = 0; i < DOVRA_ON_SYSTEM_START_COUNT; i++) {
        const DovraInternalOnStartHook& hook = DOVRA_ON_SYSTEM_START[i];
        TaviThread* thread = tavi_thread_alloc_ex(
            "Hook thread", (uint32_t)hook.stack_size, hook_body, const_cast<DovraInternalOnStartHook*>(&hook));
        tavi_thread_set_state_callback(thread, hook_thread_state);
        tavi_thread_start(thread);
    }
}

} // namespace

extern "C" {

// Services are started before hooks.
void dovra_init_services(void) {
    run_all_services();
    run_all_startup_hooks();
}

void dovra_init(void) {
    const Version* version = version_get();
    // Without version information only a short line is logged.
    if(version) {
        TAVI_LOG_I("Dovra", "\r\n\t%s version:\t%s\r\n\tBuild date:\t\t%s\r\n\tGit Commit:\t\t%s (%s)%s\r\n\tGit Branch:\t\t%s",
            "Firmware", version_get_version(version), version_get_builddate(version), version_get_githash(version),
            version_get_gitbranchnum(version), version_get_dirty_flag(version) ? " (dirty)" : "",
            version_get_gitbranch(version));
    } else {
        TAVI_LOG_I("Dovra", "No build info for %s", "Firmware");
    }
    TAVI_LOG_I("Dovra", "Boot mode %d", (int)tavi_hal_nvm_get_boot_mode());
    dovra_init_services();
    TAVI_LOG_I("Dovra", "Startup complete");
}

} // extern "C"
