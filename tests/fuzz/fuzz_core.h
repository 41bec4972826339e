// Shared by the harnesses of firmware code: the core runtime (and the storage service over a temporary card)
// started once per process, and fatal checks turned into aborts that libFuzzer records with their input.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>

#include "test_support/core.h"
#include "test_support/temp_dir.h"

#ifdef ZUVO_FUZZ_WITH_STORAGE
// The host card: its allocation and the default card the storage service takes.
#include "sdcard_i.h"
#include <storage.h>
#include <toolbox/json_hooks.h>
#endif

namespace zuvofuzz {

// The host ends the process with _exit after a crash report; libFuzzer saves the input only on a signal.
inline void abort_on_crash(int code) {
    if(code == TAVI_HOST_EXIT_CRASH) std::abort();
}

// The kernel, records and a quiet log, once per process; a fatal check aborts.
inline void start_core() {
    static const bool started = [] {
        zuvotest::start_core_quiet();
        tavi_hal_host_set_exit_hook(abort_on_crash);
        return true;
    }();
    (void)started;
}

// Runs body on a firmware thread with the appid "fuzz" (the firmware's blocking calls need one) and returns
// when it is done. One thread serves every input: starting and joining a thread each time would cost more
// than most inputs.
struct FirmwareWorker {
    std::mutex mutex;
    std::condition_variable changed;
    const std::function<void()>* job = nullptr;
};

// Never destroyed: its thread waits on it until the process ends.
inline FirmwareWorker& firmware_worker() {
    static FirmwareWorker* worker = new FirmwareWorker();
    return *worker;
}

inline void on_firmware_thread(const std::function<void()>& body) {
    FirmwareWorker& worker = firmware_worker();
    static const bool started = [] {
        start_core();
        zuvotest::start_thread(
            [](void*) -> int32_t {
                FirmwareWorker& self = firmware_worker();
                std::unique_lock lock(self.mutex);
                while(true) {
                    self.changed.wait(lock, [&] { return self.job != nullptr; });
                    (*self.job)();
                    self.job = nullptr;
                    self.changed.notify_all();
                }
                return 0;
            },
            "Fuzz", 64 * 1024, "fuzz");
        return true;
    }();
    (void)started;
    std::unique_lock lock(worker.mutex);
    worker.job = &body;
    worker.changed.notify_all();
    worker.changed.wait(lock, [&] { return worker.job == nullptr; });
}

#ifdef ZUVO_FUZZ_WITH_STORAGE
// A host SD card in a temporary directory (removed at exit) and the storage service over it.
inline Storage* start_storage() {
    static Storage* storage = [] {
        start_core();
        json_hooks_init();
        // In memory where there is a memory file system: the card syncs what it writes.
        const bool shm = std::filesystem::is_directory("/dev/shm");
        static const std::string root = zuvotest::make_temp_dir(shm ? "/dev/shm/zuvo-fuzz-" : "/tmp/zuvo-fuzz-");
        if(root.empty()) std::abort();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        });
        SdCard* card = sdcard_alloc((root + "/card").c_str());
        sdcard_set_default(card);
        return zuvotest::start_service<Storage>(storage_srv, "StorageSrv", 64 * 1024, RECORD_STORAGE, "storage");
    }();
    return storage;
}
#endif

} // namespace zuvofuzz
