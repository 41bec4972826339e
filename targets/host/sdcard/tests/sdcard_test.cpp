// Tests of the host SD card: containment, FAT naming and failures, volumes and the card description.
#include "sdcard_host.h"
#include "test_support/host_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Short aliases for the two volumes, used as default arguments in the helpers.
constexpr SdCardVolume kExt = SdCardVolumeExternal;
constexpr SdCardVolume kBkp = SdCardVolumeBackup;

using zuvotest::read_host;
using zuvotest::write_host;

// Every host entry below a directory with its type, size and content, links not followed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // Records every entry relative to `root`, with links read rather than followed and file
    // contents included. Comparing two snapshots therefore detects any created, removed or changed
    // entry, inside or outside the card.
    std::map<std::string, std::string> entries;
    for(auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& p = it->path();
        const auto status = fs::symlink_status(p);
        std::string what;
        if(fs::is_symlink(status)) {
            what = "link:" + fs::read_symlink(p).string();
        } else if(fs::is_directory(status)) {
            what = "dir";
        } else {
            what = "file:" + read_host(p);
        }
        entries[fs::relative(p, root).string()] = what;
    }
    return entries;
}

class SdCardTest : public ::testing::Test {
protected:
    // Each test gets a fresh directory from mkdtemp. The state directory "card" inside it is not
    // created here: sdcard_alloc creates it, and its parent already exists.
    void SetUp() override {
        char pattern[] = "/tmp/sdcard_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        state_ = root_ / "card";
    }

    // The card is freed before the directory tree is removed, so its open descriptors are released
    // first.
    void TearDown() override {
        sdcard_free(card_);
        fs::remove_all(root_);
    }

    // A card from the state directory, optionally with a description written first, both volumes mounted.
    void open_card(const std::string& description = "") {
        if(!description.empty()) {
            fs::create_directories(state_);
            write_host(state_ / "card.conf", description);
        }
        card_ = sdcard_alloc(state_.c_str());
        ASSERT_EQ(sdcard_init_card(card_), 0);
        ASSERT_EQ(sdcard_mount(card_, kBkp), SdCardResultOk);
        ASSERT_EQ(sdcard_mount(card_, kExt), SdCardResultOk);
    }

    // A new card object holds only what is stored on the host. Reopening shows what persists:
    // listing order, labels, file-system types.
    void reopen_card() {
        sdcard_free(card_);
        card_ = nullptr;
        open_card();
    }

    // CreateAlways truncates or creates. The count of written bytes is ignored, and only the
    // write's result is returned.
    SdCardResult put(const char* path, const std::string& text, SdCardVolume volume = kExt) {
        SdCardFile* file = nullptr;
        SdCardResult result =
            sdcard_file_open(card_, volume, path, SdCardAccessWrite, SdCardCreateAlways, &file);
        if(result != SdCardResultOk) {
            return result;
        }
        size_t done = 0;
        result = sdcard_file_write(file, text.data(), text.size(), &done);
        sdcard_file_close(file);
        return result;
    }

    // Any failed open reads as "<missing>". The buffer is sized from the file size and then shrunk
    // to what was actually read.
    std::string get(const char* path, SdCardVolume volume = kExt) {
        SdCardFile* file = nullptr;
        if(sdcard_file_open(card_, volume, path, SdCardAccessRead, SdCardOpenExisting, &file) != SdCardResultOk) {
            return "<missing>";
        }
        std::string text(sdcard_file_size(file), '\0');
        size_t done = 0;
        EXPECT_EQ(sdcard_file_read(file, text.data(), text.size(), &done), SdCardResultOk);
        text.resize(done);
        sdcard_file_close(file);
        return text;
    }

    // 256 bytes hold a 255-byte name plus its terminator. Reading stops at the first non-Ok
    // result, which at the end of the listing is SdCardResultNotExist.
    std::vector<std::string> list(const char* path, SdCardVolume volume = kExt) {
        std::vector<std::string> names;
        SdCardDir* dir = nullptr;
        EXPECT_EQ(sdcard_dir_open(card_, volume, path, &dir), SdCardResultOk);
        if(dir == nullptr) {
            return names;
        }
        char name[256];
        SdCardFileInfo info{};
        while(sdcard_dir_read(dir, &info, name, sizeof(name)) == SdCardResultOk) {
            names.emplace_back(name);
        }
        sdcard_dir_close(dir);
        return names;
    }

    SdCardVolumeInfo info(SdCardVolume volume) {
        SdCardVolumeInfo info{};
        EXPECT_EQ(sdcard_volume_info(card_, volume, &info), SdCardResultOk);
        return info;
    }

    fs::path root_;
    fs::path state_;
    SdCard* card_ = nullptr;
};

// ---- Containment ----

struct HostilePath {
    const char* path;
    SdCardResult expected;
};

// Covers escaping with "..", ".", empty parts, trailing slashes, relative paths and backslashes.
// It also covers names that trim to empty ("/...", "/. ."), control and forbidden characters, an
// overlong and an invalid UTF-8 byte, and the listing's ".:order" file, whose ':' makes it
// unaddressable. Symbolic links, including a differently cased spelling, give SdCardResultDenied
// instead.
constexpr HostilePath kHostilePaths[] = {
    {"/..", SdCardResultInvalidName},
    {"/.", SdCardResultInvalidName},
    {"/../outside/planted", SdCardResultInvalidName},
    {"/../../outside/planted", SdCardResultInvalidName},
    {"/dir/../../outside/planted", SdCardResultInvalidName},
    {"/dir/./planted", SdCardResultInvalidName},
    {"/dir/..", SdCardResultInvalidName},
    {"//planted", SdCardResultInvalidName},
    {"/dir//planted", SdCardResultInvalidName},
    {"/dir/", SdCardResultInvalidName},
    {"planted", SdCardResultInvalidName},
    {"../outside/planted", SdCardResultInvalidName},
    {"\\..\\outside\\planted", SdCardResultInvalidName},
    {"/dir\\..\\..\\outside\\planted", SdCardResultInvalidName},
    {"/...", SdCardResultInvalidName},
    {"/. .", SdCardResultInvalidName},
    {"/plan\x01ted", SdCardResultInvalidName},
    {"/plan\nted", SdCardResultInvalidName},
    {"/plan:ted", SdCardResultInvalidName},
    {"/plan*ted", SdCardResultInvalidName},
    {"/plan?ted", SdCardResultInvalidName},
    {"/plan<ted", SdCardResultInvalidName},
    {"/plan>ted", SdCardResultInvalidName},
    {"/plan|ted", SdCardResultInvalidName},
    {"/plan\"ted", SdCardResultInvalidName},
    {"/plan\xc0\xafted", SdCardResultInvalidName}, // an overlong "/"
    {"/plan\xfft", SdCardResultInvalidName},
    {"/.:order", SdCardResultInvalidName},
    {"/dirlink/planted", SdCardResultDenied},
    {"/dirlink", SdCardResultDenied},
    {"/DIRLINK/planted", SdCardResultDenied},
    {"/dir/filelink", SdCardResultDenied},
    {"/dir/dangling", SdCardResultDenied},
};

