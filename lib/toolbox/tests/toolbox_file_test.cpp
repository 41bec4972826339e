// Toolbox parts over the storage service: file streams and their safe
// delete-and-insert, the buffered stream, the directory walk, recursive
// directory creation, whole-file replacement, the JSON key store and file digests.
#include "storage_fixture.h"

#include <toolbox/crc32_calc.h>
#include <toolbox/dir_walk.h>
#include <toolbox/json_config.h>
#include <toolbox/md5_calc.h>
#include <toolbox/path.h>
#include <toolbox/safe_file.h>
#include <toolbox/sha256_calc.h>
#include <toolbox/stream/buffered_file_stream.h>
#include <toolbox/stream/file_stream.h>

#include "test_support/wait.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

using namespace storagetest;

namespace {

// The card and service are shared by the whole program, so each test uses its own directory from
// fresh_dir and leaves no fault injection behind.
class ToolboxFiles : public ::testing::Test {
protected:
    void SetUp() override {
        storage_ = StorageService::get().storage();
        card_ = StorageService::get().card();
    }
    // Resets both kinds of injected failure even when an assertion ended the test early, so no
    // later test meets a failing card. Number 0 means no numbered failure.
    void TearDown() override {
        sdcard_fail_write_number(card_, 0);
        sdcard_fail_writes_after(card_, SDCARD_NO_WRITE_LIMIT);
    }
    Storage* storage_ = nullptr;
    SdCard* card_ = nullptr;
};

// Succeeds only when every byte of the text in context was written, so a short write on the card
// counts as a failed insertion.
bool write_text(Stream* stream, const void* context) {
    const char* text = static_cast<const char*>(context);
    return stream_write_cstring(stream, text) == std::strlen(text);
}

// ---- file stream ----

TEST_F(ToolboxFiles, FileStreamSeeksLikeEveryStream) {
    const std::string dir = fresh_dir("seek");
    const std::string path = dir + "/f.bin";
    Stream* stream = file_stream_alloc(storage_);
    ASSERT_TRUE(file_stream_open(stream, path.c_str(), FSAM_READ_WRITE, FSOM_CREATE_NEW));
    // After 6 bytes the position is 6. Then -2 from the current position gives 4, and -5 from the
    // end gives 1, where the byte is 'b'.
    EXPECT_EQ(stream_write_cstring(stream, "abcdef"), 6u);
    EXPECT_TRUE(stream_seek(stream, -2, StreamOffsetFromCurrent));
    EXPECT_EQ(stream_tell(stream), 4u);
    EXPECT_TRUE(stream_seek(stream, -5, StreamOffsetFromEnd));
    uint8_t byte = 0;
    EXPECT_EQ(stream_read(stream, &byte, 1), 1u);
    EXPECT_EQ(byte, 'b');
    // -3 from the start clamps to 0 and fails. +100 from position 0 then clamps to the end, 6, and
    // fails.
    EXPECT_FALSE(stream_seek(stream, -3, StreamOffsetFromStart));
    EXPECT_EQ(stream_tell(stream), 0u);
    EXPECT_FALSE(stream_seek(stream, 100, StreamOffsetFromCurrent));
    EXPECT_EQ(stream_tell(stream), 6u);
    EXPECT_EQ(stream_size(stream), 6u) << "a seek past the end must not extend the file";
    stream_clean(stream);
    EXPECT_EQ(stream_size(stream), 0u);
    stream_free(stream);
}

TEST_F(ToolboxFiles, DeleteAndInsertRewritesTheFile) {
    const std::string dir = fresh_dir("dai");
    const struct {
        int32_t position;
        size_t delete_size;
        const char* insert;
        const char* result;
        size_t new_position;
    } cases[] = {
        {2, 3, "XY", "abXYfg", 4},
        {0, 0, "<", "<abcdefg", 1},
        {7, 0, ">", "abcdefg>", 8},
        {4, 99, nullptr, "abcd", 4},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.result);
        const std::string path = dir + "/text.txt";
        put(path.c_str(), "abcdefg");
        Stream* stream = file_stream_alloc(storage_);
        ASSERT_TRUE(file_stream_open(stream, path.c_str(), FSAM_READ_WRITE, FSOM_OPEN_EXISTING));
        ASSERT_TRUE(stream_seek(stream, c.position, StreamOffsetFromStart));
        // The last case deletes 99 at 4, but only the 3 remaining bytes go, with no insertion. The
        // case at 7 edits exactly at the end.
        EXPECT_TRUE(stream_delete_and_insert(stream, c.delete_size, c.insert ? write_text : nullptr, c.insert));
        EXPECT_EQ(stream_tell(stream), c.new_position);
        // The stream still works on the new content.
        EXPECT_EQ(stream_write_cstring(stream, "!"), 1u);
        stream_free(stream);
        std::string expected = c.result;
        // The "!" written after the edit overwrites the byte at the new position, or appends at
        // the end. For example, "abXYfg" becomes "abXY!g" and "abcd" becomes "abcd!".
        expected.replace(c.new_position, 1, "!");
        EXPECT_EQ(get(path.c_str()), expected);
        EXPECT_EQ(list(dir), std::vector<std::string>{"text.txt"}) << "no scratch file is left";
    }
}

