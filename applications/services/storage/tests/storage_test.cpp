// Tests of the storage service on the host SD card: aliases, containment, the open-conflict rule,
// read-only backup volume, rename and copy, helpers, the POSIX-style layer, volumes and shutdown.
#include "storage_i.h"
#include "storage_posix.h"

#include <gtest/gtest.h>

#include "kernel_host.h"
#include "sdcard_host.h"
#include "tavi/port/tavi_hal.h"
#include "tavi/port/tavi_kernel_port.h"
#include "tavi_hal_host.h"
#include "test_support/core.h"
#include "test_support/host_files.h"
#include "test_support/log_capture.h"
#include "test_support/wait.h"

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Called from each test's SetUp, before the card or service is made.
void runtime_init() {
    zuvotest::start_core_quiet();
}

// Polls done every millisecond for up to limit_ms (20 s by default) and returns false on timeout.
bool wait_until(const std::function<bool()>& done, int limit_ms = 20000) {
    return zuvotest::wait_until(done, std::chrono::milliseconds(limit_ms), std::chrono::milliseconds(1));
}

// A body running on a thread of the system with an appid.
class Worker {
public:
    // The thread starts at once and receives this, so a Worker must stay at its address until
    // joined; callers hold it on the stack or through unique_ptr.
    Worker(const char* appid, std::function<void()> body) : body_(std::move(body)) {
        thread_ = tavi_thread_alloc_ex("Client", 16384, run, this);
        tavi_thread_set_appid(thread_, appid);
        tavi_thread_start(thread_);
    }
    // Joining in the destructor makes a Worker leaving scope block until its body returns.
    ~Worker() { join(); }
    bool finished() const { return finished_.load(); }
    // Clearing thread_ after the free makes a second join, such as the destructor's after an
    // explicit join, do nothing.
    void join() {
        if(thread_ != nullptr) {
            tavi_thread_join(thread_);
            tavi_thread_free(thread_);
            thread_ = nullptr;
        }
    }

private:
    static int32_t run(void* context) {
        auto* worker = static_cast<Worker*>(context);
        worker->body_();
        // Set only after body returns, so a body that hangs leaves finished() false, which
        // returns() and the tests' wait_until checks rely on.
        worker->finished_.store(true);
        return 0;
    }
    std::function<void()> body_;
    TaviThread* thread_ = nullptr;
    std::atomic<bool> finished_{false};
};

void as_app(const char* appid, const std::function<void()>& body) {
    // The Worker is destroyed at the end of this scope and joins, so as_app runs body
    // synchronously under the given appid.
    Worker worker(appid, body);
}

// Runs body on a client thread of appid "test" and waits for it with a generous limit. A body still
// waiting then can never be released, so the test program ends there, saying which call hangs.
void returns(const std::string& what, const std::function<void()>& body) {
    // Held through unique_ptr so the timeout path can exit without running the destructor, whose
    // join would wait for the hanging thread.
    auto worker = std::make_unique<Worker>("test", body);
    if(!wait_until([&] { return worker->finished(); }, 60000)) {
        std::fprintf(stderr, "%s does not return: it waits for ever\n", what.c_str());
        // Flushed by hand because std::_Exit does not flush streams.
        std::fflush(stderr);
        std::_Exit(1);
    }
}

using zuvotest::read_host;
using zuvotest::write_host;

// Maps each path relative to root to "dir", "link" or "file:" plus its content; symlink_status
// keeps links from being followed. Comparing two snapshots shows any change to the host tree.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for(auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto status = fs::symlink_status(it->path());
        entries[fs::relative(it->path(), root).string()] =
            fs::is_directory(status) ? "dir" : fs::is_symlink(status) ? "link" : "file:" + read_host(it->path());
    }
    return entries;
}

class StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_init();
        char pattern[] = "/tmp/storage_test_XXXXXX";
        // mkdtemp replaces the XXXXXX in pattern in place, so root_ takes the unique name it made.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        state_ = root_ / "card";
        // Attached before start() so messages logged while mounting volumes are captured.
        log_.attach();
    }

    void TearDown() override {
        if(storage_ != nullptr) {
            // The gate is opened first because a test may leave the service parked at a closed
            // gate, where it would never take the stop request.
            tavi_event_flag_set(storage_->gate, STORAGE_GATE_OPEN);
            as_app("test", [this] { storage_stop(storage_); });
            // The service thread is joined before storage_free, so the storage is not freed while
            // storage_run still uses it.
            service_->join();
            storage_free(storage_);
        }
        log_.detach();
        sdcard_free(card_);
        fs::remove_all(root_);
    }

    // The service on a card with this description (the default card when empty).
    void start(const std::string& description = "") {
        if(!description.empty()) {
            fs::create_directories(state_);
            // The description is written before sdcard_alloc, so it is in place when the card is
            // allocated.
            write_host(state_ / "card.conf", description);
        }
        card_ = sdcard_alloc(state_.c_str());
        storage_ = storage_alloc(card_);
        service_ = std::make_unique<Worker>("storage", [this] {
            storage_mount_volumes(storage_);
            storage_posix_init(storage_);
            // started_ is set after mounting, so the log already holds any mount messages when
            // start() returns.
            started_.store(true);
            storage_run(storage_);
        });
        ASSERT_TRUE(wait_until([this] { return started_.load(); }));
    }

    // Starts a client whose first request the service takes only once it is queued, and returns when
    // the service has answered it: what the storage thread wrote into the client's handle can then be
    // read here without a race (polling a handle the storage thread writes is one).
    std::unique_ptr<Worker> start_answered(std::function<void()> body) {
        // The service answers one more request, then stops at the closed gate.
        tavi_event_flag_clear(storage_->gate, STORAGE_GATE_OPEN);
        // Answered, and as_app waits for the answer; the service then stops at the closed gate
        // before taking another request.
        as_app("test", [this] { storage_common_exists(storage_, "/ext"); });
        auto client = std::make_unique<Worker>("test", std::move(body));
        // A count of 1 means the client's request is queued but not taken, so the client is
        // blocked inside its call.
        EXPECT_TRUE(wait_until([this] { return tavi_message_queue_get_count(storage_->message_queue) == 1; }));
        tavi_event_flag_set(storage_->gate, STORAGE_GATE_OPEN);
        // Answered after the client's request, so after everything that request wrote.
        as_app("test", [this] { storage_common_exists(storage_, "/ext"); });
        return client;
    }

    // Host directories backing the volumes: "/ext" is state_/external and "/bkp" is state_/backup,
    // used to check results outside the service.
    fs::path ext(const std::string& path = "") const { return state_ / "external" / path; }
    fs::path bkp(const std::string& path = "") const { return state_ / "backup" / path; }

    std::string get(const char* path) {
        std::string text(4096, '\0');
        // A 16-byte buffer yields at most 15 bytes, as ReadEntireFileAlwaysTerminates shows, so
        // get returns at most 4095 bytes; resize trims the rest.
        const size_t size = storage_simply_read_entire_file(storage_, path, text.data(), text.size());
        text.resize(size);
        return text;
    }

    bool put(const char* path, const std::string& text) {
        return storage_simply_write_entire_file(storage_, path, text.data(), text.size());
    }

    fs::path root_;
    fs::path state_;
    SdCard* card_ = nullptr;
    Storage* storage_ = nullptr;
    std::unique_ptr<Worker> service_;
    std::atomic<bool> started_{false};
    // Created detached; SetUp attaches it and TearDown detaches it.
    zuvotest::LogCapture log_{zuvotest::LogCapture::Detached{}};
};