// Operations that would write or reveal something at the path.
enum class Op { Create, Append, Read, Mkdir, DirOpen, Stat, Unlink, RenameTo, RenameFrom, SetTime };

// Operations that return directly create no handle. Opened handles are closed so that a wrongly
// successful open leaks nothing between iterations.
SdCardResult apply(SdCard* card, Op op, const char* path) {
    SdCardFile* file = nullptr;
    SdCardDir* dir = nullptr;
    SdCardResult result = SdCardResultOk;
    switch(op) {
    case Op::Create:
        result = sdcard_file_open(card, kExt, path, SdCardAccessWrite, SdCardCreateAlways, &file);
        break;
    case Op::Append:
        result = sdcard_file_open(card, kExt, path, SdCardAccessReadWrite, SdCardOpenAppend, &file);
        break;
    case Op::Read:
        result = sdcard_file_open(card, kExt, path, SdCardAccessRead, SdCardOpenExisting, &file);
        break;
    case Op::Mkdir:
        return sdcard_mkdir(card, kExt, path);
    case Op::DirOpen:
        result = sdcard_dir_open(card, kExt, path, &dir);
        break;
    case Op::Stat: {
        SdCardFileInfo info{};
        return sdcard_stat(card, kExt, path, &info);
    }
    case Op::Unlink:
        return sdcard_unlink(card, kExt, path);
    // An existing file is the source, so a wrongly accepted destination would move it to the
    // hostile place.
    case Op::RenameTo:
        return sdcard_rename(card, kExt, "/dir/victim.txt", path);
    case Op::RenameFrom:
        return sdcard_rename(card, kExt, path, "/dir/moved.txt");
    case Op::SetTime:
        return sdcard_set_time(card, kExt, path, 0);
    }
    if(file != nullptr) {
        sdcard_file_close(file);
    }
    if(dir != nullptr) {
        sdcard_dir_close(dir);
    }
    return result;
}

// The links are planted straight on the host, bypassing the card. The snapshot covers the whole
// temporary root, so a write through any operation and any path would show up in the comparison.
TEST_F(SdCardTest, HostilePathsAreRefusedAndTouchNothingOnTheHost) {
    open_card();
    ASSERT_EQ(sdcard_mkdir(card_, kExt, "/dir"), SdCardResultOk);
    ASSERT_EQ(put("/dir/victim.txt", "keep"), SdCardResultOk);
    fs::create_directories(root_ / "outside");
    write_host(root_ / "outside" / "secret.txt", "secret");
    fs::create_directory_symlink(root_ / "outside", state_ / "external" / "dirlink");
    fs::create_symlink(root_ / "outside" / "secret.txt", state_ / "external" / "dir" / "filelink");
    fs::create_symlink(root_ / "outside" / "nothing", state_ / "external" / "dir" / "dangling");
    const auto before = snapshot(root_);

    constexpr Op kOps[] = {Op::Create, Op::Append, Op::Read, Op::Mkdir, Op::DirOpen,
                           Op::Stat, Op::Unlink, Op::RenameTo, Op::RenameFrom, Op::SetTime};
    for(const HostilePath& hostile : kHostilePaths) {
        for(Op op : kOps) {
            EXPECT_EQ(apply(card_, op, hostile.path), hostile.expected)
                << "path \"" << hostile.path << "\" operation " << static_cast<int>(op);
        }
    }
    EXPECT_EQ(snapshot(root_), before);
    EXPECT_EQ(read_host(root_ / "outside" / "secret.txt"), "secret");
    EXPECT_EQ(list("/"), std::vector<std::string>{"dir"}) << "links are not listed";
}

TEST_F(SdCardTest, NamesOverTheLimitAreRefused) {
    open_card();
    // 255 single-byte characters reach the host's limit exactly, and 256 exceed it.
    const std::string longest = "/" + std::string(255, 'n');
    const std::string too_long = "/" + std::string(256, 'n');
    // 200 two-byte characters: within FAT's 255 characters but over the host's 255 bytes.
    std::string wide = "/";
    for(int i = 0; i < 200; i++) {
        wide += "\xc3\xa9";
    }
    EXPECT_EQ(put(longest.c_str(), "x"), SdCardResultOk);
    EXPECT_EQ(put(too_long.c_str(), "x"), SdCardResultInvalidName);
    EXPECT_EQ(put(wide.c_str(), "x"), SdCardResultInvalidName);
}

// ---- FAT behaviour ----

TEST(SdCardPathKey, SpellingsOfOneEntryShareAKey) {
    struct Case {
        const char* path;
        SdCardResult result;
        const char* key;
    };
    constexpr Case cases[] = {
        {"", SdCardResultOk, "/"},
        {"/", SdCardResultOk, "/"},
        {"/apps_data/Time/settings.json", SdCardResultOk, "/APPS_DATA/TIME/SETTINGS.JSON"},
        {"/name. .", SdCardResultOk, "/NAME"},
        {"/\xc3\xbc" "ber", SdCardResultOk, "/\xc3\x9c" "BER"},
        {"/a//b", SdCardResultInvalidName, ""},
        {"/a/../b", SdCardResultInvalidName, ""},
    };
    for(const Case& c : cases) {
        char key[64];
        EXPECT_EQ(sdcard_path_key(c.path, key, sizeof(key)), c.result) << c.path;
        EXPECT_STREQ(key, c.key) << c.path;
    }
    // "/abcd" needs six bytes for "/ABCD" and its terminator, more than the four given.
    char small[4];
    EXPECT_EQ(sdcard_path_key("/abcd", small, sizeof(small)), SdCardResultInvalidParameter);
}