// Writes before failing, so passing requires the partial insertion to be undone, not just left
// out.
bool fail_after_writing(Stream* stream, const void*) {
    stream_write_cstring(stream, "half");
    return false;
}

TEST_F(ToolboxFiles, FailedDeleteAndInsertKeepsTheOriginal) {
    const std::string dir = fresh_dir("dai_fail");
    const std::string path = dir + "/keep.txt";
    const std::string original(3000, 'o');

    // A failing writer, then a card that fails at the n-th write from the start
    // of the edit: early ones hit the rebuild, later ones come after it (where a
    // copy back over the original would be).
    int failures = 0;
    // Run 0 uses a failing writer. Runs 1 to 16 make the n-th card write after the injection fail,
    // sweeping the failure across the steps of the rewrite.
    for(uint32_t failing_write = 0; failing_write <= 16; failing_write++) {
        SCOPED_TRACE(failing_write);
        put(path.c_str(), original);
        Stream* stream = file_stream_alloc(storage_);
        ASSERT_TRUE(file_stream_open(stream, path.c_str(), FSAM_READ_WRITE, FSOM_OPEN_EXISTING));
        // Deletes 10 bytes at 1000 out of 3000, so a 2000-byte tail has to move.
        ASSERT_TRUE(stream_seek(stream, 1000, StreamOffsetFromStart));
        bool ok;
        if(failing_write == 0) {
            ok = stream_delete_and_insert(stream, 10, fail_after_writing, nullptr);
        } else {
            sdcard_fail_write_number(card_, failing_write);
            ok = stream_delete_and_insert(stream, 10, write_text, "inserted");
            // Clears the injection before stream_free and get, so their writes cannot fail.
            sdcard_fail_write_number(card_, 0);
        }
        if(!ok) {
            failures++;
            EXPECT_EQ(stream_tell(stream), 1000u) << "a failure leaves the position";
            stream_free(stream);
            EXPECT_EQ(get(path.c_str()), original);
        } else {
            // The failing write came after the rebuild (there were fewer writes).
            stream_free(stream);
            // A run succeeds only when the failing write number lies beyond the edit's writes; the
            // result is then the full edit.
            EXPECT_EQ(get(path.c_str()), original.substr(0, 1000) + "inserted" + original.substr(1010));
        }
        EXPECT_EQ(list(dir), std::vector<std::string>{"keep.txt"});
    }
    // At least five runs must fail, which shows that the sweep reached writes inside the edit
    // rather than only writes after it.
    EXPECT_GE(failures, 5);
}

TEST_F(ToolboxFiles, ReadOnlyStreamsCannotRewriteTheirFile) {
    const std::string dir = fresh_dir("dai_read_only");
    const std::string path = dir + "/text.txt";
    put(path.c_str(), "abcdefg");
    // Opened for reading only; both stream kinds must refuse the edit before touching the file,
    // keeping the position at 2 and leaving no scratch file.
    for(const bool buffered : {false, true}) {
        SCOPED_TRACE(buffered ? "buffered" : "plain");
        Stream* stream = buffered ? buffered_file_stream_alloc(storage_) : file_stream_alloc(storage_);
        ASSERT_TRUE(buffered ? buffered_file_stream_open(stream, path.c_str(), FSAM_READ, FSOM_OPEN_EXISTING)
                             : file_stream_open(stream, path.c_str(), FSAM_READ, FSOM_OPEN_EXISTING));
        ASSERT_TRUE(stream_seek(stream, 2, StreamOffsetFromStart));
        EXPECT_FALSE(stream_delete_and_insert(stream, 3, write_text, "XY"));
        EXPECT_EQ(stream_tell(stream), 2u);
        stream_free(stream);
        EXPECT_EQ(get(path.c_str()), "abcdefg");
        EXPECT_EQ(list(dir), std::vector<std::string>{"text.txt"});
    }
}

// ---- buffered stream ----

TEST_F(ToolboxFiles, BufferedStreamMixesSmallReadsAndWrites) {
    const std::string dir = fresh_dir("buffered");
    const std::string path = dir + "/lines.txt";
    Stream* stream = buffered_file_stream_alloc(storage_);
    ASSERT_TRUE(buffered_file_stream_open(stream, path.c_str(), FSAM_READ_WRITE, FSOM_CREATE_NEW));
    std::string expected;
    // 300 short lines make the file span many buffer fills, each write far smaller than a block.
    for(int i = 0; i < 300; i++) {
        const std::string line = "line " + std::to_string(i) + "\n";
        EXPECT_EQ(stream_write_cstring(stream, line.c_str()), line.size());
        expected += line;
    }
    EXPECT_EQ(stream_tell(stream), expected.size());
    EXPECT_EQ(stream_size(stream), expected.size());

    ASSERT_TRUE(stream_rewind(stream));
    TaviString* line = tavi_string_alloc();
    ASSERT_TRUE(stream_read_line(stream, line));
    EXPECT_STREQ(tavi_string_get_cstr(line), "line 0\n");
    EXPECT_EQ(stream_tell(stream), 7u);
    // A write in the middle of read-ahead lands at the logical position.
    EXPECT_EQ(stream_write_cstring(stream, "LINE"), 4u);
    expected.replace(7, 4, "LINE");
    EXPECT_EQ(stream_tell(stream), 11u);
    ASSERT_TRUE(stream_read_line(stream, line));
    EXPECT_STREQ(tavi_string_get_cstr(line), " 1\n");
    // From 14 back 7 returns to the start of the line, and the read must show the write made
    // inside the buffered data.
    ASSERT_TRUE(stream_seek(stream, -7, StreamOffsetFromCurrent));
    ASSERT_TRUE(stream_read_line(stream, line));
    EXPECT_STREQ(tavi_string_get_cstr(line), "LINE 1\n");
    tavi_string_free(line);
    // Close flushes the buffered writes; true means the flush reached the card.
    EXPECT_TRUE(buffered_file_stream_close(stream));
    stream_free(stream);
    EXPECT_EQ(get(path.c_str()), expected);
}

TEST_F(ToolboxFiles, BufferedStreamReportsALostFlush) {
    const std::string dir = fresh_dir("buffered_fail");
    const std::string path = dir + "/x.txt";
    Stream* stream = buffered_file_stream_alloc(storage_);
    ASSERT_TRUE(buffered_file_stream_open(stream, path.c_str(), FSAM_WRITE, FSOM_CREATE_NEW));
    EXPECT_EQ(stream_write_cstring(stream, "cached"), 6u);
    // The 6 bytes are still only in the buffer, so the first card write after this, the flush at
    // close, fails and close must report it.
    sdcard_fail_write_number(card_, 1);
    EXPECT_FALSE(buffered_file_stream_close(stream));
    stream_free(stream);
}