// ---- Paths ----

TEST_F(StorageTest, DataAndAssetsFollowTheCallersAppid) {
    start();
    // For appid "time", "/data" resolves to /ext/apps_data/time and "/assets" to
    // /ext/apps_assets/time, as the resolved strings show.
    as_app("time", [this] {
        EXPECT_TRUE(put("/data/x.json", "time's"));
        EXPECT_EQ(get("/data/x.json"), "time's");
        EXPECT_TRUE(storage_dir_exists(storage_, "/data"));
        TaviString* path = tavi_string_alloc_set_str("/data/y.json");
        storage_common_resolve_path_and_ensure_app_directory(storage_, path);
        EXPECT_STREQ(tavi_string_get_cstr(path), "/ext/apps_data/time/y.json");
        tavi_string_set_str(path, "/assets/logo.image");
        storage_common_resolve_path_and_ensure_app_directory(storage_, path);
        EXPECT_STREQ(tavi_string_get_cstr(path), "/ext/apps_assets/time/logo.image");
        tavi_string_free(path);
    });
    EXPECT_EQ(read_host(ext("apps_data/time/x.json")), "time's");
    as_app("audio", [this] {
        // "audio" gets its own data directory, so time's x.json is invisible to it.
        EXPECT_FALSE(storage_file_exists(storage_, "/data/x.json"));
        EXPECT_TRUE(put("/data/x.json", "audio's"));
        // A missing asset reports FSE_NOT_EXIST, not FSE_INVALID_NAME, since "/assets" is a whole
        // alias.
        EXPECT_EQ(storage_common_stat(storage_, "/assets/none", nullptr), FSE_NOT_EXIST);
    });
    EXPECT_EQ(read_host(ext("apps_data/audio/x.json")), "audio's");
    EXPECT_EQ(read_host(ext("apps_data/time/x.json")), "time's");
}

TEST_F(StorageTest, OnlyWholeAliasesAndVolumesMatch) {
    start();
    struct Case {
        const char* path;
        FS_Error expected;
    };
    const std::string too_long = "/data/" + std::string(245, 'n');   // fits alone, not with the alias
    const std::string far_too_long = "/ext/" + std::string(300, 'n');
    // Aliases and volumes match only as whole first components: "/database" and "/extra" are
    // rejected. Empty, relative, dot-dot (with either slash), colon and overlong paths are also
    // refused.
    const Case cases[] = {
        {"/database/x", FSE_INVALID_NAME},
        {"/assetsx/x", FSE_INVALID_NAME},
        {"/dataset", FSE_INVALID_NAME},
        {"/extra/file", FSE_INVALID_NAME},
        {"/bkpfile", FSE_INVALID_NAME},
        {"/", FSE_INVALID_NAME},
        {"", FSE_INVALID_NAME},
        {"ext/file", FSE_INVALID_NAME},
        {"/ext/../card.conf", FSE_INVALID_NAME},
        {"/ext/a\\..\\..\\card.conf", FSE_INVALID_NAME},
        {"/data/../../card.conf", FSE_INVALID_NAME},
        {"/ext/bad:name", FSE_INVALID_NAME},
        {too_long.c_str(), FSE_INVALID_NAME},
        {far_too_long.c_str(), FSE_INVALID_NAME},
    };
    // Taken before the calls so the check below proves the refused calls left the host tree
    // unchanged.
    const auto before = snapshot(root_);
    as_app("time", [&] {
        for(const Case& c : cases) {
            File* file = storage_file_alloc(storage_);
            EXPECT_FALSE(storage_file_open(file, c.path, FSAM_WRITE, FSOM_CREATE_ALWAYS)) << c.path;
            EXPECT_EQ(storage_file_get_error(file), c.expected) << c.path;
            EXPECT_FALSE(storage_file_is_open(file));
            storage_file_free(file);
            // mkdir and remove must refuse each path with the same error as open.
            EXPECT_EQ(storage_common_mkdir(storage_, c.path), c.expected) << c.path;
            EXPECT_EQ(storage_common_remove(storage_, c.path), c.expected) << c.path;
        }
    });
    // The mkdir of a "/data" path made time's directory; nothing else changed.
    auto after = snapshot(root_);
    // The directories made by resolving "/data" for "time", and the .:order entries, are dropped
    // from both sides, so only other changes are compared.
    after.erase("card/external/apps_data");
    after.erase("card/external/apps_data/time");
    after.erase("card/external/.:order");
    after.erase("card/external/apps_data/.:order");
    auto expected = before;
    expected.erase("card/external/.:order");
    EXPECT_EQ(after, expected);
}

TEST_F(StorageTest, EquivalentPathsIgnoreCaseAndRepeatedSlashes) {
    start();
    as_app("time", [this] {
        // Comparison ignores case and doubled or trailing slashes, and resolves aliases; with
        // false the two paths must be equivalent.
        EXPECT_TRUE(storage_common_equivalent_path(storage_, "/ext/Dir/a.TXT", "/ext//dir/A.txt/", false));
        EXPECT_TRUE(storage_common_equivalent_path(storage_, "/data/x", "/ext/apps_data/TIME/X", false));
        EXPECT_FALSE(storage_common_equivalent_path(storage_, "/ext/a", "/bkp/a", false));
        // With true the first path must be a whole-component prefix: "/ext/a" covers itself and
        // "/ext/A/b", but not "/ext/ab".
        EXPECT_TRUE(storage_common_equivalent_path(storage_, "/ext/a", "/ext/A/b", true));
        EXPECT_TRUE(storage_common_equivalent_path(storage_, "/ext/a", "/ext/a", true));
        EXPECT_FALSE(storage_common_equivalent_path(storage_, "/ext/a", "/ext/ab", true));
        EXPECT_FALSE(storage_common_equivalent_path(storage_, "/ext/a/b", "/ext/a", true));
    });
}