// Lookups fold case, but stored names keep the spelling they were created with. Overwriting
// through another spelling writes into the existing host file "ReadMe.TXT".
TEST_F(SdCardTest, NamesIgnoreCaseAndKeepTheirSpelling) {
    open_card();
    ASSERT_EQ(sdcard_mkdir(card_, kExt, "/Docs"), SdCardResultOk);
    ASSERT_EQ(put("/Docs/ReadMe.TXT", "hello"), SdCardResultOk);
    EXPECT_EQ(get("/docs/readme.txt"), "hello");
    EXPECT_EQ(get("/DOCS/README.txt"), "hello");

    SdCardFile* file = nullptr;
    EXPECT_EQ(sdcard_file_open(card_, kExt, "/DOCS/readme.TXT", SdCardAccessWrite, SdCardCreateNew, &file),
              SdCardResultExist);
    EXPECT_EQ(sdcard_mkdir(card_, kExt, "/docs"), SdCardResultExist);
    EXPECT_EQ(put("/docs/README.TXT", "again"), SdCardResultOk);
    EXPECT_EQ(list("/Docs"), std::vector<std::string>{"ReadMe.TXT"});
    EXPECT_EQ(read_host(state_ / "external" / "Docs" / "ReadMe.TXT"), "again");

    // Beyond ASCII, and trailing dots and blanks dropped as FAT drops them.
    ASSERT_EQ(put("/Über straße.json", "u"), SdCardResultOk);
    EXPECT_EQ(get("/über STRAßE.JSON"), "u");
    ASSERT_EQ(put("/name. .", "dots"), SdCardResultOk);
    EXPECT_EQ(get("/NAME"), "dots");
    EXPECT_TRUE(fs::exists(state_ / "external" / "name"));

    // A rename that only changes case renames.
    ASSERT_EQ(sdcard_rename(card_, kExt, "/docs/readme.txt", "/docs/README.txt"), SdCardResultOk);
    EXPECT_EQ(list("/docs"), std::vector<std::string>{"README.txt"});
    EXPECT_EQ(get("/docs/readme.TXT"), "again");
}

// The card keeps creation order in a per-directory file. An unlinked name that is created again
// goes to the end, and a moved entry joins the end of its new directory.
TEST_F(SdCardTest, ListingsKeepCreationOrder) {
    open_card();
    for(const char* name : {"/zeta", "/alpha", "/Mid", "/beta"}) {
        ASSERT_EQ(put(name, "x"), SdCardResultOk);
    }
    ASSERT_EQ(sdcard_mkdir(card_, kExt, "/dir"), SdCardResultOk);
    EXPECT_EQ(list("/"), (std::vector<std::string>{"zeta", "alpha", "Mid", "beta", "dir"}));

    ASSERT_EQ(sdcard_unlink(card_, kExt, "/alpha"), SdCardResultOk);
    ASSERT_EQ(put("/gamma", "x"), SdCardResultOk);
    ASSERT_EQ(put("/ALPHA", "x"), SdCardResultOk);
    ASSERT_EQ(sdcard_rename(card_, kExt, "/zeta", "/dir/zeta"), SdCardResultOk);
    EXPECT_EQ(list("/"), (std::vector<std::string>{"Mid", "beta", "dir", "gamma", "ALPHA"}));
    EXPECT_EQ(list("/dir"), std::vector<std::string>{"zeta"});

    // Entries placed on the host by hand come last, by name; names the card cannot address stay hidden.
    write_host(state_ / "external" / "b-hand", "h");
    write_host(state_ / "external" / "a-hand", "h");
    write_host(state_ / "external" / "bad:name", "h");
    EXPECT_EQ(list("/"), (std::vector<std::string>{"Mid", "beta", "dir", "gamma", "ALPHA", "a-hand", "b-hand"}));

    // The order survives a new card object and a remount.
    reopen_card();
    EXPECT_EQ(list("/"), (std::vector<std::string>{"Mid", "beta", "dir", "gamma", "ALPHA", "a-hand", "b-hand"}));
}

// 3000 replace-by-rename cycles must not make the order file grow with each save. The replaced
// name keeps its middle place.
TEST_F(SdCardTest, RepeatedSavesKeepTheOrderFileSmall) {
    open_card();
    ASSERT_EQ(put("/first", "1"), SdCardResultOk);
    ASSERT_EQ(put("/settings.json", "0"), SdCardResultOk);
    ASSERT_EQ(put("/last", "1"), SdCardResultOk);
    for(int i = 0; i < 3000; i++) {
        ASSERT_EQ(put("/settings.json.tmp", std::to_string(i)), SdCardResultOk);
        ASSERT_EQ(sdcard_rename(card_, kExt, "/settings.json.tmp", "/settings.json"), SdCardResultOk);
    }
    EXPECT_EQ(get("/settings.json"), "2999");
    EXPECT_EQ(list("/"), (std::vector<std::string>{"first", "settings.json", "last"}));
    EXPECT_LT(fs::file_size(state_ / "external" / ".:order"), 64u * 1024);
}

TEST_F(SdCardTest, FailsAsFatFails) {
    open_card();
    ASSERT_EQ(sdcard_mkdir(card_, kExt, "/dir"), SdCardResultOk);
    ASSERT_EQ(put("/dir/file", "x"), SdCardResultOk);
    ASSERT_EQ(sdcard_mkdir(card_, kExt, "/dir/sub"), SdCardResultOk);

    struct Case {
        const char* what;
        SdCardResult result;
        SdCardResult expected;
    };
    SdCardFile* file = nullptr;
    SdCardDir* dir = nullptr;
    // The calls run while the array is built, in order, each against the state the previous ones
    // left. Since every one fails, that state stays as it was set up.
    const Case cases[] = {
        {"open a directory",
         sdcard_file_open(card_, kExt, "/dir", SdCardAccessRead, SdCardOpenExisting, &file),
         SdCardResultNotExist},
        {"create over a directory",
         sdcard_file_open(card_, kExt, "/dir", SdCardAccessWrite, SdCardCreateAlways, &file),
         SdCardResultDenied},
        {"append to a directory",
         sdcard_file_open(card_, kExt, "/dir", SdCardAccessWrite, SdCardOpenAppend, &file),
         SdCardResultDenied},
        {"open the root as a file",
         sdcard_file_open(card_, kExt, "/", SdCardAccessRead, SdCardOpenExisting, &file),
         SdCardResultNotExist},
        {"open a file as a directory", sdcard_dir_open(card_, kExt, "/dir/file", &dir), SdCardResultNotExist},
        {"open a missing file",
         sdcard_file_open(card_, kExt, "/dir/none", SdCardAccessRead, SdCardOpenExisting, &file),
         SdCardResultNotExist},
        {"create in a missing directory",
         sdcard_file_open(card_, kExt, "/none/file", SdCardAccessWrite, SdCardCreateAlways, &file),
         SdCardResultNotExist},
        {"create below a file",
         sdcard_file_open(card_, kExt, "/dir/file/x", SdCardAccessWrite, SdCardCreateAlways, &file),
         SdCardResultNotExist},
        {"create a new file that exists",
         sdcard_file_open(card_, kExt, "/dir/file", SdCardAccessWrite, SdCardCreateNew, &file),
         SdCardResultExist},
        {"remove a directory with entries", sdcard_unlink(card_, kExt, "/dir"), SdCardResultDenied},
        {"remove a missing file", sdcard_unlink(card_, kExt, "/dir/none"), SdCardResultNotExist},
        {"remove the root", sdcard_unlink(card_, kExt, "/"), SdCardResultInvalidName},
        {"make an existing directory", sdcard_mkdir(card_, kExt, "/dir/sub"), SdCardResultExist},
        {"make a directory over a file", sdcard_mkdir(card_, kExt, "/dir/file"), SdCardResultExist},
        {"rename onto a directory", sdcard_rename(card_, kExt, "/dir/file", "/dir/sub"), SdCardResultExist},
        {"rename a directory onto a file", sdcard_rename(card_, kExt, "/dir/sub", "/dir/file"), SdCardResultExist},
        {"rename into its own subtree", sdcard_rename(card_, kExt, "/dir", "/DIR/sub/dir"), SdCardResultInvalidName},
        {"rename a missing file", sdcard_rename(card_, kExt, "/dir/none", "/dir/x"), SdCardResultNotExist},
        {"stat a missing file", sdcard_stat(card_, kExt, "/dir/none", nullptr), SdCardResultNotExist},
        {"open with two modes",
         sdcard_file_open(
             card_, kExt, "/dir/file", SdCardAccessRead, SdCardOpenExisting | SdCardCreateNew, &file),
         SdCardResultInvalidParameter},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(c.result, c.expected) << c.what;
    }
    // Failed opens leave the out-pointers null.
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(dir, nullptr);
    EXPECT_EQ(get("/dir/file"), "x");
    EXPECT_TRUE(fs::is_directory(state_ / "external" / "dir" / "sub"));

    // Once empty (the listing's own bookkeeping does not count), a directory can be removed.
    ASSERT_EQ(sdcard_unlink(card_, kExt, "/dir/file"), SdCardResultOk);
    ASSERT_EQ(sdcard_unlink(card_, kExt, "/dir/sub"), SdCardResultOk);
    EXPECT_EQ(sdcard_unlink(card_, kExt, "/dir"), SdCardResultOk);
    EXPECT_FALSE(fs::exists(state_ / "external" / "dir"));
}

