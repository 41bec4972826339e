// The hardware layer operations the core runtime calls: start-up, non-volatile
// flags, real-time clock, memory regions, console, reset and power. The host
// build implements them in targets/host/hal.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

void tavi_hal_init_early(void);
void tavi_hal_init(void);

// Non-volatile memory.
typedef enum {
    TaviHalNvmBootModeNormal = 0,
    TaviHalNvmBootModeUpdate = 1,
} TaviHalNvmBootMode;

typedef enum {
    TaviHalNvmFlagDebug = (1u << 0),
    TaviHalNvmFlagFactoryReset = (1u << 1),
    TaviHalNvmFlagSettingsReset = (1u << 2),
} TaviHalNvmFlag;

TaviHalNvmBootMode tavi_hal_nvm_get_boot_mode(void);
void tavi_hal_nvm_set_boot_mode(TaviHalNvmBootMode mode);
bool tavi_hal_nvm_is_flag_set(TaviHalNvmFlag flag);
void tavi_hal_nvm_set_flag(TaviHalNvmFlag flag);
void tavi_hal_nvm_reset_flag(TaviHalNvmFlag flag);
void tavi_hal_nvm_reset(void);

// Real-time clock, always UTC.
uint32_t tavi_hal_rtc_get_timestamp(void); // seconds since the Unix epoch
int64_t tavi_hal_rtc_get_timestamp_ms(void); // milliseconds since the Unix epoch
void tavi_hal_rtc_set_timestamp_ms(int64_t timestamp_ms);

// Memory.
typedef enum {
    TaviHalMemoryHeapTrackModeNone = 0,
    TaviHalMemoryHeapTrackModeMain = 1,
    TaviHalMemoryHeapTrackModeTree = 2,
    TaviHalMemoryHeapTrackModeAll = 3,
} TaviHalMemoryHeapTrackMode;

typedef struct {
    void* start;
    size_t size;
} TaviHalMemoryRegion;

TaviHalMemoryRegion tavi_hal_memory_get_region(void); // the heap region
void* tavi_hal_memory_alloc(size_t size); // from the pool; null when exhausted
size_t tavi_hal_memory_get_free(void);
size_t tavi_hal_memory_max_pool_block(void);
TaviHalMemoryHeapTrackMode tavi_hal_memory_get_heap_track_mode(void);

// Random numbers from the hardware generator: fills the buffer (network identifiers, ports, keys).
void tavi_hal_random_fill(void* buffer, size_t size);

// Interrupts and the processor.
const char* tavi_hal_interrupt_get_name(void); // name of the running interrupt, or null
uint32_t tavi_hal_interrupt_get_time_in_isr_total(void);
void tavi_hal_cortex_delay_us(uint32_t microseconds);
void tavi_hal_debug_enable(void);

// Console: writes bytes straight to the serial console (used by the console
// log handler and by the crash path).
void tavi_hal_console_tx(const uint8_t* data, size_t length);

// Power.
void tavi_hal_power_reset(void) __attribute__((noreturn));
void tavi_hal_power_off(void) __attribute__((noreturn));
// Ends the device after a crash report.
void tavi_hal_halt(void) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif
