// Boot: core initialisation, the init thread, the update boot path and the
// init thread's release loop.
#include "tavi.h"
#include "dovra.h"

#include "tavi/core/core.h"
#include "tavi/port/tavi_hal.h"
#include "tavi/port/tavi_kernel_port.h"

#define TAG "Tavi"

namespace {

int32_t init_task(void* context) {
    (void)context;
    tavi_hal_init();
    dovra_init();
    tavi_background();
    return 0;
}

} // namespace

extern "C" {

// The update boot path is installed by the updater; without it the boot
// returns at once.
__attribute__((weak)) void update_boot_path_run(void) {
}

void tavi_init(void) {
    tavi_check(!kport_in_isr());
    tavi_check(!kport_is_running());
    kport_init();
    tavi_thread_init();
    tavi_log_init();
    tavi_record_init();
}

void tavi_run(void) {
    tavi_check(!kport_in_isr());
    tavi_check(!kport_is_running());
    kport_start_scheduler();
    tavi_crash("Scheduler returned");
}

void tavi_background(void) {
    tavi_thread_scrub();
}

int tavi_main(void) {
    tavi_init();
    tavi_hal_init_early();

    TaviThread* init = tavi_thread_alloc_ex("Init", 4096, init_task, nullptr);
    tavi_thread_set_priority(init, TaviThreadPriorityInit);

    if(tavi_hal_nvm_get_boot_mode() == TaviHalNvmBootModeUpdate) {
        tavi_delay_ms(200);
        tavi_hal_nvm_set_boot_mode(TaviHalNvmBootModeNormal);
        update_boot_path_run();
        tavi_hal_power_reset();
    }
    tavi_thread_start(init);
    tavi_run();
    return 0;
}

} // extern "C"