// ---- directory walk ----

std::vector<std::string> walk(DirWalk* walk, const std::string& path) {
    // Collects full paths, adding "/" to directories, and expects the walk to end with DirWalkLast
    // rather than an error.
    std::vector<std::string> seen;
    EXPECT_TRUE(dir_walk_open(walk, path.c_str()));
    TaviString* entry = tavi_string_alloc();
    FileInfo info;
    DirWalkResult result;
    while((result = dir_walk_read(walk, entry, &info)) == DirWalkOK) {
        seen.push_back(std::string(tavi_string_get_cstr(entry)) + ((info.flags & FSF_DIRECTORY) ? "/" : ""));
    }
    EXPECT_EQ(result, DirWalkLast);
    tavi_string_free(entry);
    dir_walk_close(walk);
    return seen;
}

// Accepts files with ".txt" anywhere in the name; directories are refused.
bool only_text_files(const char* name, FileInfo* info, void*) {
    return !(info->flags & FSF_DIRECTORY) && std::strstr(name, ".txt");
}

TEST_F(ToolboxFiles, DirWalkIsDepthFirstInCreationOrder) {
    const std::string a = fresh_dir("walk");
    ASSERT_EQ(storage_common_mkdir(storage_, (a + "/b").c_str()), FSE_OK);
    put((a + "/b/c.txt").c_str(), "c");
    DirWalk* dir_walk = dir_walk_alloc(storage_);
    EXPECT_EQ(walk(dir_walk, a), (std::vector<std::string>{a + "/b/", a + "/b/c.txt"}));

    put((a + "/z.bin").c_str(), "z");
    ASSERT_EQ(storage_common_mkdir(storage_, (a + "/b/d").c_str()), FSE_OK);
    put((a + "/b/d/e.txt").c_str(), "e");
    put((a + "/b/f.txt").c_str(), "f");
    put((a + "/y.txt").c_str(), "y");
    // Depth first in creation order: all of b, including d, which was made before f.txt, comes
    // before z.bin, and z.bin before y.txt.
    EXPECT_EQ(walk(dir_walk, a), (std::vector<std::string>{a + "/b/", a + "/b/c.txt", a + "/b/d/", a + "/b/d/e.txt",
                                     a + "/b/f.txt", a + "/z.bin", a + "/y.txt"}));

    dir_walk_set_filter_cb(dir_walk, only_text_files, nullptr);
    // z.bin and every directory are dropped, but the files under b and b/d still appear.
    EXPECT_EQ(walk(dir_walk, a),
        (std::vector<std::string>{a + "/b/c.txt", a + "/b/d/e.txt", a + "/b/f.txt", a + "/y.txt"}))
        << "filtered directories are still entered";

    // Only direct children remain, and the filter still drops b/ and z.bin, leaving y.txt.
    dir_walk_set_recursive(dir_walk, false);
    EXPECT_EQ(walk(dir_walk, a), (std::vector<std::string>{a + "/y.txt"}));
    dir_walk_free(dir_walk);
}

TEST_F(ToolboxFiles, DirWalkOfAMissingDirectoryFails) {
    DirWalk* dir_walk = dir_walk_alloc(storage_);
    EXPECT_FALSE(dir_walk_open(dir_walk, "/ext/no/such/dir"));
    // After a failed open, a read reports an error and accepts null entry and info.
    EXPECT_EQ(dir_walk_read(dir_walk, nullptr, nullptr), DirWalkError);
    dir_walk_free(dir_walk);
}

// ---- recursive mkdir ----