// A read-only handle can neither write nor truncate. Append opens at the end, shown by a tell of 3
// for "abc".
TEST_F(SdCardTest, AccessModesAreEnforced) {
    open_card();
    ASSERT_EQ(put("/f", "abc"), SdCardResultOk);
    SdCardFile* reader = nullptr;
    SdCardFile* writer = nullptr;
    char buffer[4];
    size_t done = 0;
    ASSERT_EQ(sdcard_file_open(card_, kExt, "/f", SdCardAccessRead, SdCardOpenExisting, &reader), SdCardResultOk);
    EXPECT_EQ(sdcard_file_write(reader, "x", 1, &done), SdCardResultDenied);
    EXPECT_EQ(sdcard_file_truncate(reader), SdCardResultDenied);
    sdcard_file_close(reader);
    ASSERT_EQ(sdcard_file_open(card_, kExt, "/f", SdCardAccessWrite, SdCardOpenAppend, &writer), SdCardResultOk);
    EXPECT_EQ(sdcard_file_tell(writer), 3u);
    EXPECT_EQ(sdcard_file_read(writer, buffer, 1, &done), SdCardResultDenied);
    EXPECT_EQ(sdcard_file_write(writer, "d", 1, &done), SdCardResultOk);
    sdcard_file_close(writer);
    EXPECT_EQ(get("/f"), "abcd");
}

// Open files are tracked by host inode, so every spelling of one name meets the same counts.
// Readers exclude a writer, and a writer excludes readers.
TEST_F(SdCardTest, OneWriterOrManyReadersWhateverTheSpelling) {
    open_card();
    ASSERT_EQ(put("/Shared.txt", "x"), SdCardResultOk);
    SdCardFile* r1 = nullptr;
    SdCardFile* r2 = nullptr;
    SdCardFile* w = nullptr;
    ASSERT_EQ(sdcard_file_open(card_, kExt, "/shared.txt", SdCardAccessRead, SdCardOpenExisting, &r1), SdCardResultOk);
    ASSERT_EQ(sdcard_file_open(card_, kExt, "/SHARED.TXT", SdCardAccessRead, SdCardOpenExisting, &r2), SdCardResultOk);
    EXPECT_EQ(sdcard_file_open(card_, kExt, "/Shared.txt", SdCardAccessWrite, SdCardOpenExisting, &w),
              SdCardResultAlreadyOpen);
    EXPECT_EQ(sdcard_file_open(card_, kExt, "/shared.TXT", SdCardAccessRead, SdCardCreateAlways, &w),
              SdCardResultAlreadyOpen)
        << "truncating is writing";
    // Removing the file, renaming onto it and renaming it away are all refused while handles are
    // open.
    EXPECT_EQ(sdcard_unlink(card_, kExt, "/shared.txt"), SdCardResultAlreadyOpen);
    ASSERT_EQ(put("/other", "y"), SdCardResultOk);
    EXPECT_EQ(sdcard_rename(card_, kExt, "/other", "/shared.txt"), SdCardResultAlreadyOpen);
    EXPECT_EQ(sdcard_rename(card_, kExt, "/shared.txt", "/moved"), SdCardResultAlreadyOpen);
    sdcard_file_close(r1);
    sdcard_file_close(r2);

    ASSERT_EQ(sdcard_file_open(card_, kExt, "/shared.txt", SdCardAccessWrite, SdCardOpenExisting, &w), SdCardResultOk);
    EXPECT_EQ(sdcard_file_open(card_, kExt, "/SHARED.txt", SdCardAccessRead, SdCardOpenExisting, &r1),
              SdCardResultAlreadyOpen);
    sdcard_file_close(w);
    EXPECT_EQ(get("/shared.txt"), "x");

    // Directory handles count as readers, so an open directory cannot be removed.
    SdCardDir* dir = nullptr;
    ASSERT_EQ(sdcard_mkdir(card_, kExt, "/d"), SdCardResultOk);
    ASSERT_EQ(sdcard_dir_open(card_, kExt, "/D", &dir), SdCardResultOk);
    EXPECT_EQ(sdcard_unlink(card_, kExt, "/d"), SdCardResultAlreadyOpen);
    sdcard_dir_close(dir);
    EXPECT_EQ(sdcard_unlink(card_, kExt, "/d"), SdCardResultOk);
}

