// Internals of the host SD card shared by its source files.
#pragma once

#include "sdcard_host.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sdcard {

// A file descriptor that closes itself.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if(this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if(fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// ---- Names (sdcard_names.cpp) ----

// Checks one name of a path and gives the name as the volume stores it (trailing dots and blanks
// dropped). Refuses ".", "..", empty names, forbidden characters, bad UTF-8 and overlong names.
SdCardResult check_name(std::string_view name, std::string& stored);
// True when a host directory entry is a name the card can show and address.
bool is_card_name(std::string_view host_name);
// Case-insensitive comparison of two valid names.
bool names_equal(std::string_view a, std::string_view b);
// The name in upper case (for FAT labels).
std::string upper_case(std::string_view name);
// Checks a volume label; gives the label as the file system keeps it.
SdCardResult check_label(std::string_view label, SdCardFsType type, std::string& stored);
// Splits a volume-relative path into checked names; the root gives no names.
SdCardResult split_path(const char* path, std::vector<std::string>& names);

// ---- Description (sdcard_description.cpp) ----

struct VolumeDescription {
    uint64_t sectors = 0;
    SdCardFsType fs = SdCardFsTypeNone;
    std::string label;
    bool damaged = false;
};

struct CardDescription {
    uint64_t sectors = 0;
    uint8_t manufacturer_id = 0;
    std::string oem_id;
    std::string product_name;
    uint8_t revision_major = 0;
    uint8_t revision_minor = 0;
    uint32_t serial_number = 0;
    uint8_t month = 1;
    uint16_t year = 2000;
    int32_t init_error = 0;
    std::array<VolumeDescription, SDCARD_VOLUME_COUNT> volumes;
};

CardDescription default_description();
// Applies the text on top of `out` (which holds the defaults); false with a reason when it is bad.
bool parse_description(std::string_view text, CardDescription& out, std::string& error);
std::string format_description(const CardDescription& description);
// Bytes per cluster for a file system on a partition of that many sectors.
uint32_t sectors_per_cluster(SdCardFsType type, uint64_t sectors);
// The FAT type a format of "any type" picks for that partition size.
SdCardFsType suitable_fs_type(uint64_t sectors);
const char* fs_type_name(SdCardFsType type);

// ---- The card (sdcard.cpp) ----

struct InodeKey {
    dev_t dev;
    ino_t ino;
    bool operator<(const InodeKey& other) const {
        return dev != other.dev ? dev < other.dev : ino < other.ino;
    }
};

struct OpenCount {
    uint32_t readers = 0; // file readers and directory handles
    uint32_t writers = 0;
};

struct Volume {
    bool mounted = false;
    UniqueFd root;
    uint64_t generation = 0; // changes at unmount and format; older handles are invalid
    uint64_t used_clusters = 0;
    uint32_t cluster_bytes = 0;
    uint64_t total_clusters = 0;
    std::map<InodeKey, OpenCount> open;
};

} // namespace sdcard

struct SdCard {
    std::mutex mutex;
    std::string state_dir;
    sdcard::UniqueFd state;
    bool initialised = false;
    sdcard::CardDescription description;
    std::array<sdcard::Volume, SDCARD_VOLUME_COUNT> volumes;
    uint32_t open_files = 0;
    uint32_t fail_write_number = 0;
    uint64_t write_budget = SDCARD_NO_WRITE_LIMIT;
};

struct SdCardFile {
    SdCard* card;
    SdCardVolume volume;
    uint64_t generation;
    sdcard::UniqueFd fd;
    sdcard::InodeKey key;
    uint8_t access;
    uint64_t position;
    uint64_t size;
};

struct SdCardDir {
    SdCard* card;
    SdCardVolume volume;
    uint64_t generation;
    sdcard::UniqueFd fd;
    sdcard::InodeKey key;
    std::vector<std::string> names;
    size_t next;
};
