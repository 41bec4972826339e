// The card description file of the host SD card: defaults, parsing and writing.
#include "sdcard_i.h"

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>

namespace sdcard {

namespace {

// Binary sizes used by the byte thresholds in sectors_per_cluster and suitable_fs_type.
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kGiB = 1024 * kMiB;
constexpr uint64_t kDefaultSectors = 15523840; // an "8 GB" card
// parse_description rejects any text with more lines than this. A final newline does not count as
// starting another line.
constexpr size_t kMaxLines = 64;

// The position of each name is its SdCardFsType value. Parsing casts the index to the enum, and
// writing indexes by the enum, so this order must match the enum.
constexpr std::array<const char*, 5> kFsNames = {"none", "fat12", "fat16", "fat32", "exfat"};
// The index of each prefix selects the CardDescription::volumes entry it fills. Parsing and
// writing both walk this array, so they see the volumes in the same order.
constexpr std::array<const char*, SDCARD_VOLUME_COUNT> kVolumeKeys = {"backup.", "external."};

// Dropping '\r' along with blanks lets files with CRLF line ends parse the same as LF files.
std::string_view trim(std::string_view text) {
    while(!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) {
        text.remove_prefix(1);
    }
    while(!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

template <typename T>
bool parse_number(std::string_view text, T& out, uint64_t max) {
    int base = 10;
    if(text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if(ec != std::errc() || end != text.data() + text.size() || text.empty() || value > max) {
        return false;
    }
    out = static_cast<T>(value);
    return true;
}

// Unlike parse_number, this accepts a leading '-' (so "-5" gives -5) and takes no hex prefix.
bool parse_signed(std::string_view text, int32_t& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Strips only spaces and tabs from the front, so a '"' right after the blanks can be seen as an
// opening quote.
std::string_view trim_front(std::string_view text) {
    while(!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    return text;
}

// A value as it stands after "=": plain (up to a '#' comment, blanks around it dropped), or between
// double quotes, where '\' takes the next character as it is. Older files have only plain values.
bool read_value(std::string_view text, std::string& value, std::string& reason) {
    text = trim_front(text);
    if(text.empty() || text.front() != '"') {
        value = trim(text.substr(0, text.find('#')));
        return true;
    }
    value.clear();
    size_t i = 1;
    // For example, "a\"b" # note reads as a"b. A backslash as the last character is kept as a
    // plain character, and the loop then hits the end without a closing quote.
    for(; i < text.size() && text[i] != '"'; i++) {
        if(text[i] == '\\' && i + 1 < text.size()) {
            i++;
        }
        value += text[i];
    }
    if(i >= text.size()) {
        reason = "unterminated quote";
        return false;
    }
    // After the closing quote, only blanks or a '#' comment may follow.
    const std::string_view rest = trim(text.substr(i + 1));
    if(!rest.empty() && rest.front() != '#') {
        reason = "text after a quoted value";
        return false;
    }
    return true;
}

// A value as read_value reads it back: quoted when a '#', a leading quote or blanks at either end
// would otherwise change it.
std::string write_value(std::string_view value) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    // An empty value stays plain. For example, "Dovra SD" is written as is, while " x" or "a#b"
    // come out wrapped in quotes, with any '"' or '\' escaped.
    const bool plain = value.find('#') == std::string_view::npos &&
                       (value.empty() || (value.front() != '"' && !blank(value.front()) && !blank(value.back())));
    if(plain) {
        return std::string(value);
    }
    std::string quoted = "\"";
    for(char c : value) {
        if(c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

// Needs exactly length characters, each in 0x20..0x7E. Bytes above 0x7F fail whether char is
// signed or unsigned.
bool printable_ascii(std::string_view text, size_t length) {
    if(text.size() != length) {
        return false;
    }
    for(char c : text) {
        if(c < 0x20 || c > 0x7E) {
            return false;
        }
    }
    return true;
}

bool parse_volume_key(std::string_view key, std::string_view value, VolumeDescription& volume, std::string& error) {
    if(key == "sectors") {
        // Capping at UINT64_MAX / SDCARD_SECTOR_SIZE keeps the later sectors * SDCARD_SECTOR_SIZE
        // products from overflowing.
        if(!parse_number(value, volume.sectors, UINT64_MAX / SDCARD_SECTOR_SIZE)) {
            error = "bad sector count";
            return false;
        }
        return true;
    }
    if(key == "fs") {
        for(size_t i = 0; i < kFsNames.size(); i++) {
            if(value == kFsNames[i]) {
                volume.fs = static_cast<SdCardFsType>(i);
                return true;
            }
        }
        error = "unknown file-system type";
        return false;
    }
    if(key == "label") {
        std::string stored;
        // The label is checked against the exFAT rules whatever the volume's fs key says. The
        // stored form written by check_label is kept, not the raw text.
        if(check_label(value, SdCardFsTypeExFat, stored) != SdCardResultOk) {
            error = "bad label";
            return false;
        }
        volume.label = stored;
        return true;
    }
    if(key == "status") {
        if(value == "ok" || value == "damaged") {
            volume.damaged = value == "damaged";
            return true;
        }
        error = "status must be ok or damaged";
        return false;
    }
    error = "unknown key";
    return false;
}

bool parse_line(std::string_view key, std::string_view value, CardDescription& out, std::string& error) {
    // A key such as "external.fs" loses its prefix, and "fs" is then looked up only among the
    // volume keys. A prefixed key never falls through to the card-level keys.
    for(size_t v = 0; v < kVolumeKeys.size(); v++) {
        const std::string_view prefix = kVolumeKeys[v];
        if(key.substr(0, prefix.size()) == prefix) {
            return parse_volume_key(key.substr(prefix.size()), value, out.volumes[v], error);
        }
    }
    bool ok = true;
    if(key == "sectors") {
        ok = parse_number(value, out.sectors, UINT64_MAX / SDCARD_SECTOR_SIZE);
    } else if(key == "manufacturer_id") {
        ok = parse_number(value, out.manufacturer_id, 0xFF);
    } else if(key == "oem_id") {
        ok = printable_ascii(value, 2);
        // The text is assigned before the check. On failure the caller stops parsing anyway.
        out.oem_id = value;
    } else if(key == "product_name") {
        ok = printable_ascii(value, 5);
        out.product_name = value;
    } else if(key == "product_revision") {
        const size_t dot = value.find('.');
        // Takes "major.minor" with each part in 0..15. For example, "1.0" sets 1 and 0, while
        // "16.0" or "1" fails.
        ok = dot != std::string_view::npos && parse_number(value.substr(0, dot), out.revision_major, 15) &&
             parse_number(value.substr(dot + 1), out.revision_minor, 15);
    } else if(key == "serial_number") {
        ok = parse_number(value, out.serial_number, UINT32_MAX);
    } else if(key == "manufacturing_date") {
        const size_t dash = value.find('-');
        // Takes "year-month" with year 2000..2100 and month 1..12. For example, "2024-03" sets
        // 2024 and 3.
        ok = dash != std::string_view::npos && parse_number(value.substr(0, dash), out.year, 2100) &&
             parse_number(value.substr(dash + 1), out.month, 12) && out.year >= 2000 && out.month >= 1;
    } else if(key == "init_error") {
        ok = parse_signed(value, out.init_error);
    } else {
        error = "unknown key";
        return false;
    }
    if(!ok) {
        error = "bad value";
    }
    return ok;
}

} // namespace

CardDescription default_description() {
    CardDescription d;
    d.sectors = kDefaultSectors;
    d.manufacturer_id = 0x5A;
    d.oem_id = "ZV";
    d.product_name = "HOST8";
    d.revision_major = 1;
    d.revision_minor = 0;
    d.serial_number = 0x5EC7042A;
    d.month = 3;
    d.year = 2024;
    d.volumes[SdCardVolumeBackup] = {SDCARD_BACKUP_PARTITION_SECTORS, SdCardFsTypeExFat, "", false};
    d.volumes[SdCardVolumeExternal] = {
        kDefaultSectors - SDCARD_BACKUP_PARTITION_SECTORS, SdCardFsTypeExFat, "Dovra SD", false};
    return d;
}

// Only keys present in the text change out, so fields left out keep whatever out held before. The
// whole-card checks run after every line has been applied. The first bad line stops parsing, and
// its 1-based number goes into error.
bool parse_description(std::string_view text, CardDescription& out, std::string& error) {
    size_t line_number = 0;
    while(!text.empty()) {
        line_number++;
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // With no newline left, the rest of the text is this last line.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if(line_number > kMaxLines) {
            error = "too many lines";
            return false;
        }
        // A '#' before any "=" starts a comment; after it, the value decides (a quoted one may hold '#').
        const size_t hash = line.find('#');
        const size_t equals = line.find('=');
        std::string reason;
        std::string value;
        // This branch covers lines with no '=' and lines whose '#' comes before the '='. Blank or
        // comment-only lines are skipped. Anything else is an error.
        if(equals == std::string_view::npos || (hash != std::string_view::npos && hash < equals)) {
            if(trim(line.substr(0, hash)).empty()) {
                continue;
            }
            reason = "expected key = value";
        } else if(read_value(line.substr(equals + 1), value, reason) &&
                  parse_line(trim(line.substr(0, equals)), value, out, reason)) {
            continue;
        }
        error = "line " + std::to_string(line_number) + ": " + reason;
        return false;
    }
    const uint64_t used = out.volumes[0].sectors + out.volumes[1].sectors;
    // A sum smaller than the first volume means the addition wrapped around uint64_t, so that case
    // is also rejected.
    if(out.sectors == 0 || used > out.sectors || used < out.volumes[0].sectors) {
        error = "the partitions do not fit the card";
        return false;
    }
    for(const VolumeDescription& volume : out.volumes) {
        // A volume may have zero sectors only when its fs is "none".
        if(volume.sectors == 0 && volume.fs != SdCardFsTypeNone) {
            error = "a file system without a partition";
            return false;
        }
    }
    return true;
}

std::string format_description(const CardDescription& d) {
    // The fixed header fields are formatted here, and the per-volume keys are appended afterward.
    char buffer[1024];
    int length = std::snprintf(
        buffer,
        sizeof(buffer),
        "# Simulated SD card: identification, partition layout and volumes.\n"
        "sectors = %" PRIu64 "\n"
        "manufacturer_id = 0x%02x\n"
        "oem_id = %s\n"
        "product_name = %s\n"
        "product_revision = %u.%u\n"
        "serial_number = 0x%08" PRIx32 "\n"
        "manufacturing_date = %u-%02u\n"
        "init_error = %" PRId32 "\n",
        d.sectors,
        d.manufacturer_id,
        write_value(d.oem_id).c_str(),
        write_value(d.product_name).c_str(),
        d.revision_major,
        d.revision_minor,
        d.serial_number,
        d.year,
        d.month,
        d.init_error);
    // The volume lines use the same key names and value forms that parse_line and parse_volume_key
    // accept, so the output can be parsed back.
    std::string text(buffer, static_cast<size_t>(length));
    for(size_t v = 0; v < kVolumeKeys.size(); v++) {
        const VolumeDescription& volume = d.volumes[v];
        const std::string prefix = kVolumeKeys[v];
        text += prefix + "sectors = " + std::to_string(volume.sectors) + "\n";
        // Indexing kFsNames by the enum relies on its order matching SdCardFsType.
        text += prefix + "fs = " + kFsNames[volume.fs] + "\n";
        text += prefix + "label = " + write_value(volume.label) + "\n";
        text += prefix + "status = " + (volume.damaged ? "damaged" : "ok") + "\n";
    }
    return text;
}

// Picks a cluster size in bytes by volume size and type, then turns it into sectors. For example,
// a 300 MiB FAT16 volume gets 8192 bytes. "none" keeps the 4096 default.
uint32_t sectors_per_cluster(SdCardFsType type, uint64_t sectors) {
    const uint64_t bytes = sectors * SDCARD_SECTOR_SIZE;
    uint64_t cluster = 4096;
    switch(type) {
    case SdCardFsTypeFat12:
        cluster = bytes <= 8 * kMiB ? 2048 : 4096;
        break;
    case SdCardFsTypeFat16:
        cluster = bytes <= 128 * kMiB ? 2048 : bytes <= 256 * kMiB ? 4096 : bytes <= 512 * kMiB ? 8192 : 32768;
        break;
    case SdCardFsTypeFat32:
        cluster = bytes <= 8 * kGiB ? 4096 : bytes <= 16 * kGiB ? 8192 : bytes <= 32 * kGiB ? 16384 : 32768;
        break;
    case SdCardFsTypeExFat:
        cluster = bytes <= 256 * kMiB ? 4096 : bytes <= 32 * kGiB ? 32768 : 131072;
        break;
    case SdCardFsTypeNone:
        break;
    }
    return static_cast<uint32_t>(cluster / SDCARD_SECTOR_SIZE);
}

// The first threshold the byte size falls under decides the type: under 16 MiB is FAT12, under 512
// MiB is FAT16, up to and including 32 GiB is FAT32, and anything larger is exFAT.
SdCardFsType suitable_fs_type(uint64_t sectors) {
    const uint64_t bytes = sectors * SDCARD_SECTOR_SIZE;
    if(bytes < 16 * kMiB) {
        return SdCardFsTypeFat12;
    }
    if(bytes < 512 * kMiB) {
        return SdCardFsTypeFat16;
    }
    if(bytes <= 32 * kGiB) {
        return SdCardFsTypeFat32;
    }
    return SdCardFsTypeExFat;
}

const char* fs_type_name(SdCardFsType type) {
    // Values outside the table map to "none" rather than indexing past kFsNames.
    return static_cast<size_t>(type) < kFsNames.size() ? kFsNames[type] : "none";
}

} // namespace sdcard