// ---- The open-conflict rule ----

TEST_F(StorageTest, ReadersShareAWriterWaitsWhateverTheSpelling) {
    // Two readers share a file under different spellings; a writer is refused, then waits until
    // every reader has closed.
    start();
    as_app("test", [this] { ASSERT_TRUE(put("/ext/Shared.txt", "old")); });
    // Held by the test's own thread, which outlives the clients (a handle belongs to its opener).
    File* reader1 = storage_file_alloc(storage_);
    File* reader2 = storage_file_alloc(storage_);
    ASSERT_TRUE(storage_file_open(reader1, "/ext/shared.txt", FSAM_READ, FSOM_OPEN_EXISTING));
    ASSERT_TRUE(storage_file_open(reader2, "/ext//SHARED.TXT", FSAM_READ, FSOM_OPEN_EXISTING));
    File* writer = nullptr;
    // The writer handle is allocated on a client thread with appid "test".
    as_app("test", [&] { writer = storage_file_alloc(storage_); });
    auto writing = start_answered([&] {
        ASSERT_TRUE(storage_file_open(writer, "/ext/SHARED.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        storage_file_write(writer, "new", 3);
        storage_file_close(writer);
    });
    // The writer has been refused once and now waits for a close.
    EXPECT_EQ(writer->error_id, FSE_ALREADY_OPEN);
    EXPECT_FALSE(writing->finished());
    // Freeing a reader releases its hold; one reader remains, so the writer must still wait.
    as_app("test", [&] { storage_file_free(reader1); });
    EXPECT_FALSE(writing->finished()) << "one reader still holds the file";
    as_app("test", [&] { storage_file_free(reader2); });
    // After the second free no reader remains, so the waiting open proceeds and the writer
    // finishes.
    ASSERT_TRUE(wait_until([&] { return writing->finished(); }));
    as_app("test", [&] {
        EXPECT_EQ(get("/ext/shared.txt"), "new");
        storage_file_free(writer);
    });
}

// A directory opens once at a time, whatever the spelling; a removal fails at once with
// FSE_ALREADY_OPEN, while a second open waits for the close.
TEST_F(StorageTest, ADirectoryOpensOnceAtATime) {
    start();
    // Held by the test's own thread, which outlives the client (a handle belongs to its opener).
    File* first = storage_file_alloc(storage_);
    File* second = storage_file_alloc(storage_);
    ASSERT_TRUE(storage_simply_mkdir(storage_, "/ext/dir"));
    ASSERT_TRUE(storage_dir_open(first, "/ext/dir"));
    as_app("test", [&] {
        EXPECT_EQ(storage_common_remove(storage_, "/ext/Dir"), FSE_ALREADY_OPEN) << "a removal does not wait";
    });
    auto opening = start_answered([&] {
        EXPECT_TRUE(storage_dir_open(second, "/ext/DIR"));
        storage_dir_close(second);
    });
    EXPECT_EQ(second->error_id, FSE_ALREADY_OPEN);
    EXPECT_FALSE(opening->finished());
    as_app("test", [&] { storage_dir_close(first); });
    ASSERT_TRUE(wait_until([&] { return opening->finished(); }));
    as_app("test", [&] {
        storage_file_free(first);
        storage_file_free(second);
    });
}

// Opens that fail, on a missing file with FSOM_OPEN_EXISTING or on a directory as a file, leave no
// hold: the same thread can then create the file and open the directory.
TEST_F(StorageTest, AFailedOpenBlocksNobody) {
    start();
    as_app("test", [&] {
        ASSERT_TRUE(storage_simply_mkdir(storage_, "/ext/dir"));
        // Handles whose open failed, kept open-ended by their owner.
        File* missing = storage_file_alloc(storage_);
        File* directory = storage_file_alloc(storage_);
        EXPECT_FALSE(storage_file_open(missing, "/ext/new.txt", FSAM_READ_WRITE, FSOM_OPEN_EXISTING));
        EXPECT_EQ(storage_file_get_error(missing), FSE_NOT_EXIST);
        EXPECT_FALSE(storage_file_open(directory, "/ext/dir", FSAM_WRITE, FSOM_OPEN_ALWAYS));
        EXPECT_EQ(storage_file_get_error(directory), FSE_DENIED);
        File* writer = storage_file_alloc(storage_);
        EXPECT_TRUE(storage_file_open(writer, "/ext/new.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        storage_file_free(writer);
        File* dir = storage_file_alloc(storage_);
        EXPECT_TRUE(storage_dir_open(dir, "/ext/dir"));
        storage_file_free(dir);
        EXPECT_TRUE(storage_simply_remove(storage_, "/ext/new.txt"));
        storage_file_free(missing);
        storage_file_free(directory);
    });
}

// A conflict with a handle the same thread holds fails at once with FSE_ALREADY_OPEN instead of
// waiting, since that wait could never end; returns() ends the program if any call hangs.
TEST_F(StorageTest, AThreadIsNotMadeToWaitForItsOwnHandle) {
    start();
    as_app("test", [this] {
        ASSERT_TRUE(storage_simply_mkdir(storage_, "/ext/dir"));
        ASSERT_TRUE(put("/ext/dir/f", "f"));
    });
    returns("reopening what the thread holds", [this] {
        File* dir = storage_file_alloc(storage_);
        File* again = storage_file_alloc(storage_);
        ASSERT_TRUE(storage_dir_open(dir, "/ext/dir"));
        EXPECT_FALSE(storage_dir_open(again, "/ext/DIR"));
        EXPECT_EQ(storage_file_get_error(again), FSE_ALREADY_OPEN);
        EXPECT_FALSE(storage_simply_remove_recursive(storage_, "/ext/dir")) << "the walk down reopens the directory";
        File* reader = storage_file_alloc(storage_);
        File* writer = storage_file_alloc(storage_);
        ASSERT_TRUE(storage_file_open(reader, "/ext/dir/f", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_FALSE(storage_file_open(writer, "/ext/dir/f", FSAM_WRITE, FSOM_OPEN_EXISTING));
        EXPECT_EQ(storage_file_get_error(writer), FSE_ALREADY_OPEN);
        for(File* file : {dir, again, reader, writer}) {
            storage_file_free(file);
        }
    });
    // The recursive removal failed, so the file is untouched on the host.
    EXPECT_EQ(read_host(ext("dir/f")), "f");
}

TEST_F(StorageTest, ClosesAreAnnounced) {
    start();
    std::vector<StorageEventType> events;
    // The callback appends each event's type; the service publishes on its pubsub.
    TaviPubSubSubscription* subscription = tavi_pubsub_subscribe(
        storage_get_pubsub(storage_),
        [](const void* message, void* context) {
            static_cast<std::vector<StorageEventType>*>(context)->push_back(
                static_cast<const StorageEvent*>(message)->type);
        },
        &events);
    as_app("test", [&] {
        File* file = storage_file_alloc(storage_);
        ASSERT_TRUE(storage_file_open(file, "/ext/f", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        storage_file_close(file);
        // The same handle is reused: after the file close it opens a directory, giving one event
        // of each kind in order.
        ASSERT_TRUE(storage_dir_open(file, "/ext"));
        storage_dir_close(file);
        storage_file_free(file);
    });
    // Unsubscribed before the check, so no later event changes events.
    tavi_pubsub_unsubscribe(storage_get_pubsub(storage_), subscription);
    EXPECT_EQ(events, (std::vector<StorageEventType>{StorageEventTypeFileClose, StorageEventTypeDirClose}));
}

// ---- Volumes ----

TEST_F(StorageTest, TheBackupVolumeIsReadOnlyUntilUnlocked) {
    start();
    as_app("test", [this] {
        uint64_t total = 0;
        bool read_only = false;
        // The backup volume starts locked and reports 256 << 20 = 268,435,456 bytes in total.
        ASSERT_EQ(storage_common_fs_info(storage_, "/bkp", &total, nullptr, &read_only), FSE_OK);
        EXPECT_TRUE(read_only);
        EXPECT_EQ(total, 256ull << 20);
        // While locked, writing, mkdir, format and unmount are all refused.
        EXPECT_FALSE(put("/bkp/crypto_backup.bin", "x"));
        EXPECT_EQ(storage_common_mkdir(storage_, "/bkp/dir"), FSE_DENIED);
        EXPECT_EQ(storage_sd_format(storage_, "/bkp"), FSE_DENIED);
        EXPECT_EQ(storage_sd_unmount(storage_, "/bkp"), FSE_DENIED);
        // Unlocking allows the write; locking again keeps reads allowed but refuses removal.
        storage_backup_set_readonly(storage_, false);
        EXPECT_TRUE(put("/bkp/crypto_backup.bin", "x"));
        storage_backup_set_readonly(storage_, true);
        EXPECT_EQ(get("/bkp/crypto_backup.bin"), "x") << "reading stays allowed";
        EXPECT_EQ(storage_common_remove(storage_, "/bkp/crypto_backup.bin"), FSE_DENIED);
        File* file = storage_file_alloc(storage_);
        // FSOM_CREATE_ALWAYS is refused even with read access because it truncates;
        // FSOM_OPEN_ALWAYS on a missing file would create it.
        EXPECT_FALSE(storage_file_open(file, "/bkp/crypto_backup.bin", FSAM_READ, FSOM_CREATE_ALWAYS))
            << "truncating changes the volume";
        EXPECT_EQ(storage_file_get_error(file), FSE_DENIED);
        EXPECT_FALSE(storage_file_open(file, "/bkp/new.bin", FSAM_READ, FSOM_OPEN_ALWAYS));
        EXPECT_EQ(storage_file_get_error(file), FSE_DENIED);
        storage_file_free(file);
    });
    EXPECT_FALSE(fs::exists(bkp("new.bin")));
    EXPECT_EQ(read_host(bkp("crypto_backup.bin")), "x");
}

TEST_F(StorageTest, TheLockedBackupVolumeRefusesOnlyOpensThatChangeIt) {
    start();
    as_app("test", [this] {
        storage_backup_set_readonly(storage_, false);
        ASSERT_TRUE(put("/bkp/kept.bin", "kept"));
        storage_backup_set_readonly(storage_, true);
    });
    struct Case {
        const char* path;
        FS_AccessMode access;
        FS_OpenMode mode;
        FS_Error expected;
    };
    // Opens that leave the volume unchanged succeed. FSOM_CREATE_NEW on the existing file reports
    // FSE_EXIST. Write access, truncation and any mode that would create new.bin report
    // FSE_DENIED.
    const Case cases[] = {
        {"/bkp/kept.bin", FSAM_READ, FSOM_OPEN_EXISTING, FSE_OK},
        {"/bkp/kept.bin", FSAM_READ, FSOM_OPEN_ALWAYS, FSE_OK},
        {"/bkp/kept.bin", FSAM_READ, FSOM_OPEN_APPEND, FSE_OK},
        {"/bkp/kept.bin", FSAM_READ, FSOM_CREATE_NEW, FSE_EXIST},
        {"/bkp/kept.bin", FSAM_READ, FSOM_CREATE_ALWAYS, FSE_DENIED},
        {"/bkp/kept.bin", FSAM_WRITE, FSOM_OPEN_EXISTING, FSE_DENIED},
        {"/bkp/kept.bin", FSAM_READ_WRITE, FSOM_OPEN_ALWAYS, FSE_DENIED},
        {"/bkp/new.bin", FSAM_READ, FSOM_OPEN_ALWAYS, FSE_DENIED},
        {"/bkp/new.bin", FSAM_READ, FSOM_OPEN_APPEND, FSE_DENIED},
        {"/bkp/new.bin", FSAM_READ, FSOM_CREATE_NEW, FSE_DENIED},
    };
    as_app("test", [&] {
        uint32_t before = 0;
        ASSERT_EQ(storage_common_timestamp(storage_, "/bkp", &before), FSE_OK);
        // The clock is in milliseconds and the timestamp in seconds: the clock moves to before +
        // 1000 s, so any change would push the timestamp to at least that; after equal to before
        // proves none happened.
        tavi_hal_rtc_set_timestamp_ms((static_cast<int64_t>(before) + 1000) * 1000);
        for(const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.path << " access " << c.access << " mode " << c.mode);
            File* file = storage_file_alloc(storage_);
            EXPECT_EQ(storage_file_open(file, c.path, c.access, c.mode), c.expected == FSE_OK);
            EXPECT_EQ(storage_file_get_error(file), c.expected);
            if(c.expected == FSE_OK) {
                char text[8] = {};
                // Seek to 0 first, since FSOM_OPEN_APPEND may start at the end; then all 4 bytes
                // are read back.
                EXPECT_TRUE(storage_file_seek(file, 0, true));
                EXPECT_EQ(storage_file_read(file, text, sizeof(text)), 4u);
                EXPECT_STREQ(text, "kept");
            }
            storage_file_free(file);
        }
        uint32_t after = 0;
        ASSERT_EQ(storage_common_timestamp(storage_, "/bkp", &after), FSE_OK);
        EXPECT_EQ(after, before) << "nothing changed the volume";
        // Clock restored so later tests see normal time.
        tavi_hal_rtc_set_timestamp_ms(static_cast<int64_t>(before) * 1000);
    });
    EXPECT_FALSE(fs::exists(bkp("new.bin")));
    EXPECT_EQ(read_host(bkp("kept.bin")), "kept");
}

TEST_F(StorageTest, ChangesMoveTheVolumeTimestamp) {
    start();
    as_app("test", [this] {
        uint32_t before = 0;
        uint32_t after = 0;
        // A path inside the volume gives the volume's timestamp; "/ext/any" need not exist.
        ASSERT_EQ(storage_common_timestamp(storage_, "/ext/any", &before), FSE_OK);
        tavi_hal_rtc_set_timestamp_ms((static_cast<int64_t>(before) + 1000) * 1000);
        EXPECT_TRUE(storage_common_exists(storage_, "/ext") );
        ASSERT_EQ(storage_common_timestamp(storage_, "/ext", &after), FSE_OK);
        EXPECT_EQ(after, before) << "reading changes nothing";
        ASSERT_TRUE(put("/ext/f", "x"));
        ASSERT_EQ(storage_common_timestamp(storage_, "/ext", &after), FSE_OK);
        // Writing moves the external timestamp to the advanced clock, at least before + 1000.
        EXPECT_GE(after, before + 1000);
        uint32_t backup = 0;
        ASSERT_EQ(storage_common_timestamp(storage_, "/bkp", &backup), FSE_OK);
        // The backup volume's timestamp did not move with the external write.
        EXPECT_LT(backup, before + 1000);
        tavi_hal_rtc_set_timestamp_ms(static_cast<int64_t>(before) * 1000);
    });
}

TEST_F(StorageTest, AnOldBigBackupPartitionLeavesBothVolumesUnmounted) {
    // The backup part is 2,097,152 sectors; at 512 bytes each that is 1024 MiB, the size in the
    // logged message, and both volumes stay unmounted.
    start("sectors = 4194304\nbackup.sectors = 2097152\nexternal.sectors = 2097152\n");
    EXPECT_TRUE(log_.contains("Backup partition is too big, probably old partition table, size: 1024MiB"));
    as_app("test", [this] {
        EXPECT_EQ(storage_sd_status(storage_, "/bkp"), FSE_NOT_READY);
        EXPECT_EQ(storage_sd_status(storage_, "/ext"), FSE_NOT_READY);
        EXPECT_EQ(storage_common_stat(storage_, "/ext", nullptr), FSE_NOT_READY);
        File* file = storage_file_alloc(storage_);
        EXPECT_FALSE(storage_file_open(file, "/ext/f", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        EXPECT_EQ(storage_file_get_error(file), FSE_NOT_READY);
        storage_file_free(file);
    });
    EXPECT_FALSE(sdcard_is_mounted(card_, SdCardVolumeBackup));
    EXPECT_FALSE(sdcard_is_mounted(card_, SdCardVolumeExternal));
}

TEST_F(StorageTest, ACardThatDoesNotAnswerLeavesNoVolume) {
    // With the card's init returning error 3, the code is logged and neither volume is ready.
    start("init_error = 3\n");
    EXPECT_TRUE(log_.contains("Storage bsp init failed: 3"));
    as_app("test", [this] {
        EXPECT_EQ(storage_common_stat(storage_, "/ext", nullptr), FSE_NOT_READY);
        EXPECT_EQ(storage_common_stat(storage_, "/bkp", nullptr), FSE_NOT_READY);
    });
}

TEST_F(StorageTest, AVolumeWithoutFileSystemIsReportedAndCanBeFormatted) {
    // With no file system on the external volume, its mount fails and its status is FSE_INTERNAL;
    // only the volume root can be formatted.
    start("sectors = 1048576\nbackup.sectors = 524288\nexternal.sectors = 524288\nexternal.fs = none\n");
    EXPECT_TRUE(log_.contains("External mount failed: no filesystem"));
    as_app("test", [this] {
        EXPECT_EQ(storage_sd_status(storage_, "/ext"), FSE_INTERNAL);
        EXPECT_EQ(storage_sd_format(storage_, "/ext/sub"), FSE_INVALID_NAME);
        ASSERT_EQ(storage_sd_format(storage_, "/ext"), FSE_OK);
        EXPECT_EQ(storage_sd_status(storage_, "/ext"), FSE_OK);
        SDInfo info{};
        ASSERT_EQ(storage_sd_info(storage_, "/ext", &info), FSE_OK);
        EXPECT_STREQ(info.label, "DOVRA SD");
        EXPECT_STREQ(sd_api_get_fs_type_text(info.fs_type), "FAT16");
        EXPECT_EQ(info.kb_free, info.kb_total);
        // 524,288 sectors of 512 bytes are 262,144 KiB, the 256 * 1024 expected.
        EXPECT_EQ(info.kb_total, 256u * 1024);
        EXPECT_EQ(info.sector_size, 512);
        EXPECT_TRUE(put("/ext/f", "x"));
    });
}

TEST_F(StorageTest, FormatEmptiesTheVolume) {
    start();
    as_app("test", [this] {
        ASSERT_TRUE(storage_simply_mkdir(storage_, "/ext/dir"));
        ASSERT_TRUE(put("/ext/dir/f", "x"));
        // Formatting removes everything, so free space equals total and the host directory ends
        // empty.
        ASSERT_EQ(storage_sd_format(storage_, "/ext"), FSE_OK);
        EXPECT_FALSE(storage_common_exists(storage_, "/ext/dir"));
        uint64_t total = 0;
        uint64_t free = 0;
        ASSERT_EQ(storage_common_fs_info(storage_, "/ext", &total, &free, nullptr), FSE_OK);
        EXPECT_EQ(free, total);
    });
    EXPECT_TRUE(fs::is_empty(ext()));
}

TEST_F(StorageTest, MakeFilesystemWritesTheStandardLayout) {
    start("sectors = 4194304\nbackup.sectors = 524288\nexternal.sectors = 3000000\nexternal.fs = fat32\n");
    as_app("test", [this] {
        ASSERT_TRUE(put("/ext/old", "x"));
        // Only "/" is accepted, and while the backup volume is locked it is refused because it
        // rewrites both volumes.
        EXPECT_EQ(storage_sd_make_filesystem(storage_, "/ext"), FSE_INVALID_NAME);
        EXPECT_EQ(storage_sd_make_filesystem(storage_, "/"), FSE_DENIED) << "the backup volume is locked";
        storage_backup_set_readonly(storage_, false);
        ASSERT_EQ(storage_sd_make_filesystem(storage_, "/"), FSE_OK);
        SDInfo info{};
        ASSERT_EQ(storage_sd_info(storage_, "/bkp", &info), FSE_OK);
        EXPECT_EQ(info.fs_type, FST_EXFAT);
        EXPECT_EQ(info.kb_total, 256u * 1024);
        ASSERT_EQ(storage_sd_info(storage_, "/ext", &info), FSE_OK);
        EXPECT_EQ(info.fs_type, FST_EXFAT);
        // The external volume takes the rest of the card, not the 3,000,000 sectors of the
        // description: (4,194,304 - 524,288) / 2 = 1,835,008 KiB.
        EXPECT_EQ(info.kb_total, (4194304u - 524288u) / 2);
        EXPECT_FALSE(storage_common_exists(storage_, "/ext/old"));
    });
}

TEST_F(StorageTest, UnmountAndMount) {
    start();
    as_app("test", [this] {
        ASSERT_TRUE(put("/ext/f", "x"));
        // Once unmounted, status and stat report FSE_NOT_READY; remounting makes the file readable
        // again.
        ASSERT_EQ(storage_sd_unmount(storage_, "/ext"), FSE_OK);
        EXPECT_EQ(storage_sd_status(storage_, "/ext"), FSE_NOT_READY);
        EXPECT_EQ(storage_common_stat(storage_, "/ext/f", nullptr), FSE_NOT_READY);
        ASSERT_EQ(storage_sd_mount(storage_, "/ext"), FSE_OK);
        EXPECT_EQ(get("/ext/f"), "x");
    });
}

// ---- Rename and copy ----

TEST_F(StorageTest, RenameRules) {
    start();
    as_app("test", [this] {
        ASSERT_TRUE(storage_simply_mkdir(storage_, "/ext/dir"));
        ASSERT_TRUE(storage_simply_mkdir(storage_, "/ext/dir/sub"));
        ASSERT_TRUE(put("/ext/a.txt", "a"));
        ASSERT_TRUE(put("/ext/b.txt", "b"));
        struct Case {
            const char* what;
            const char* from;
            const char* to;
            FS_Error expected;
        };
        // A missing source, a directory onto itself, into its subtree or onto a file give
        // FSE_INVALID_NAME; a file onto a directory gives FSE_EXIST; a file onto itself under
        // another spelling succeeds and changes nothing.
        const Case cases[] = {
            {"a missing source", "/ext/none", "/ext/x", FSE_INVALID_NAME},
            {"a file onto itself", "/ext/a.txt", "/ext//A.TXT", FSE_OK},
            {"a directory onto itself", "/ext/dir", "/ext/DIR", FSE_INVALID_NAME},
            {"a directory into its subtree", "/ext/dir", "/ext/dir/sub/dir", FSE_INVALID_NAME},
            {"a directory onto a file", "/ext/dir", "/ext/a.txt", FSE_INVALID_NAME},
            {"a file onto a directory", "/ext/a.txt", "/ext/dir/sub", FSE_EXIST},
        };
        for(const Case& c : cases) {
            EXPECT_EQ(storage_common_rename(storage_, c.from, c.to), c.expected) << c.what;
        }
        EXPECT_EQ(get("/ext/a.txt"), "a");
        EXPECT_TRUE(storage_dir_exists(storage_, "/ext/dir/sub"));

        // A file renamed onto an existing file replaces it, and the source disappears.
        ASSERT_EQ(storage_common_rename(storage_, "/ext/b.txt", "/ext/a.txt"), FSE_OK);
        EXPECT_EQ(get("/ext/a.txt"), "b");
        EXPECT_FALSE(storage_common_exists(storage_, "/ext/b.txt"));
        ASSERT_EQ(storage_common_rename(storage_, "/ext/dir", "/ext/moved"), FSE_OK);
        EXPECT_TRUE(storage_dir_exists(storage_, "/ext/moved/sub"));

        File* open = storage_file_alloc(storage_);
        ASSERT_TRUE(storage_file_open(open, "/ext/moved/sub/f", FSAM_WRITE, FSOM_CREATE_NEW));
        // A file open below the directory makes its rename fail with FSE_ALREADY_OPEN.
        EXPECT_EQ(storage_common_rename(storage_, "/ext/moved", "/ext/again"), FSE_ALREADY_OPEN)
            << "an open file would lose its path";
        storage_file_free(open);
    });
}

TEST_F(StorageTest, RenameAcrossVolumesReplacesTheDestinationOnlyWhenComplete) {
    start();
    const std::string content(200000, 'n');
    as_app("test", [&] {
        storage_backup_set_readonly(storage_, false);
        ASSERT_TRUE(storage_simply_mkdir(storage_, "/bkp/recovery"));
        ASSERT_TRUE(storage_simply_write_entire_file(storage_, "/bkp/recovery/image", content.data(), content.size()));
        ASSERT_TRUE(put("/ext/image", "old"));
    });
    // 200,000-byte content exceeds the card's write limit set here, so a rename from /bkp to /ext
    // cannot complete.
    sdcard_fail_writes_after(card_, 100000);
    as_app("test", [&] {
        // The failed cross-volume rename leaves the old destination content and the source in
        // place; the failed directory rename leaves no destination.
        EXPECT_NE(storage_common_rename(storage_, "/bkp/recovery/image", "/ext/image"), FSE_OK);
        EXPECT_EQ(get("/ext/image"), "old");
        EXPECT_TRUE(storage_file_exists(storage_, "/bkp/recovery/image"));
        EXPECT_NE(storage_common_rename(storage_, "/bkp/recovery", "/ext/recovery"), FSE_OK);
        EXPECT_FALSE(storage_common_exists(storage_, "/ext/recovery"));
    });
    sdcard_fail_writes_after(card_, SDCARD_NO_WRITE_LIMIT);
    // Besides image and .:order, any entry left in the host directory would be a copy the failed
    // renames left behind.
    auto names = snapshot(ext());
    EXPECT_EQ(names.count("image"), 1u);
    names.erase("image");
    names.erase(".:order");
    // The streamed message runs only when the check fails, so begin() is read only when names is
    // not empty.
    EXPECT_TRUE(names.empty()) << "no temporary copy is left: " << names.begin()->first;

    as_app("test", [&] {
        // With the limit lifted, the renames complete and the sources are removed.
        ASSERT_EQ(storage_common_rename(storage_, "/bkp/recovery/image", "/ext/image"), FSE_OK);
        EXPECT_FALSE(storage_common_exists(storage_, "/bkp/recovery/image"));
        ASSERT_EQ(storage_common_rename(storage_, "/bkp/recovery", "/ext/recovery"), FSE_OK);
        EXPECT_FALSE(storage_common_exists(storage_, "/bkp/recovery"));
        EXPECT_TRUE(storage_dir_exists(storage_, "/ext/recovery"));
    });
    EXPECT_EQ(read_host(ext("image")), content);
}

TEST_F(StorageTest, CopyFilesAndTrees) {
    start();
    as_app("test", [this] {
        ASSERT_TRUE(storage_simply_mkdir(storage_, "/ext/a"));
        ASSERT_TRUE(storage_simply_mkdir(storage_, "/ext/a/b"));
        ASSERT_TRUE(put("/ext/a/b/c.txt", "c"));
        ASSERT_TRUE(put("/ext/a/d.txt", "d"));
        // A copy takes the whole tree; copying onto an existing file gives FSE_EXIST, into the
        // source's own subtree FSE_INVALID_NAME, and from a missing source FSE_NOT_EXIST.
        ASSERT_EQ(storage_common_copy(storage_, "/ext/a", "/ext/copy"), FSE_OK);
        EXPECT_EQ(get("/ext/copy/b/c.txt"), "c");
        EXPECT_EQ(get("/ext/copy/d.txt"), "d");
        EXPECT_EQ(storage_common_copy(storage_, "/ext/a/d.txt", "/ext/copy/d.txt"), FSE_EXIST);
        EXPECT_EQ(storage_common_copy(storage_, "/ext/a", "/ext/a/b/a"), FSE_INVALID_NAME);
        EXPECT_EQ(storage_common_copy(storage_, "/ext/none", "/ext/x"), FSE_NOT_EXIST);
    });
    // The card is set to fail a write during the next copy, which must then report FSE_INTERNAL
    // and leave no partial destination.
    sdcard_fail_write_number(card_, 2);
    as_app("test", [this] {
        EXPECT_EQ(storage_common_copy(storage_, "/ext/a", "/ext/broken"), FSE_INTERNAL);
        EXPECT_FALSE(storage_common_exists(storage_, "/ext/broken")) << "no partial copy";
        EXPECT_EQ(get("/ext/a/b/c.txt"), "c");
        EXPECT_EQ(get("/ext/a/d.txt"), "d");
    });
}

TEST_F(StorageTest, CopyingAFileOntoItselfIsRefused) {
    start();
    as_app("test", [this] { ASSERT_TRUE(put("/data/self.txt", "self")); });
    // Each spelling names the source file itself: the alias, the full path, other case, and a
    // doubled slash with trailing dot. Each copy must give FSE_EXIST and return rather than wait
    // on its own open.
    for(const char* onto : {"/data/self.txt", "/ext/apps_data/test/self.txt", "/ext/Apps_Data/TEST/SELF.txt",
                            "/ext//apps_data/test/self.txt."}) {
        returns(std::string("copying onto ") + onto, [&] {
            EXPECT_EQ(storage_common_copy(storage_, "/data/self.txt", onto), FSE_EXIST) << onto;
        });
    }
    as_app("test", [this] { EXPECT_EQ(get("/data/self.txt"), "self"); });
    // Only the original file, with its content intact, remains on the host.
    auto names = snapshot(ext("apps_data/test"));
    names.erase(".:order");
    EXPECT_EQ(names, (std::map<std::string, std::string>{{"self.txt", "file:self"}}));
}

TEST_F(StorageTest, RecursiveRemoval) {
    start();
    as_app("test", [this] {
        for(const char* dir : {"/ext/t", "/ext/t/a", "/ext/t/a/b", "/ext/t/c", "/ext/t/c/empty"}) {
            ASSERT_TRUE(storage_simply_mkdir(storage_, dir));
        }
        for(const char* file : {"/ext/t/1", "/ext/t/a/2", "/ext/t/a/b/3", "/ext/t/c/4"}) {
            ASSERT_TRUE(put(file, file));
        }
        // A plain remove of a non-empty directory is refused; the recursive one removes it all.
        EXPECT_EQ(storage_common_remove(storage_, "/ext/t"), FSE_DENIED);
        EXPECT_TRUE(storage_simply_remove_recursive(storage_, "/ext/t"));
        EXPECT_FALSE(storage_common_exists(storage_, "/ext/t"));
        // Recursive removal of a missing path and plain removal of a missing file both return
        // true.
        EXPECT_TRUE(storage_simply_remove_recursive(storage_, "/ext/t"));
        EXPECT_TRUE(storage_simply_remove(storage_, "/ext/none"));
    });
    EXPECT_FALSE(fs::exists(ext("t")));
}

// ---- Helpers ----

TEST_F(StorageTest, ReadEntireFileAlwaysTerminates) {
    start();
    as_app("test", [this] {
        const std::string hundred(100, 'h');
        ASSERT_TRUE(put("/ext/f", hundred));
        char buffer[17];
        memset(buffer, 'z', sizeof(buffer));
        // With size 16, at most 15 bytes are read and a terminator is written at index 15, leaving
        // buffer[16] as 'z'.
        EXPECT_EQ(storage_simply_read_entire_file(storage_, "/ext/f", buffer, 16), 15u);
        EXPECT_EQ(std::string(buffer), std::string(15, 'h'));
        EXPECT_EQ(buffer[16], 'z');
        EXPECT_EQ(storage_simply_read_entire_file(storage_, "/ext/f", buffer, 0), 0u);
        EXPECT_EQ(buffer[0], 'h') << "a buffer of size 0 is left alone";
        // A missing file returns 0 and still terminates the buffer at index 0.
        EXPECT_EQ(storage_simply_read_entire_file(storage_, "/ext/none", buffer, 16), 0u);
        EXPECT_EQ(buffer[0], '\0');
    });
}

TEST_F(StorageTest, NextFilenameIsNeverTaken) {
    start();
    as_app("test", [this] {
        TaviString* name = tavi_string_alloc();
        ASSERT_TRUE(storage_get_next_filename(storage_, "/ext", "shot", ".png", name, 255));
        // A free base name comes back without number or extension.
        EXPECT_STREQ(tavi_string_get_cstr(name), "shot");
        ASSERT_TRUE(put("/ext/shot.png", "x"));
        ASSERT_TRUE(put("/ext/SHOT1.png", "x"));
        // shot.png and SHOT1.png count as taken without regard to case, so the next free name is
        // shot2.
        ASSERT_TRUE(storage_get_next_filename(storage_, "/ext", "shot", ".png", name, 255));
        EXPECT_STREQ(tavi_string_get_cstr(name), "shot2");
        // "shot2" needs 5 characters plus its terminator, 6 in all, so limits 4 and 5 fail and
        // leave the name empty, while 6 succeeds.
        EXPECT_FALSE(storage_get_next_filename(storage_, "/ext", "shot", ".png", name, 4));
        EXPECT_STREQ(tavi_string_get_cstr(name), "");
        // max_len is the size of the caller's buffer, its end included.
        EXPECT_FALSE(storage_get_next_filename(storage_, "/ext", "shot", ".png", name, 5));
        EXPECT_STREQ(tavi_string_get_cstr(name), "");
        ASSERT_TRUE(storage_get_next_filename(storage_, "/ext", "shot", ".png", name, 6));
        EXPECT_STREQ(tavi_string_get_cstr(name), "shot2");
        tavi_string_free(name);
    });
}

TEST_F(StorageTest, LargeTransfersAreSplitAndComplete) {
    start();
    std::string data(200000, '\0');
    for(size_t i = 0; i < data.size(); i++) {
        // i * 7 narrowed to char gives varied bytes, so a misplaced chunk would change the
        // comparison.
        data[i] = static_cast<char>(i * 7);
    }
    as_app("test", [&] {
        File* file = storage_file_alloc(storage_);
        ASSERT_TRUE(storage_file_open(file, "/ext/big", FSAM_READ_WRITE, FSOM_CREATE_NEW));
        EXPECT_EQ(storage_file_write(file, data.data(), data.size()), data.size());
        EXPECT_EQ(storage_file_size(file), data.size());
        ASSERT_TRUE(storage_file_seek(file, 0, true));
        std::string back(data.size() + 10, '\0');
        // Asking for 10 bytes past the end returns the 200,000 stored, with no error set.
        EXPECT_EQ(storage_file_read(file, back.data(), back.size()), data.size());
        EXPECT_EQ(storage_file_get_error(file), FSE_OK) << "a short read at the end is no error";
        back.resize(data.size());
        EXPECT_EQ(back, data);
        EXPECT_TRUE(storage_file_eof(file));
        // Absolute seek to 10, then relative +5, gives position 15; truncating there leaves 15
        // bytes.
        ASSERT_TRUE(storage_file_seek(file, 10, true));
        ASSERT_TRUE(storage_file_seek(file, 5, false));
        EXPECT_EQ(storage_file_tell(file), 15u);
        ASSERT_TRUE(storage_file_truncate(file));
        EXPECT_EQ(storage_file_size(file), 15u);
        storage_file_free(file);
    });
}

// ---- The POSIX-style layer ----

TEST_F(StorageTest, PosixLayer) {
    start();
    as_app("test", [this] {
        const int fd = _open("/ext/p.txt", STORAGE_O_RDWR | STORAGE_O_CREAT);
        // With no descriptor open the first is 0.
        ASSERT_EQ(fd, 0);
        EXPECT_EQ(_write(fd, "0123456789", 10), 10);
        // The file holds 10 bytes: 10 - 3 = 7; reading 3 bytes gives "789" and moves to 10; then
        // 10 - 4 = 6, and 6 + 2 = 8.
        EXPECT_EQ(_lseek(fd, -3, STORAGE_SEEK_END), 7);
        char buffer[8] = {};
        EXPECT_EQ(_read(fd, buffer, sizeof(buffer)), 3);
        EXPECT_STREQ(buffer, "789");
        EXPECT_EQ(_lseek(fd, -4, STORAGE_SEEK_CUR), 6);
        EXPECT_EQ(_lseek(fd, 2, STORAGE_SEEK_CUR), 8);
        // 10 - 20 would be negative, and whence 7 is not one of the known values, so both report
        // -1.
        EXPECT_EQ(_lseek(fd, -20, STORAGE_SEEK_END), -1);
        EXPECT_EQ(_lseek(fd, 0, 7), -1);
        StoragePosixStat st{};
        ASSERT_EQ(_fstat(fd, &st), 0);
        EXPECT_EQ(st.st_size, 10u);
        EXPECT_EQ(st.st_mode, static_cast<uint32_t>(STORAGE_S_IFREG));
        EXPECT_EQ(_isatty(fd), 0);

        // Neither q.txt nor r.txt exists beforehand; both opens are expected to succeed, taking
        // descriptors 1 and 2.
        const int second = _open("/ext/q.txt", STORAGE_O_WRONLY | STORAGE_O_TRUNC);
        const int third = _open("/ext/r.txt", STORAGE_O_WRONLY | STORAGE_O_EXCL);
        EXPECT_EQ(second, 1);
        EXPECT_EQ(third, 2);
        EXPECT_EQ(_open("/ext/none.txt", STORAGE_O_RDONLY), -1);
        EXPECT_EQ(_close(second), 0);
        // A second close of the same descriptor fails.
        EXPECT_EQ(_close(second), -1);
        // The freed descriptor 1 is reused while 2 is still open.
        EXPECT_EQ(_open("/ext/q.txt", STORAGE_O_RDONLY), 1) << "the lowest free descriptor";
        EXPECT_EQ(_close(1), 0);
        EXPECT_EQ(_close(third), 0);
        // O_EXCL refuses a file that exists, which the earlier open made.
        EXPECT_EQ(_open("/ext/r.txt", STORAGE_O_WRONLY | STORAGE_O_EXCL), -1) << "it exists now";
        EXPECT_EQ(_read(99, buffer, 1), -1);
        EXPECT_EQ(_close(fd), 0);
    });
}

// ---- Shutdown ----

TEST_F(StorageTest, AfterShutdownRequestsWait) {
    start();
    as_app("test", [this] {
        File* file = storage_file_alloc(storage_);
        ASSERT_TRUE(storage_file_open(file, "/ext/f", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        storage_file_write(file, "synced", 6);
        // The written data reaches the host, as the check of "synced" below shows.
        storage_common_shutdown(storage_);
        file->type = FileTypeClosed; // the handle is abandoned with the device
        storage_file_free(file);
    });
    EXPECT_TRUE(log_.contains("Storage shutdown done"));
    EXPECT_EQ(read_host(ext("f")), "synced");
    Worker late("test", [this] { storage_common_exists(storage_, "/ext/f"); });
    // The new request stays queued: a count of 1 while late has not finished shows the service no
    // longer takes requests.
    ASSERT_TRUE(wait_until([this] { return tavi_message_queue_get_count(storage_->message_queue) == 1; }));
    EXPECT_FALSE(late.finished());
    // Only a restart serves it; the test opens the gate to end cleanly.
    tavi_event_flag_set(storage_->gate, STORAGE_GATE_OPEN);
    ASSERT_TRUE(wait_until([&] { return late.finished(); }));
}

} // namespace