TEST_F(ToolboxFiles, RecursiveCreateDirMakesEveryParent) {
    const std::string base = fresh_dir("mkdir");
    const std::string deep = base + "/a/b/c/";
    // The trailing slash is accepted.
    EXPECT_TRUE(path_recursive_create_dir(storage_, deep.c_str()));
    EXPECT_TRUE(storage_dir_exists(storage_, (base + "/a/b/c").c_str()));
    EXPECT_TRUE(path_recursive_create_dir(storage_, deep.c_str())) << "existing is success";
    put((base + "/file").c_str(), "x");
    // A parent that is a file fails, as does a root the storage does not know.
    EXPECT_FALSE(path_recursive_create_dir(storage_, (base + "/file/sub").c_str()));
    EXPECT_FALSE(path_recursive_create_dir(storage_, "/nowhere/x"));
    // On a thread with an appid, "/data" resolves to that app's directory under /ext/apps_data.
    as_app("mkdir_app", [this] { EXPECT_TRUE(path_recursive_create_dir(storage_, "/data/p/q")); });
    EXPECT_TRUE(storage_dir_exists(storage_, "/ext/apps_data/mkdir_app/p/q"));
}

// ---- whole-file replacement ----

TEST_F(ToolboxFiles, SafeWriteLeavesTheOldContentOnFailure) {
    const std::string dir = fresh_dir("safe");
    const std::string path = dir + "/state.json";
    put(path.c_str(), "old content");
    const std::string big(100000, 'n');

    // With the card's write limit far below the 100000-byte content, the write fails, and stage
    // names the step where it stopped.
    sdcard_fail_writes_after(card_, 5000);
    SafeFileStage stage;
    EXPECT_NE(safe_file_write(storage_, path.c_str(), big.data(), big.size(), &stage), FSE_OK);
    EXPECT_EQ(stage, SafeFileStageWrite);
    sdcard_fail_writes_after(card_, SDCARD_NO_WRITE_LIMIT);
    EXPECT_EQ(get(path.c_str()), "old content");
    EXPECT_EQ(list(dir), std::vector<std::string>{"state.json"});

    EXPECT_EQ(safe_file_write(storage_, path.c_str(), big.data(), big.size(), &stage), FSE_OK);
    EXPECT_EQ(stage, SafeFileStageNone);
    EXPECT_EQ(get(path.c_str()), big);
    EXPECT_EQ(list(dir), std::vector<std::string>{"state.json"});

    // A missing directory fails when the file is opened and reports that stage.
    EXPECT_EQ(safe_file_write(storage_, "/ext/no_such_dir/x", "x", 1, &stage), FSE_NOT_EXIST);
    EXPECT_EQ(stage, SafeFileStageOpen);
}

TEST_F(ToolboxFiles, SavesOfOneFileWaitForItsReaderAndEachLands) {
    const std::string dir = fresh_dir("safe_wait");
    const std::string path = dir + "/state.json";
    put(path.c_str(), "old");
    File* reader = storage_file_alloc(storage_);
    ASSERT_TRUE(storage_file_open(reader, path.c_str(), FSAM_READ, FSOM_OPEN_EXISTING));

    const std::string contents[] = {"first saver", "second saver"};
    FS_Error results[2] = {FSE_INTERNAL, FSE_INTERNAL};
    std::atomic<int> finished{0};
    std::vector<std::thread> savers;
    for(int i = 0; i < 2; i++) {
        // Each thread saves a different content into the file that the reader holds open.
        savers.emplace_back([&, i] {
            results[i] = safe_file_write(storage_, path.c_str(), contents[i].data(), contents[i].size(), nullptr);
            finished++;
        });
    }
    // Each save has its own temporary file beside the one being read, and waits.
    EXPECT_TRUE(zuvotest::wait_until([&] { return list(dir).size() == 3 || finished == 2; },
                                     std::chrono::seconds(20), std::chrono::milliseconds(1)));
    // Three names means the file being read plus one temporary file per saver; the bound of 20
    // seconds only keeps the test from hanging.
    EXPECT_EQ(finished, 0) << "a save waits for the reader, as a plain write does";
    storage_file_free(reader);
    for(std::thread& saver : savers) saver.join();
    EXPECT_EQ(results[0], FSE_OK);
    EXPECT_EQ(results[1], FSE_OK);
    const std::string saved = get(path.c_str());
    // Either save may land last; what matters is that both succeed and one complete content
    // remains.
    EXPECT_TRUE(saved == contents[0] || saved == contents[1]) << saved;
    EXPECT_EQ(list(dir), std::vector<std::string>{"state.json"}) << "no temporary file is left";
}