// Replacing keeps the target's spelling "Settings.json" and its listing place. The matching inode
// shows that the host renamed the file rather than copying it.
TEST_F(SdCardTest, RenameReplacesAFileInOneStep) {
    open_card();
    ASSERT_EQ(put("/before", "b"), SdCardResultOk);
    ASSERT_EQ(put("/Settings.json", "old"), SdCardResultOk);
    ASSERT_EQ(put("/after", "a"), SdCardResultOk);
    ASSERT_EQ(put("/settings.tmp", "new"), SdCardResultOk);
    struct stat temp {};
    ASSERT_EQ(stat((state_ / "external" / "settings.tmp").c_str(), &temp), 0);

    ASSERT_EQ(sdcard_rename(card_, kExt, "/settings.tmp", "/settings.JSON"), SdCardResultOk);
    struct stat replaced {};
    ASSERT_EQ(stat((state_ / "external" / "Settings.json").c_str(), &replaced), 0);
    EXPECT_EQ(replaced.st_ino, temp.st_ino) << "a host rename, not a copy";
    EXPECT_EQ(get("/settings.json"), "new");
    EXPECT_EQ(list("/"), (std::vector<std::string>{"before", "Settings.json", "after"}));

    // Files and directories move between directories.
    ASSERT_EQ(sdcard_mkdir(card_, kExt, "/a"), SdCardResultOk);
    ASSERT_EQ(sdcard_mkdir(card_, kExt, "/a/b"), SdCardResultOk);
    ASSERT_EQ(put("/a/b/c", "c"), SdCardResultOk);
    ASSERT_EQ(sdcard_rename(card_, kExt, "/a/b", "/b2"), SdCardResultOk);
    EXPECT_EQ(get("/B2/C"), "c");
    // Renaming a file onto itself succeeds and leaves the content as it was.
    EXPECT_EQ(sdcard_rename(card_, kExt, "/after", "/after"), SdCardResultOk);
    EXPECT_EQ(get("/after"), "a");
}

// ---- Data ----

TEST_F(SdCardTest, SeekTruncateAndEndOfFile) {
    // A reader's seek is clamped to the size, so seeking to 100 in a 10-byte file lands at 10, the
    // end of file.
    open_card();
    ASSERT_EQ(put("/f", "0123456789"), SdCardResultOk);
    SdCardFile* file = nullptr;
    char buffer[16] = {};
    size_t done = 0;
    ASSERT_EQ(sdcard_file_open(card_, kExt, "/f", SdCardAccessRead, SdCardOpenExisting, &file), SdCardResultOk);
    EXPECT_EQ(sdcard_file_seek(file, 100), SdCardResultOk);
    EXPECT_EQ(sdcard_file_tell(file), 10u) << "a reader cannot move past the end";
    EXPECT_TRUE(sdcard_file_eof(file));
    ASSERT_EQ(sdcard_file_seek(file, 7), SdCardResultOk);
    EXPECT_EQ(sdcard_file_read(file, buffer, sizeof(buffer), &done), SdCardResultOk);
    EXPECT_EQ(std::string(buffer, done), "789");
    sdcard_file_close(file);

    // A writer truncates at its position (4) and then extends to 6 by seeking, leaving zero bytes
    // in the gap before the "x".
    ASSERT_EQ(sdcard_file_open(card_, kExt, "/f", SdCardAccessReadWrite, SdCardOpenExisting, &file), SdCardResultOk);
    ASSERT_EQ(sdcard_file_seek(file, 4), SdCardResultOk);
    ASSERT_EQ(sdcard_file_truncate(file), SdCardResultOk);
    EXPECT_EQ(sdcard_file_size(file), 4u);
    ASSERT_EQ(sdcard_file_seek(file, 6), SdCardResultOk);
    EXPECT_EQ(sdcard_file_size(file), 6u) << "a writer extends the file";
    ASSERT_EQ(sdcard_file_write(file, "x", 1, &done), SdCardResultOk);
    sdcard_file_close(file);
    EXPECT_EQ(get("/f"), std::string("0123\0\0x", 7));
}

// The second write after the switch fails with nothing stored, and the third succeeds, so the
// switch fires once. With a budget of 6, "dddd" uses 4, "eeee" stores only "ee", and "ffff" stores
// nothing, giving "aaaaccccddddeeg".
TEST_F(SdCardTest, InjectedWriteFailures) {
    open_card();
    SdCardFile* file = nullptr;
    size_t done = 0;
    ASSERT_EQ(sdcard_file_open(card_, kExt, "/f", SdCardAccessWrite, SdCardCreateAlways, &file), SdCardResultOk);
    sdcard_fail_write_number(card_, 2);
    EXPECT_EQ(sdcard_file_write(file, "aaaa", 4, &done), SdCardResultOk);
    EXPECT_EQ(sdcard_file_write(file, "bbbb", 4, &done), SdCardResultInternal);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(sdcard_file_write(file, "cccc", 4, &done), SdCardResultOk);

    sdcard_fail_writes_after(card_, 6);
    EXPECT_EQ(sdcard_file_write(file, "dddd", 4, &done), SdCardResultOk);
    EXPECT_EQ(sdcard_file_write(file, "eeee", 4, &done), SdCardResultInternal);
    EXPECT_EQ(done, 2u);
    EXPECT_EQ(sdcard_file_write(file, "ffff", 4, &done), SdCardResultInternal);
    EXPECT_EQ(done, 0u);
    sdcard_fail_writes_after(card_, SDCARD_NO_WRITE_LIMIT);
    EXPECT_EQ(sdcard_file_write(file, "g", 1, &done), SdCardResultOk);
    sdcard_file_close(file);
    EXPECT_EQ(get("/f"), "aaaaccccddddeeg");
}

// 2048 sectors of 512 bytes make the 1 MiB volume. The one-byte file takes a whole cluster,
// leaving 511. The big write then stops at 511 × 2048 = 1046528 bytes and still returns Ok with
// the short count.
TEST_F(SdCardTest, AFullVolumeTakesWhatFitsAndFreesOnRemoval) {
    // A 1 MiB FAT12 external volume: 512 clusters of 2 KiB.
    open_card("sectors = 8192\nbackup.sectors = 4096\nbackup.fs = fat12\nexternal.sectors = 2048\nexternal.fs = fat12\n");
    const SdCardVolumeInfo empty = info(kExt);
    EXPECT_EQ(empty.fs_type, SdCardFsTypeFat12);
    EXPECT_EQ(empty.sectors_per_cluster * empty.sector_size, 2048u);
    EXPECT_EQ(empty.total_clusters, 512u);
    EXPECT_EQ(empty.free_clusters, 512u);

    ASSERT_EQ(put("/small", "x"), SdCardResultOk);
    EXPECT_EQ(info(kExt).free_clusters, 511u);

    SdCardFile* file = nullptr;
    const std::string big(2 * 1024 * 1024, 'b');
    size_t done = 0;
    ASSERT_EQ(sdcard_file_open(card_, kExt, "/big", SdCardAccessWrite, SdCardCreateAlways, &file), SdCardResultOk);
    EXPECT_EQ(sdcard_file_write(file, big.data(), big.size(), &done), SdCardResultOk);
    EXPECT_EQ(done, 511u * 2048);
    EXPECT_EQ(sdcard_file_write(file, "x", 1, &done), SdCardResultOk);
    EXPECT_EQ(done, 0u);
    sdcard_file_close(file);
    EXPECT_EQ(info(kExt).free_clusters, 0u);
    // A new directory needs a cluster, and none is free.
    EXPECT_EQ(sdcard_mkdir(card_, kExt, "/dir"), SdCardResultDenied);

    ASSERT_EQ(sdcard_unlink(card_, kExt, "/big"), SdCardResultOk);
    EXPECT_EQ(info(kExt).free_clusters, 511u);
    // A remount counts the volume afresh and agrees.
    ASSERT_EQ(sdcard_unmount(card_, kExt), SdCardResultOk);
    ASSERT_EQ(sdcard_mount(card_, kExt), SdCardResultOk);
    EXPECT_EQ(info(kExt).free_clusters, 511u);
}

