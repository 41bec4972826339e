// A storage service on a host SD card in a temporary directory, started once
// per test program, and helpers to run code on threads with an appid.
#pragma once

#include <gtest/gtest.h>

#include <sdcard.h>
#include <storage.h>
#include <tavi/core/core.h>
#include <tavi/port/tavi_hal.h>
#include <tavi/port/tavi_kernel_port.h>
#include <toolbox/json_hooks.h>

#include "kernel_host.h"
#include "tavi_hal_host.h"

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>

namespace storagetest {

namespace fs = std::filesystem;

inline void runtime_init() {
    static bool done = false;
    if(done) return;
    done = true;
    tavi_hal_console_set_fd(2);
    kport_init();
    tavi_thread_init();
    tavi_log_init();
    tavi_record_init();
    tavi_hal_init_early();
    kport_host_start_scheduler_detached();
    kport_task_create("Init", 4096, TaviThreadPriorityInit, [](void*) { tavi_thread_scrub(); }, nullptr);
    json_hooks_init();
}

// Runs body on a thread of the system with this appid and returns when it has ended.
inline void as_app(const char* appid, const std::function<void()>& body) {
    TaviThread* thread = tavi_thread_alloc_ex(
        "Client", 16384,
        [](void* context) -> int32_t {
            (*static_cast<const std::function<void()>*>(context))();
            return 0;
        },
        const_cast<std::function<void()>*>(&body));
    tavi_thread_set_appid(thread, appid);
    tavi_thread_start(thread);
    tavi_thread_join(thread);
    tavi_thread_free(thread);
}

// The card and the service shared by every test of the program.
class StorageService {
public:
    static StorageService& get() {
        static StorageService* service = new StorageService();
        return *service;
    }

    Storage* storage() const {
        return storage_;
    }
    SdCard* card() const {
        return card_;
    }
    // The host file behind a path of the external volume ("apps_data/time/x").
    fs::path ext(const std::string& relative) const {
        return state_ / "external" / relative;
    }

private:
    StorageService() {
        runtime_init();
        char pattern[] = "/tmp/toolbox_test_XXXXXX";
        if(!mkdtemp(pattern)) std::abort();
        root_ = pattern;
        state_ = root_ / "card";
        card_ = sdcard_alloc(state_.c_str());
        sdcard_set_default(card_);
        TaviThread* thread = tavi_thread_alloc_ex("StorageSrv", 16384, storage_srv, nullptr);
        tavi_thread_set_appid(thread, "storage");
        tavi_thread_start(thread);
        storage_ = static_cast<Storage*>(tavi_record_open(RECORD_STORAGE));
        // The card stays until the program ends; its directory goes with it.
        std::atexit([] { std::error_code e; fs::remove_all(get().root_, e); });
    }

    fs::path root_;
    fs::path state_;
    SdCard* card_ = nullptr;
    Storage* storage_ = nullptr;
};

inline std::string read_host(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes a file through the service (so that the card knows it).
inline void put(const char* path, const std::string& content) {
    ASSERT_TRUE(storage_simply_write_entire_file(StorageService::get().storage(), path, content.data(), content.size()))
        << path;
}

inline std::string get(const char* path) {
    Storage* storage = StorageService::get().storage();
    File* file = storage_file_alloc(storage);
    std::string content;
    if(storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        content.resize(storage_file_size(file));
        content.resize(storage_file_read(file, content.data(), content.size()));
    }
    storage_file_free(file);
    return content;
}

// Every log line written while it exists, at every level.
class LogCapture {
public:
    LogCapture() {
        previous_ = tavi_log_get_level();
        tavi_log_set_level(TaviLogLevelTrace);
        tavi_log_add_handler(on_output, this);
    }
    ~LogCapture() {
        tavi_log_remove_handler(on_output, this);
        tavi_log_set_level(previous_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }
    // Whether "[<level>][<tag>] <message>" was logged as a whole line.
    bool has(char level, const char* tag, const std::string& message) {
        const std::string head = std::string("[") + level + "][" + tag + "] \033[0m" + message + "\r\n";
        return text().find(head) != std::string::npos;
    }
    bool contains(const std::string& part) {
        return text().find(part) != std::string::npos;
    }

private:
    static void on_output(const uint8_t* data, size_t size, void* context) {
        auto* self = static_cast<LogCapture*>(context);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->text_.append(reinterpret_cast<const char*>(data), size);
    }
    std::mutex mutex_;
    std::string text_;
    TaviLogLevel previous_;
};

// A directory of the external volume of its own for each test.
inline std::string fresh_dir(const std::string& name) {
    static std::atomic<int> counter{0};
    std::string path = "/ext/t" + std::to_string(counter++) + "_" + name;
    EXPECT_EQ(storage_common_mkdir(StorageService::get().storage(), path.c_str()), FSE_OK) << path;
    return path;
}

// The names in a directory of the external volume, through the service.
inline std::vector<std::string> list(const std::string& path) {
    std::vector<std::string> names;
    File* dir = storage_file_alloc(StorageService::get().storage());
    if(storage_dir_open(dir, path.c_str())) {
        char name[256];
        while(storage_dir_read(dir, nullptr, name, sizeof(name))) names.push_back(name);
    }
    storage_file_free(dir);
    return names;
}

} // namespace storagetest