TEST_F(ToolboxFiles, ASaveDoesNotWaitForItsOwnThreadsReader) {
    const std::string dir = fresh_dir("safe_own");
    const std::string path = dir + "/state.json";
    put(path.c_str(), "old");
    File* reader = storage_file_alloc(storage_);
    ASSERT_TRUE(storage_file_open(reader, path.c_str(), FSAM_READ, FSOM_OPEN_EXISTING));
    SafeFileStage stage = SafeFileStageNone;
    // The thread that holds the reader is the one saving, so the save fails at the replace stage
    // with FSE_ALREADY_OPEN and removes its temporary file.
    EXPECT_EQ(safe_file_write(storage_, path.c_str(), "new", 3, &stage), FSE_ALREADY_OPEN);
    EXPECT_EQ(stage, SafeFileStageReplace);
    storage_file_free(reader);
    EXPECT_EQ(get(path.c_str()), "old");
    EXPECT_EQ(list(dir), std::vector<std::string>{"state.json"});
}

// ---- JSON key store ----

TEST_F(ToolboxFiles, KeyStoreOnAMissingFileCreatesItWithTheWrittenKey) {
    const std::string dir = fresh_dir("kv_new");
    const std::string path = dir + "/audio.json";
    JsonConfig* config = json_config_alloc();
    // A missing file opens as new; nothing is written until free, which writes the keys in
    // tab-indented form.
    EXPECT_EQ(json_config_open(config, path.c_str()), JsonConfigOpenNew);
    json_config_write_int(config, "volume", 7);
    EXPECT_EQ(json_config_free(config), JsonConfigOpenOk);
    EXPECT_EQ(get(path.c_str()), "{\n\t\"volume\":\t7\n}");
}

TEST_F(ToolboxFiles, KeyStoreReadsWithDefaultsAndWritesOnlyWhenChanged) {
    const std::string dir = fresh_dir("kv_read");
    const std::string path = dir + "/access.json";
    const std::string text = R"({"mode":"open","count":3,"ratio":0.5,"enabled":true})";
    put(path.c_str(), text);

    JsonConfig* config = json_config_alloc();
    ASSERT_EQ(json_config_open(config, path.c_str()), JsonConfigOpenOk);
    TaviString* mode = tavi_string_alloc();
    int32_t count = 0;
    double ratio = 0;
    bool enabled = false;
    EXPECT_TRUE(json_config_read_str(config, "mode", mode, nullptr));
    EXPECT_STREQ(tavi_string_get_cstr(mode), "open");
    EXPECT_TRUE(json_config_read_int(config, "count", &count, nullptr));
    EXPECT_EQ(count, 3);
    EXPECT_TRUE(json_config_read_number(config, "ratio", &ratio, nullptr));
    EXPECT_DOUBLE_EQ(ratio, 0.5);
    EXPECT_TRUE(json_config_read_bool(config, "enabled", &enabled, nullptr));
    EXPECT_TRUE(enabled);
    // Wrong type without a default: fails and leaves the output.
    count = -1;
    EXPECT_FALSE(json_config_read_int(config, "mode", &count, nullptr));
    EXPECT_EQ(count, -1);
    EXPECT_EQ(json_config_free(config), JsonConfigOpenOk);
    // The compact original survives byte for byte because no value changed.
    EXPECT_EQ(get(path.c_str()), text) << "nothing changed, nothing written";

    config = json_config_alloc();
    ASSERT_EQ(json_config_open(config, path.c_str()), JsonConfigOpenOk);
    const int32_t fallback = 42;
    // A wrong type with a fallback yields the fallback and stores it, so free rewrites the whole
    // file in indented form, keeping the key order.
    EXPECT_TRUE(json_config_read_int(config, "mode", &count, &fallback));
    EXPECT_EQ(count, 42);
    EXPECT_EQ(json_config_free(config), JsonConfigOpenOk);
    EXPECT_EQ(get(path.c_str()), "{\n\t\"mode\":\t42,\n\t\"count\":\t3,\n\t\"ratio\":\t0.5,\n\t\"enabled\":\ttrue\n}");
    tavi_string_free(mode);
}