// Four threads each fill their own directory while listing the root. The final counts show that no
// create was lost. An ASSERT failure inside a thread ends only that thread's lambda.
TEST_F(SdCardTest, ManyThreadsShareOneCard) {
    open_card();
    std::vector<std::thread> threads;
    for(int t = 0; t < 4; t++) {
        threads.emplace_back([this, t] {
            const std::string dir = "/t" + std::to_string(t);
            ASSERT_EQ(sdcard_mkdir(card_, kExt, dir.c_str()), SdCardResultOk);
            for(int i = 0; i < 50; i++) {
                const std::string path = dir + "/f" + std::to_string(i);
                ASSERT_EQ(put(path.c_str(), path), SdCardResultOk);
                ASSERT_EQ(get(path.c_str()), path);
                list("/");
            }
        });
    }
    for(std::thread& thread : threads) {
        thread.join();
    }
    for(int t = 0; t < 4; t++) {
        EXPECT_EQ(list(("/t" + std::to_string(t)).c_str()).size(), 50u);
    }
}

// ---- Volumes and the card description ----

TEST_F(SdCardTest, AnEmptyStateDirectoryGetsADefaultCard) {
    open_card();
    EXPECT_TRUE(fs::is_regular_file(state_ / "card.conf"));
    EXPECT_TRUE(fs::is_directory(state_ / "backup"));
    EXPECT_TRUE(fs::is_directory(state_ / "external"));
    SdCardInfo card{};
    ASSERT_EQ(sdcard_get_card_info(card_, &card), SdCardResultOk);
    EXPECT_GT(card.sector_count, uint64_t{SDCARD_BACKUP_PARTITION_SECTORS});
    EXPECT_EQ(card.sector_size, 512u);
    EXPECT_EQ(std::string(card.oem_id).size(), 2u);
    EXPECT_EQ(std::string(card.product_name).size(), 5u);
    const SdCardVolumeInfo backup = info(kBkp);
    EXPECT_EQ(backup.sector_count, uint64_t{SDCARD_BACKUP_PARTITION_SECTORS});
    EXPECT_EQ(backup.total_clusters * backup.sectors_per_cluster * 512, 256u * 1024 * 1024);
    const SdCardVolumeInfo external = info(kExt);
    EXPECT_EQ(external.first_sector, uint64_t{SDCARD_BACKUP_PARTITION_SECTORS});
    EXPECT_EQ(external.sector_count, card.sector_count - SDCARD_BACKUP_PARTITION_SECTORS);
    EXPECT_STREQ(external.label, "Dovra SD");
    EXPECT_EQ(external.fs_type, SdCardFsTypeExFat);
}

// 4194304 sectors of 512 bytes make 2 GiB, split into two partitions of 2097152 sectors. "2.5"
// splits into major 2 and minor 5, and "2021-11" into month and year.
TEST_F(SdCardTest, TheDescriptionDescribesTheCard) {
    open_card(
        "# a 2 GB card\n"
        "sectors = 4194304\n"
        "manufacturer_id = 0x1b\n"
        "oem_id = QQ\n"
        "product_name = TEST1\n"
        "product_revision = 2.5\n"
        "serial_number = 0xdeadbeef\n"
        "manufacturing_date = 2021-11\n"
        "backup.sectors = 2097152   # 1 GiB: an old partition table\n"
        "backup.fs = fat32\n"
        "backup.label = OLD\n"
        "external.sectors = 2097152\n"
        "external.fs = fat16\n");
    SdCardInfo card{};
    ASSERT_EQ(sdcard_get_card_info(card_, &card), SdCardResultOk);
    EXPECT_EQ(card.sector_count, 4194304u);
    EXPECT_EQ(card.manufacturer_id, 0x1b);
    EXPECT_STREQ(card.oem_id, "QQ");
    EXPECT_STREQ(card.product_name, "TEST1");
    EXPECT_EQ(card.product_revision_major, 2);
    EXPECT_EQ(card.product_revision_minor, 5);
    EXPECT_EQ(card.product_serial_number, 0xdeadbeefu);
    EXPECT_EQ(card.manufacturing_month, 11);
    EXPECT_EQ(card.manufacturing_year, 2021);
    const SdCardVolumeInfo backup = info(kBkp);
    EXPECT_EQ(backup.fs_type, SdCardFsTypeFat32);
    EXPECT_STREQ(backup.label, "OLD");
    EXPECT_GT(backup.total_clusters * backup.sectors_per_cluster * backup.sector_size, 0x200FFFFFull)
        << "the storage sees the backup volume as too big";
    EXPECT_EQ(info(kExt).fs_type, SdCardFsTypeFat16);
}

// Before init the card answers SdCardResultNotReady. Afterwards, a volume without a file system
// gives NotExist, a damaged one gives Internal, and path calls on an unmounted volume give
// NotReady.
TEST_F(SdCardTest, VolumesThatCannotMount) {
    fs::create_directories(state_);
    write_host(state_ / "card.conf",
               "sectors = 1048576\nbackup.sectors = 524288\nbackup.fs = none\n"
               "external.sectors = 524288\nexternal.status = damaged\n");
    card_ = sdcard_alloc(state_.c_str());
    EXPECT_EQ(sdcard_mount(card_, kExt), SdCardResultNotReady) << "before the card is initialised";
    ASSERT_EQ(sdcard_init_card(card_), 0);
    EXPECT_EQ(sdcard_mount(card_, kBkp), SdCardResultNotExist);
    EXPECT_EQ(sdcard_mount(card_, kExt), SdCardResultInternal);
    SdCardFileInfo file{};
    EXPECT_EQ(sdcard_stat(card_, kExt, "/", &file), SdCardResultNotReady);

    // Formatting mends both.
    ASSERT_EQ(sdcard_mkfs(card_, kBkp, SdCardFsTypeNone), SdCardResultOk);
    ASSERT_EQ(sdcard_mkfs(card_, kExt, SdCardFsTypeExFat), SdCardResultOk);
    EXPECT_EQ(sdcard_mount(card_, kBkp), SdCardResultOk);
    EXPECT_EQ(sdcard_mount(card_, kExt), SdCardResultOk);
    EXPECT_EQ(info(kBkp).fs_type, SdCardFsTypeFat16) << "any type on 256 MiB";
    EXPECT_EQ(sdcard_stat(card_, kExt, "/", &file), SdCardResultOk);
    EXPECT_EQ(file.flags, SDCARD_FILE_INFO_DIRECTORY);
}

