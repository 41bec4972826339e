// A storage service on a host SD card in a temporary directory, started once
// per test program, and helpers to run code on threads with an appid.
#pragma once

#include <gtest/gtest.h>

#include <sdcard_host.h>
#include <storage.h>
#include <tavi/core/core.h>
#include <tavi/port/tavi_hal.h>
#include <tavi/port/tavi_kernel_port.h>
#include <toolbox/json_hooks.h>

#include "test_support/core.h"
#include "test_support/host_files.h"
#include "test_support/log_capture.h"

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
    zuvotest::start_core_with_init_task();
    json_hooks_init();
}

// Runs body on a thread of the system with this appid and returns when it has ended.
inline void as_app(const char* appid, const std::function<void()>& body) {
    zuvotest::run_on_thread(body, "Client", 16384, appid);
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
        storage_ = zuvotest::start_service<Storage>(storage_srv, "StorageSrv", 16384, RECORD_STORAGE, "storage");
        // The card stays until the program ends; its directory goes with it.
        std::atexit([] { std::error_code e; fs::remove_all(get().root_, e); });
    }

    fs::path root_;
    fs::path state_;
    SdCard* card_ = nullptr;
    Storage* storage_ = nullptr;
};

using zuvotest::read_host;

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
class LogCapture : public zuvotest::LogCapture {
public:
    LogCapture()
        : zuvotest::LogCapture(TaviLogLevelTrace) {
    }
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