TEST_F(ToolboxFiles, KeyStoreOpenResults) {
    const std::string dir = fresh_dir("kv_open");
    const struct {
        const char* name;
        std::string content;
        JsonConfigOpenResult result;
    } cases[] = {
        {"empty.json", "", JsonConfigOpenNew},
        {"broken.json", "{\"a\":", JsonConfigOpenNew},
        {"array.json", "[1,2]", JsonConfigOpenNew},
        {"big.json", "{\"pad\":\"" + std::string(JSON_CONFIG_MAX_FILE_SIZE, 'p') + "\"}", JsonConfigOpenError},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        put(path.c_str(), c.content);
        JsonConfig* config = json_config_alloc();
        // Empty, broken and non-object files open as new and are replaced at free. A file over
        // JSON_CONFIG_MAX_FILE_SIZE is an error.
        EXPECT_EQ(json_config_open(config, path.c_str()), c.result);
        const int32_t fallback = 1;
        int32_t value = 0;
        // Reads with a default succeed whatever the open result.
        EXPECT_TRUE(json_config_read_int(config, "a", &value, &fallback));
        json_config_free(config);
        if(c.result == JsonConfigOpenError) {
            EXPECT_EQ(get(path.c_str()).size(), c.content.size()) << "an unreadable file is never overwritten";
        } else {
            EXPECT_EQ(get(path.c_str()), "{\n\t\"a\":\t1\n}");
        }
    }
    JsonConfig* config = json_config_alloc();
    // A path in a missing directory fails at open and again at free, even after a write.
    EXPECT_EQ(json_config_open(config, "/ext/no_such_dir/x.json"), JsonConfigOpenError);
    json_config_write_int(config, "a", 1);
    EXPECT_EQ(json_config_free(config), JsonConfigOpenError);
}

TEST_F(ToolboxFiles, KeyStoreBindsDataToTheOpenersAppid) {
    // A fresh appid on each run, for example when the test is repeated, makes the open find no
    // file and report new.
    static int run = 0;
    const std::string owner = "kv_owner" + std::to_string(run++);
    JsonConfig* config = nullptr;
    as_app(owner.c_str(), [&] {
        config = json_config_alloc();
        EXPECT_EQ(json_config_open(config, "/data/kv.json"), JsonConfigOpenNew);
    });
    json_config_write_str(config, "who", "owner");
    // Freed by another app, the store still writes to the owner's directory, where it was opened.
    as_app("kv_other", [&] { EXPECT_EQ(json_config_free(config), JsonConfigOpenOk); });
    EXPECT_EQ(get(("/ext/apps_data/" + owner + "/kv.json").c_str()), "{\n\t\"who\":\t\"owner\"\n}");
    EXPECT_FALSE(storage_file_exists(storage_, "/ext/apps_data/kv_other/kv.json"));
}

TEST_F(ToolboxFiles, KeyStoreSingleShots) {
    const std::string dir = fresh_dir("kv_single");
    const std::string path = dir + "/one.json";
    // Each single-shot call opens, changes and saves the file on its own, so the keys accumulate
    // in write order.
    EXPECT_TRUE(json_config_write_single_int(path.c_str(), "i", 5));
    EXPECT_TRUE(json_config_write_single_number(path.c_str(), "n", 2.5));
    EXPECT_TRUE(json_config_write_single_str(path.c_str(), "s", "t"));
    double number = 0;
    EXPECT_TRUE(json_config_read_single_number(path.c_str(), "n", &number, nullptr));
    EXPECT_DOUBLE_EQ(number, 2.5);
    EXPECT_FALSE(json_config_read_single_number(path.c_str(), "missing", &number, nullptr));
    // The final content shows all three keys kept in the order they were written.
    EXPECT_EQ(get(path.c_str()), "{\n\t\"i\":\t5,\n\t\"n\":\t2.5,\n\t\"s\":\t\"t\"\n}");
}

