// The crash report that every fatal check ends in.
#include "check.h"
#include "log.h"
#include "memmgr.h"
#include "thread.h"

#include "tavi/port/tavi_hal.h"
#include "tavi/port/tavi_kernel_port.h"

#include <cstdio>
#include <cstring>

namespace {

TaviCrashHandler g_crash_handler = nullptr;
volatile bool g_crashing = false;
KportTask* volatile g_crashing_task = nullptr;

void out(const char* text) {
    tavi_log_tx_unlocked(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
}

void out_u(unsigned long value) {
    char buffer[24];
    std::snprintf(buffer, sizeof(buffer), "%lu", value);
    out(buffer);
}

void out_hex(unsigned long value) {
    char buffer[24];
    std::snprintf(buffer, sizeof(buffer), "%lx", value);
    out(buffer);
}

} // namespace

void tavi_crash_set_handler(TaviCrashHandler handler) {
    g_crash_handler = handler;
}

void tavi_crash_impl(const char* message) {
    // A crash raised while reporting a crash goes straight to the halt. Another
    // thread that fails meanwhile (the host keeps running the others) waits, so
    // that the first report is written in full.
    KportTask* self = kport_is_running() ? kport_task_current() : nullptr;
    kport_critical_enter();
    bool first = !g_crashing;
    if(first) {
        g_crashing = true;
        g_crashing_task = self;
    }
    kport_critical_exit();
    if(!first) {
        if(self && self != g_crashing_task) kport_task_suspend_self();
        tavi_hal_halt();
    }

    // A line another thread is writing may finish first; after that the log
    // belongs to the report.
    tavi_log_hold_for_crash(100);

    // The host has no processor registers of the device to save; the values
    // shown stand for r0..r11 and the caller's return address.
    uintptr_t registers[12] = {};
    registers[0] = reinterpret_cast<uintptr_t>(message);
    uintptr_t lr = reinterpret_cast<uintptr_t>(__builtin_return_address(0));

    const char* text;
    if(message == TAVI_CRASH_FATAL) {
        text = "Fatal Error";
    } else if(message == TAVI_CRASH_ASSERT) {
        text = "tavi_assert failed";
    } else if(message == TAVI_CRASH_CHECK) {
        text = "tavi_check failed";
    } else {
        text = message;
    }

    out("\r\n\033[0;31m[CRASH]");
    bool in_isr = kport_in_isr();
    if(in_isr) {
        out("[ISR ");
        // The host's stand-ins for interrupts have names but no numbers.
        const char* name = tavi_hal_interrupt_get_name();
        out(name && *name ? name : "unknown");
        out("] ");
    } else {
        KportTask* task = kport_is_running() ? kport_task_current() : nullptr;
        TaviThread* thread = task ? static_cast<TaviThread*>(kport_task_tls_get(task, 1)) : nullptr;
        const char* name = thread ? tavi_thread_get_name(tavi_thread_get_id(thread)) : nullptr;
        if(!name && task) name = kport_task_name(task);
        out("[");
        out(name && *name ? name : "main");
        out("] ");
    }
    out(text);
    for(int i = 0; i < 12; i++) {
        out("\r\n\tr");
        out_u((unsigned long)i);
        out(" : ");
        out_hex(registers[i]);
    }
    out("\r\n\tlr : ");
    out_hex(lr);
    if(!in_isr) {
        out("\r\n\tstack watermark: ");
        out_u(kport_is_running() ? kport_task_stack_min_free(kport_task_current()) : 0);
    }
    out("\r\n\t     heap total: ");
    out_u(memmgr_get_total_heap());
    out("\r\n\t      heap free: ");
    out_u(memmgr_get_free_heap());
    out("\r\n\t heap watermark: ");
    out_u(memmgr_get_minimum_free_heap());
    out("\r\n\n");
    if(g_crash_handler) {
        g_crash_handler();
    } else {
        out("No additional crash handler defined.\r\n");
    }
    out("\r\nSystem halted. Connect debugger for more info\r\n\033[0m\r\n");
    tavi_hal_debug_enable();
    tavi_hal_halt();
}