// The description's init_error is returned as it is, and the card then refuses every later call.
TEST_F(SdCardTest, TheFailureSwitchStopsInitialisation) {
    fs::create_directories(state_);
    write_host(state_ / "card.conf", "init_error = 3\n");
    card_ = sdcard_alloc(state_.c_str());
    EXPECT_EQ(sdcard_init_card(card_), 3);
    EXPECT_FALSE(sdcard_alive(card_));
    EXPECT_EQ(sdcard_mount(card_, kExt), SdCardResultNotReady);
    SdCardInfo card{};
    EXPECT_EQ(sdcard_get_card_info(card_, &card), SdCardResultNotReady);
}

TEST_F(SdCardTest, ABadDescriptionIsRefusedAndKept) {
    // In order: partitions larger than the card (600 + 600 > 1000), an unknown key, a non-number,
    // an unknown file system, an over-long OEM id, a '.' in a label, an unended quote, text after
    // a closing quote, and a line without '='.
    const char* bad[] = {
        "sectors = 1000\nbackup.sectors = 600\nexternal.sectors = 600\n",
        "colour = blue\n",
        "sectors = lots\n",
        "backup.fs = ntfs\n",
        "oem_id = TOOLONG\n",
        "backup.label = a.b\n",
        "backup.label = \"unended\n",
        "backup.label = \"ab\" cd\n",
        "just text\n",
    };
    for(const char* text : bad) {
        fs::create_directories(state_);
        write_host(state_ / "card.conf", text);
        SdCard* card = sdcard_alloc(state_.c_str());
        EXPECT_EQ(sdcard_init_card(card), SDCARD_INIT_ERROR_DESCRIPTION) << text;
        EXPECT_FALSE(sdcard_alive(card));
        sdcard_free(card);
        // A refused description is not rewritten with defaults.
        EXPECT_EQ(read_host(state_ / "card.conf"), text);
    }
}

// Formatting unmounts the volume and changes its generation, so a handle opened before it answers
// SdCardResultInvalidParameter even on close. The link inside the volume is removed without
// touching its target.
TEST_F(SdCardTest, FormatEmptiesTheVolumeAndSetsItsLabel) {
    open_card();
    fs::create_directories(root_ / "outside");
    write_host(root_ / "outside" / "keep", "keep");
    ASSERT_EQ(sdcard_mkdir(card_, kExt, "/dir"), SdCardResultOk);
    ASSERT_EQ(put("/dir/file", "data"), SdCardResultOk);
    fs::create_directory_symlink(root_ / "outside", state_ / "external" / "dir" / "link");
    ASSERT_EQ(put("/bkp-file", "b", kBkp), SdCardResultOk);
    SdCardFile* open_file = nullptr;
    ASSERT_EQ(sdcard_file_open(card_, kExt, "/dir/file", SdCardAccessRead, SdCardOpenExisting, &open_file),
              SdCardResultOk);

    ASSERT_EQ(sdcard_mkfs(card_, kExt, SdCardFsTypeNone), SdCardResultOk);
    EXPECT_FALSE(sdcard_is_mounted(card_, kExt));
    char buffer[4];
    size_t done = 0;
    EXPECT_EQ(sdcard_file_read(open_file, buffer, sizeof(buffer), &done), SdCardResultInvalidParameter);
    EXPECT_EQ(sdcard_file_close(open_file), SdCardResultInvalidParameter);
    EXPECT_TRUE(fs::is_empty(state_ / "external"));
    EXPECT_EQ(read_host(root_ / "outside" / "keep"), "keep") << "links are removed, not followed";
    EXPECT_EQ(get("/bkp-file", kBkp), "b") << "the other volume is untouched";

    char label[SDCARD_LABEL_SIZE];
    ASSERT_EQ(sdcard_get_label(card_, kExt, label, sizeof(label)), SdCardResultOk);
    EXPECT_STREQ(label, "");
    // A label can be set while the volume is unmounted. On FAT32, which is picked for the roughly
    // 7 GiB partition, it reads back upper-cased.
    ASSERT_EQ(sdcard_set_label(card_, kExt, "Dovra SD"), SdCardResultOk);
    ASSERT_EQ(sdcard_mount(card_, kExt), SdCardResultOk);
    const SdCardVolumeInfo formatted = info(kExt);
    EXPECT_EQ(formatted.fs_type, SdCardFsTypeFat32) << "any type on a 7 GiB partition";
    EXPECT_STREQ(formatted.label, "DOVRA SD") << "FAT keeps labels in upper case";
    EXPECT_EQ(formatted.free_clusters, formatted.total_clusters);
    EXPECT_EQ(list("/"), std::vector<std::string>{});

    // "twelve chars" has one character too many, and '.' is forbidden in labels.
    EXPECT_EQ(sdcard_set_label(card_, kExt, "twelve chars"), SdCardResultInvalidName);
    EXPECT_EQ(sdcard_set_label(card_, kExt, "a.b"), SdCardResultInvalidName);
    ASSERT_EQ(sdcard_mkfs(card_, kBkp, SdCardFsTypeExFat), SdCardResultOk);
    ASSERT_EQ(sdcard_set_label(card_, kBkp, "Backup"), SdCardResultOk);

    // Type and labels live in the description.
    reopen_card();
    EXPECT_STREQ(info(kExt).label, "DOVRA SD");
    EXPECT_STREQ(info(kBkp).label, "Backup");
    EXPECT_EQ(info(kBkp).fs_type, SdCardFsTypeExFat);
}

// Nine characters are within the count, but 36 bytes overflow the label field. Eleven three-byte
// characters, 33 bytes, fit, and exFAT keeps them as written.
TEST_F(SdCardTest, LabelsFitTheirFieldWholeCharactersAndAll) {
    open_card();
    std::string emoji;
    std::string euros;
    for(int i = 0; i < 9; i++) emoji += "\xF0\x9F\x98\x80"; // nine 4-byte characters: 36 bytes
    for(int i = 0; i < 11; i++) euros += "\xE2\x82\xAC";     // eleven 3-byte characters: 33 bytes
    EXPECT_EQ(sdcard_set_label(card_, kExt, emoji.c_str()), SdCardResultInvalidName);
    EXPECT_STREQ(info(kExt).label, "Dovra SD") << "a refused label changes nothing";
    ASSERT_EQ(sdcard_set_label(card_, kExt, euros.c_str()), SdCardResultOk);
    EXPECT_EQ(std::string(info(kExt).label), euros);
    char label[SDCARD_LABEL_SIZE];
    ASSERT_EQ(sdcard_get_label(card_, kExt, label, sizeof(label)), SdCardResultOk);
    EXPECT_EQ(std::string(label), euros);
    reopen_card();
    EXPECT_EQ(std::string(info(kExt).label), euros);

    // The description file is held to the same rule.
    sdcard_free(card_);
    card_ = nullptr;
    // The same nine-character label in the description makes init refuse the whole file.
    write_host(state_ / "card.conf", "external.label = " + emoji + "\n");
    card_ = sdcard_alloc(state_.c_str());
    EXPECT_EQ(sdcard_init_card(card_), SDCARD_INIT_ERROR_DESCRIPTION);
}