TEST_F(ToolboxFiles, KeyStoreWriteFailureKeepsTheOldFile) {
    const std::string dir = fresh_dir("kv_fail");
    const std::string path = dir + "/token.json";
    put(path.c_str(), R"({"token":"abc"})");
    JsonConfig* config = json_config_alloc();
    ASSERT_EQ(json_config_open(config, path.c_str()), JsonConfigOpenOk);
    json_config_write_str(config, "token", "new");
    // The first card write, at free, fails, so free reports an error and the old token and
    // directory stay as they were.
    sdcard_fail_write_number(card_, 1);
    EXPECT_EQ(json_config_free(config), JsonConfigOpenError);
    EXPECT_EQ(get(path.c_str()), R"({"token":"abc"})");
    EXPECT_EQ(list(dir), std::vector<std::string>{"token.json"});
}

// ---- file digests ----

TEST_F(ToolboxFiles, FileDigestsMatchBufferDigests) {
    const std::string dir = fresh_dir("digest");
    // The sizes cover empty, just under, exactly at and past a multiple of 512.
    for(size_t size : {size_t(0), size_t(511), size_t(512), size_t(1300)}) {
        SCOPED_TRACE(size);
        std::string content(size, '\0');
        // A pattern of varied bytes, including zeros, built from the index.
        for(size_t i = 0; i < size; i++) content[i] = (char)(i * 31 + 7);
        const std::string path = dir + "/d" + std::to_string(size);
        put(path.c_str(), content);
        File* file = storage_file_alloc(storage_);

        uint8_t md5[MD5_DIGEST_SIZE], md5_expected[MD5_DIGEST_SIZE];
        md5_calc_buffer(content.data(), size, md5_expected);
        FS_Error error = FSE_INTERNAL;
        ASSERT_TRUE(md5_calc_file(file, path.c_str(), md5, &error));
        EXPECT_EQ(error, FSE_OK);
        EXPECT_EQ(0, std::memcmp(md5, md5_expected, sizeof(md5)));

        uint8_t sha[SHA256_DIGEST_SIZE], sha_expected[SHA256_DIGEST_SIZE];
        sha256_calc_buffer(content.data(), size, sha_expected);
        ASSERT_TRUE(sha256_calc_file(file, path.c_str(), sha, nullptr));
        EXPECT_EQ(0, std::memcmp(sha, sha_expected, sizeof(sha)));

        uint32_t crc = 0;
        ASSERT_TRUE(crc32_calc_file(file, path.c_str(), &crc, nullptr));
        EXPECT_EQ(crc, crc32_calc_buffer(0, content.data(), size));
        // Each file digest closes the file it opened.
        EXPECT_FALSE(storage_file_is_open(file));
        storage_file_free(file);
    }
    File* file = storage_file_alloc(storage_);
    TaviString* text = tavi_string_alloc();
    put((dir + "/abc").c_str(), "abc");
    ASSERT_TRUE(md5_string_calc_file(file, (dir + "/abc").c_str(), text, nullptr));
    // MD5 and SHA-256 of "abc" are standard test vectors, printed as lowercase hex.
    EXPECT_STREQ(tavi_string_get_cstr(text), "900150983cd24fb0d6963f7d28e17f72");
    ASSERT_TRUE(sha256_string_calc_file(file, (dir + "/abc").c_str(), text, nullptr));
    EXPECT_STREQ(tavi_string_get_cstr(text), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    FS_Error error = FSE_OK;
    // A missing file makes the call fail and reports FSE_NOT_EXIST through the error argument.
    EXPECT_FALSE(md5_string_calc_file(file, (dir + "/missing").c_str(), text, &error));
    EXPECT_EQ(error, FSE_NOT_EXIST);
    tavi_string_free(text);
    storage_file_free(file);
}

} // namespace