// Quoted values keep '#', leading blanks and escaped quotes and backslashes, and an unquoted value
// ends at '#'. Each label written back must survive reformatting of the description, and the other
// values must too.
TEST_F(SdCardTest, DescriptionValuesReadBackAsWritten) {
    open_card(
        "oem_id = \"#1\"\n"
        "product_name = \" a\\\"\\\\z\"   # quoted: a blank, a quote and a backslash\n"
        "backup.label = OLD # an older file's comment\n");
    SdCardInfo card{};
    ASSERT_EQ(sdcard_get_card_info(card_, &card), SdCardResultOk);
    EXPECT_STREQ(card.oem_id, "#1");
    EXPECT_STREQ(card.product_name, " a\"\\z");
    EXPECT_STREQ(info(kBkp).label, "OLD");
    for(const char* written : {"A#B", "#", "  lead", " #", "x  y"}) {
        SCOPED_TRACE(written);
        ASSERT_EQ(sdcard_set_label(card_, kExt, written), SdCardResultOk);
        reopen_card();
        EXPECT_STREQ(info(kExt).label, written);
        ASSERT_EQ(sdcard_get_card_info(card_, &card), SdCardResultOk);
        EXPECT_STREQ(card.oem_id, "#1");
        EXPECT_STREQ(card.product_name, " a\"\\z");
        EXPECT_STREQ(info(kBkp).label, "OLD");
    }
}

TEST_F(SdCardTest, MakePartitionsWritesTheStandardLayout) {
    open_card(
        "sectors = 4194304\nbackup.sectors = 2097152\nbackup.fs = fat32\n"
        "external.sectors = 2097152\nexternal.fs = fat32\n");
    ASSERT_EQ(put("/old", "x"), SdCardResultOk);
    ASSERT_EQ(put("/old", "x", kBkp), SdCardResultOk);
    // A backup partition of 0 sectors, or one as large as the card, leaving no external partition,
    // is refused and leaves both volumes mounted.
    EXPECT_EQ(sdcard_make_partitions(card_, 0), SdCardResultInvalidParameter);
    EXPECT_EQ(sdcard_make_partitions(card_, 4194304), SdCardResultInvalidParameter);
    EXPECT_TRUE(sdcard_is_mounted(card_, kExt)) << "a refused table changes nothing";

    // New partitions leave both volumes unmounted and without a file system until formatted. The
    // external partition takes the rest: 4194304 − 524288 = 3670016 sectors, as the rewritten
    // description shows.
    ASSERT_EQ(sdcard_make_partitions(card_, SDCARD_BACKUP_PARTITION_SECTORS), SdCardResultOk);
    EXPECT_FALSE(sdcard_is_mounted(card_, kBkp));
    EXPECT_FALSE(sdcard_is_mounted(card_, kExt));
    EXPECT_EQ(sdcard_mount(card_, kBkp), SdCardResultNotExist) << "no file system yet";
    ASSERT_EQ(sdcard_mkfs(card_, kBkp, SdCardFsTypeExFat), SdCardResultOk);
    ASSERT_EQ(sdcard_mkfs(card_, kExt, SdCardFsTypeExFat), SdCardResultOk);
    ASSERT_EQ(sdcard_mount(card_, kBkp), SdCardResultOk);
    ASSERT_EQ(sdcard_mount(card_, kExt), SdCardResultOk);
    const SdCardVolumeInfo backup = info(kBkp);
    const SdCardVolumeInfo external = info(kExt);
    EXPECT_EQ(backup.first_sector, 0u);
    EXPECT_EQ(backup.sector_count, uint64_t{SDCARD_BACKUP_PARTITION_SECTORS});
    EXPECT_EQ(external.first_sector, uint64_t{SDCARD_BACKUP_PARTITION_SECTORS});
    EXPECT_EQ(external.sector_count, 4194304u - SDCARD_BACKUP_PARTITION_SECTORS);
    EXPECT_EQ(list("/"), std::vector<std::string>{});
    EXPECT_EQ(list("/", kBkp), std::vector<std::string>{});
    const std::string description = read_host(state_ / "card.conf");
    EXPECT_NE(description.find("backup.sectors = 524288\n"), std::string::npos) << description;
    EXPECT_NE(description.find("external.sectors = 3670016\n"), std::string::npos) << description;
}

// A name longer than the buffer is cut to three bytes plus a terminator, and the entry still
// counts as read. After a rewind, a read with no info and no name buffer still succeeds.
TEST_F(SdCardTest, DirectoryNamesAreCutToTheBuffer) {
    open_card();
    ASSERT_EQ(put("/abcdefgh", "x"), SdCardResultOk);
    SdCardDir* dir = nullptr;
    ASSERT_EQ(sdcard_dir_open(card_, kExt, "/", &dir), SdCardResultOk);
    char name[4];
    SdCardFileInfo file{};
    ASSERT_EQ(sdcard_dir_read(dir, &file, name, sizeof(name)), SdCardResultOk);
    EXPECT_STREQ(name, "abc");
    EXPECT_EQ(file.size, 1u);
    EXPECT_EQ(sdcard_dir_read(dir, &file, name, sizeof(name)), SdCardResultNotExist);
    ASSERT_EQ(sdcard_dir_rewind(dir), SdCardResultOk);
    EXPECT_EQ(sdcard_dir_read(dir, nullptr, nullptr, 0), SdCardResultOk);
    sdcard_dir_close(dir);
}

// The time is set through another spelling of the name and reads back unchanged through stat.
TEST_F(SdCardTest, ModificationTimesCanBeSet) {
    open_card();
    ASSERT_EQ(put("/f", "x"), SdCardResultOk);
    ASSERT_EQ(sdcard_set_time(card_, kExt, "/F", 1700000000), SdCardResultOk);
    SdCardFileInfo file{};
    ASSERT_EQ(sdcard_stat(card_, kExt, "/f", &file), SdCardResultOk);
    EXPECT_EQ(file.modified, 1700000000);
}

} // namespace
