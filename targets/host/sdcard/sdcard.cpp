// The host SD card: card initialisation, volumes, files, directories and names over host directories.
#include "sdcard_i.h"

#include "tavi_hal_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <unordered_map>

using namespace sdcard;

namespace {

// The card description is rewritten into kDescriptionTemp and then renamed over this file, so
// readers see either the old text or the new text, never a partial one.
constexpr const char* kDescriptionFile = "card.conf";
constexpr const char* kDescriptionTemp = "card.conf.new";
// One host directory per volume under the state directory, indexed by SdCardVolume.
constexpr std::array<const char*, SDCARD_VOLUME_COUNT> kVolumeDirs = {"backup", "external"};
// Per directory, the order in which its entries were created. The ':' keeps these names out of reach
// of every card path, and listings never show them.
constexpr const char* kOrderFile = ".:order";
constexpr const char* kOrderTemp = ".:order.new";
// The description is read into a buffer one byte larger than this, so a read that fills the buffer
// shows that the file is too large.
constexpr size_t kMaxDescriptionBytes = 16 * 1024;
// read_order treats an order file above this size as absent, and the listing then falls back to
// name order.
constexpr off_t kMaxOrderBytes = 16 * 1024 * 1024;
// A compaction is considered only after a removal, and only once the order file has reached this
// size.
constexpr off_t kOrderCompactBytes = 16 * 1024;
// Open file handles and directory handles both count against this single limit through open_files.
constexpr uint32_t kMaxOpenHandles = 256;
// Recursion depth limit for count_clusters and remove_contents.
constexpr int kMaxDepth = 256;
// The FAT limit of 4 GiB minus one byte; exFAT volumes use max_file_size instead.
constexpr uint64_t kFatMaxFileSize = 0xFFFFFFFFull;

using CardLock = std::unique_lock<std::mutex>;

// sdcard_free clears this pointer with a compare-exchange, and only if it still points at the card
// being freed.
std::atomic<SdCard*> default_card{nullptr};
std::mutex default_card_mutex;

// ENOTDIR counts as not existing, because it means a path name led through something that is not a
// directory. Errors not listed here become Internal.
SdCardResult errno_result(int error) {
    switch(error) {
    case ENOENT:
    case ENOTDIR:
        return SdCardResultNotExist;
    case EEXIST:
        return SdCardResultExist;
    case ELOOP:
    case EACCES:
    case EPERM:
    case EROFS:
    case ENOTEMPTY:
    case ENOSPC:
    case EDQUOT:
        return SdCardResultDenied;
    case ENAMETOOLONG:
        return SdCardResultInvalidName;
    default:
        return SdCardResultInternal;
    }
}

enum class Kind { File, Directory, Other };

Kind kind_of(const struct stat& st) {
    if(S_ISREG(st.st_mode)) {
        return Kind::File;
    }
    if(S_ISDIR(st.st_mode)) {
        return Kind::Directory;
    }
    return Kind::Other; // links, devices, pipes, sockets: nothing a FAT volume can hold
}

// Identifies the host file itself, whatever spelling or case was used to reach it; open counts are
// keyed by it.
InodeKey key_of(const struct stat& st) {
    return InodeKey{st.st_dev, st.st_ino};
}

// A duplicate lets resolve move descriptors around and close them freely while the volume's own
// root descriptor stays open.
UniqueFd dup_fd(int fd) {
    return UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

// Rounds up. With 4096-byte clusters, 1 byte takes 1 cluster, 4097 bytes take 2, and 0 bytes take
// 0; a cluster size of 0 yields 0 instead of dividing by zero.
uint64_t clusters_for(uint64_t bytes, uint32_t cluster_bytes) {
    return cluster_bytes == 0 ? 0 : (bytes + cluster_bytes - 1) / cluster_bytes;
}

// Calls `each(name)` for every host entry of a directory except "." and "..".
template <typename F>
bool for_each_entry(int dirfd, F&& each) {
    // Reopening "." gives a fresh descriptor with its own read offset. fdopendir takes ownership
    // of it only on success, which is why release comes after that check, and closedir then closes
    // it.
    UniqueFd fd(openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if(!fd.valid()) {
        return false;
    }
    DIR* dir = fdopendir(fd.get());
    if(dir == nullptr) {
        return false;
    }
    fd.release();
    while(struct dirent* entry = readdir(dir)) {
        const std::string_view name(entry->d_name);
        if(name == "." || name == "..") {
            continue;
        }
        // A false return from each stops the listing early; the function still returns true, since
        // the listing itself worked.
        if(!each(name)) {
            break;
        }
    }
    closedir(dir);
    return true;
}

// Finds an entry by name without regard to case; `host` is its name on the host.
SdCardResult lookup(int dirfd, const std::string& name, std::string& host, struct stat& st) {
    // The exact spelling is tried first. AT_SYMLINK_NOFOLLOW makes a link report on itself, not on
    // its target.
    if(fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        host = name;
        return SdCardResultOk;
    }
    // Only a missing name falls through to the case-insensitive scan; any other error is reported
    // as it is.
    if(errno != ENOENT) {
        return errno_result(errno);
    }
    bool found = false;
    // The scan ignores case and takes the first matching host entry that passes is_card_name, in
    // readdir order.
    const bool listed = for_each_entry(dirfd, [&](std::string_view entry) {
        if(names_equal(entry, name) && is_card_name(entry)) {
            host.assign(entry);
            found = true;
            return false;
        }
        return true;
    });
    if(!listed) {
        return SdCardResultInternal;
    }
    if(!found) {
        return SdCardResultNotExist;
    }
    // The matched host name is stat'ed again, because the first fstatat used the requested
    // spelling.
    if(fstatat(dirfd, host.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno_result(errno);
    }
    return SdCardResultOk;
}

// Where a path leads: the directory that holds its last name, opened name by name without following
// any link, and that name as the host knows it.
struct Resolved {
    // For an empty path, root is set and parent is the volume root itself. When the last name is
    // missing, name keeps the requested spelling, so that a creation uses it.
    bool root = false;
    UniqueFd parent;
    std::string name;
    bool exists = false;
    struct stat st {};
};

// Every name except the last must lead to a directory: a link gives Denied and anything else gives
// NotExist. For "a/b/c" the walk opens a, then b, and then looks up c inside b.
SdCardResult resolve(const Volume& volume, const std::vector<std::string>& names, Resolved& out) {
    UniqueFd current = dup_fd(volume.root.get());
    if(!current.valid()) {
        return SdCardResultInternal;
    }
    if(names.empty()) {
        out.root = true;
        out.exists = true;
        if(fstat(current.get(), &out.st) != 0) {
            return SdCardResultInternal;
        }
        out.parent = std::move(current);
        return SdCardResultOk;
    }
    for(size_t i = 0; i + 1 < names.size(); i++) {
        std::string host;
        struct stat st {};
        const SdCardResult result = lookup(current.get(), names[i], host, st);
        if(result != SdCardResultOk) {
            return result;
        }
        if(S_ISLNK(st.st_mode)) {
            return SdCardResultDenied;
        }
        if(kind_of(st) != Kind::Directory) {
            return SdCardResultNotExist;
        }
        // O_NOFOLLOW makes the open fail with ELOOP, which maps to Denied, if the entry became a
        // link after lookup stat'ed it.
        UniqueFd next(openat(current.get(), host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if(!next.valid()) {
            return errno_result(errno);
        }
        current = std::move(next);
    }
    const SdCardResult result = lookup(current.get(), names.back(), out.name, out.st);
    // A missing last name is not an error at this point; each caller decides what to do from
    // exists.
    if(result == SdCardResultNotExist) {
        out.name = names.back();
        out.exists = false;
    } else if(result != SdCardResultOk) {
        return result;
    } else {
        out.exists = true;
    }
    out.parent = std::move(current);
    return SdCardResultOk;
}

// ---- Creation order ----
// The order file is a log: "+name" when an entry is created, "-name" when it goes. It is rewritten
// from the live names when it has grown to twice their size.

std::vector<std::string> read_order(int dirfd) {
    std::vector<std::string> order;
    UniqueFd fd(openat(dirfd, kOrderFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // A missing, non-regular or oversized order file yields an empty order.
    if(!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxOrderBytes) {
        return order;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    // Reads until the whole size is in or a read returns 0 or an error; whatever was read before
    // that is kept.
    while(got < text.size()) {
        const ssize_t n = pread(fd.get(), text.data() + got, text.size() - got, static_cast<off_t>(got));
        if(n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    std::unordered_map<std::string, size_t> position;
    std::vector<bool> live;
    size_t start = 0;
    while(start < text.size()) {
        size_t end = text.find('\n', start);
        if(end == std::string::npos) {
            break; // an unfinished last line is ignored
        }
        // Each line is an operation character followed by a name; lines holding only the operation
        // character are skipped.
        if(end > start + 1) {
            std::string name = text.substr(start + 1, end - start - 1);
            const auto it = position.find(name);
            // A "+" for a name that is already live is ignored, so a name keeps its first place; a
            // "+" after a "-" puts it at the end. For example, "+a +b -a +a" yields b, a.
            if(text[start] == '+' && (it == position.end() || !live[it->second])) {
                position[name] = order.size();
                order.push_back(std::move(name));
                live.push_back(true);
            } else if(text[start] == '-' && it != position.end()) {
                live[it->second] = false;
            }
        }
        start = end + 1;
    }
    std::vector<std::string> result;
    for(size_t i = 0; i < order.size(); i++) {
        if(live[i]) {
            result.push_back(std::move(order[i]));
        }
    }
    return result;
}

// The entries a listing shows, in creation order; entries the card did not create come last, by name.
std::vector<std::string> list_directory(int dirfd) {
    // Holds names that pass is_card_name and are files or directories. std::set keeps them sorted,
    // which orders the leftovers.
    std::set<std::string> present;
    for_each_entry(dirfd, [&](std::string_view entry) {
        struct stat st {};
        const std::string name(entry);
        if(is_card_name(name) && fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           kind_of(st) != Kind::Other) {
            present.insert(name);
        }
        return true;
    });
    std::vector<std::string> names;
    for(std::string& name : read_order(dirfd)) {
        // Names in the log that no longer exist are dropped, and because erase removes each
        // present name, none can appear twice.
        if(present.erase(name) > 0) {
            names.push_back(std::move(name));
        }
    }
    names.insert(names.end(), present.begin(), present.end());
    return names;
}

void append_order(int dirfd, char op, const std::string& name) {
    // O_APPEND puts each line at the current end of the file, even when several descriptors
    // append.
    UniqueFd fd(openat(dirfd, kOrderFile, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if(!fd.valid()) {
        return; // the order is a nicety: the operation itself has succeeded
    }
    const std::string line = op + name + '\n';
    // After a short write nothing more is done, and no compaction happens.
    if(write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        return;
    }
    struct stat st {};
    if(op != '-' || fstat(fd.get(), &st) != 0 || st.st_size < kOrderCompactBytes) {
        return;
    }
    // This listing already reads the "-" line just written, so the removed name is excluded from
    // the rewrite.
    const std::vector<std::string> names = list_directory(dirfd);
    std::string text;
    for(const std::string& live : names) {
        text += '+' + live + '\n';
    }
    // Rewrites only when the live text is at most half the log. A 20000-byte log with 8000 bytes
    // of live lines is rewritten; with 12000 bytes of live lines it is kept.
    if(static_cast<off_t>(text.size()) * 2 > st.st_size) {
        return;
    }
    // Written to a temporary file and renamed over the log. If the write fails, the temporary file
    // is removed and the old log stays.
    UniqueFd temp(openat(dirfd, kOrderTemp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if(temp.valid() && write(temp.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
        renameat(dirfd, kOrderTemp, dirfd, kOrderFile);
    } else {
        unlinkat(dirfd, kOrderTemp, 0);
    }
}

// ---- Whole trees ----

uint64_t count_clusters(int dirfd, uint32_t cluster_bytes, int depth) {
    // Used clusters are each regular file's size in clusters, plus one cluster per directory plus
    // its contents. The order files and the starting directory itself are not counted, and
    // anything deeper than kMaxDepth adds nothing.
    uint64_t clusters = 0;
    if(depth > kMaxDepth) {
        return clusters;
    }
    for_each_entry(dirfd, [&](std::string_view entry) {
        const std::string name(entry);
        struct stat st {};
        if(entry == kOrderFile || entry == kOrderTemp || fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return true;
        }
        if(S_ISREG(st.st_mode)) {
            clusters += clusters_for(static_cast<uint64_t>(st.st_size), cluster_bytes);
        } else if(S_ISDIR(st.st_mode)) {
            UniqueFd sub(openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // A subdirectory that cannot be opened still counts its own cluster.
            clusters += 1 + (sub.valid() ? count_clusters(sub.get(), cluster_bytes, depth + 1) : 0);
        }
        return true;
    });
    return clusters;
}

// Removes everything inside a directory; links are removed, never followed.
bool remove_contents(int dirfd, int depth) {
    if(depth > kMaxDepth) {
        return false;
    }
    bool ok = true;
    // Names are collected first and removed afterwards, so the directory is never changed while it
    // is being read.
    std::vector<std::string> entries;
    ok = for_each_entry(dirfd, [&](std::string_view entry) {
        entries.emplace_back(entry);
        return true;
    });
    for(const std::string& name : entries) {
        struct stat st {};
        if(fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if(S_ISDIR(st.st_mode)) {
            UniqueFd sub(openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // The recursive call is evaluated before ok, so every entry is still tried after a
            // failure; the result is false if anything failed.
            ok = sub.valid() && remove_contents(sub.get(), depth + 1) && ok;
            ok = unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 && ok;
        } else {
            // Anything that is not a directory, links included, is unlinked and never followed.
            ok = unlinkat(dirfd, name.c_str(), 0) == 0 && ok;
        }
    }
    return ok;
}

// ---- The card ----

bool valid_volume(SdCardVolume volume) {
    // The cast to unsigned also rejects negative values.
    return static_cast<unsigned>(volume) < SDCARD_VOLUME_COUNT;
}

// The volume of a request, mounted; the caller holds the card's mutex.
SdCardResult mounted_volume(SdCard* card, SdCardVolume volume, Volume*& out) {
    if(!valid_volume(volume)) {
        return SdCardResultInvalidParameter;
    }
    // An invalid volume number gives InvalidParameter before readiness is checked.
    if(!card->initialised || !card->volumes[volume].mounted) {
        return SdCardResultNotReady;
    }
    out = &card->volumes[volume];
    return SdCardResultOk;
}

// The text is written to a temporary file, fsync'ed, and renamed over the description file. If
// this fails, the temporary file is removed and the file already stored stays as it was.
bool save_description(SdCard* card) {
    const std::string text = format_description(card->description);
    UniqueFd fd(openat(
        card->state.get(), kDescriptionTemp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if(!fd.valid() || write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
       fsync(fd.get()) != 0) {
        unlinkat(card->state.get(), kDescriptionTemp, 0);
        return false;
    }
    // The temporary file is closed before the rename.
    fd.reset();
    return renameat(card->state.get(), kDescriptionTemp, card->state.get(), kDescriptionFile) == 0;
}

UniqueFd open_volume_dir(SdCard* card, SdCardVolume volume) {
    const char* name = kVolumeDirs[volume];
    UniqueFd fd(openat(card->state.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A missing volume directory is created on first use. A link or a non-directory under that
    // name fails because of O_NOFOLLOW and O_DIRECTORY.
    if(!fd.valid() && errno == ENOENT && mkdirat(card->state.get(), name, 0755) == 0) {
        fd.reset(openat(card->state.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return fd;
}

// The caller holds the mutex. Bumping generation makes every earlier handle stale for
// handle_valid; the open counts are cleared because stale handles no longer take part in sharing,
// though they stay allocated until they are closed.
void unmount_locked(SdCard* card, SdCardVolume volume) {
    Volume& v = card->volumes[volume];
    v.mounted = false;
    v.root.reset();
    v.generation++;
    v.open.clear();
}

// Whether a volume has a file system that can be mounted.
SdCardResult file_system_state(const VolumeDescription& d) {
    // Zero sectors means no partition and SdCardFsTypeNone means no file system, both NotExist; a
    // damaged volume gives Internal.
    if(d.sectors == 0 || d.fs == SdCardFsTypeNone) {
        return SdCardResultNotExist;
    }
    return d.damaged ? SdCardResultInternal : SdCardResultOk;
}

bool may_open(const Volume& volume, const InodeKey& key, bool write) {
    const auto it = volume.open.find(key);
    if(it == volume.open.end()) {
        return true;
    }
    // Many readers or a single writer: a writer needs no other users, and a reader needs no
    // writer.
    return write ? (it->second.readers == 0 && it->second.writers == 0) : it->second.writers == 0;
}

bool is_open(const Volume& volume, const InodeKey& key) {
    return volume.open.find(key) != volume.open.end();
}

void release_open(Volume& volume, const InodeKey& key, bool write) {
    const auto it = volume.open.find(key);
    if(it == volume.open.end()) {
        return;
    }
    (write ? it->second.writers : it->second.readers)--;
    if(it->second.readers == 0 && it->second.writers == 0) {
        volume.open.erase(it);
    }
}

void fill_info(const struct stat& st, SdCardFileInfo* info) {
    if(info == nullptr) {
        return;
    }
    const bool directory = S_ISDIR(st.st_mode);
    info->flags = directory ? SDCARD_FILE_INFO_DIRECTORY : 0;
    info->size = directory ? 0 : static_cast<uint64_t>(st.st_size);
    // Only whole seconds are kept; directories always report size 0.
    info->modified = static_cast<int64_t>(st.st_mtim.tv_sec);
}

// A handle that still belongs to a mounted volume; the caller holds the card's mutex.
template <typename Handle>
bool handle_valid(const Handle* handle) {
    const Volume& volume = handle->card->volumes[handle->volume];
    // A handle opened before the volume was last unmounted, formatted or repartitioned carries an
    // older generation.
    return volume.mounted && volume.generation == handle->generation;
}

bool directory_is_empty(int parent, const std::string& name) {
    UniqueFd fd(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if(!fd.valid()) {
        return false;
    }
    bool empty = true;
    const bool listed = for_each_entry(fd.get(), [&](std::string_view entry) {
        // Empty means that only the order files are present. They are deleted, so that the
        // directory removal that follows can succeed.
        empty = entry == kOrderFile || entry == kOrderTemp;
        return empty;
    });
    if(!listed || !empty) {
        return false;
    }
    unlinkat(fd.get(), kOrderFile, 0);
    unlinkat(fd.get(), kOrderTemp, 0);
    return true;
}

uint64_t max_file_size(SdCard* card, SdCardVolume volume) {
    // exFAT volumes allow up to UINT64_MAX / 2; every other type uses the FAT limit.
    return card->description.volumes[volume].fs == SdCardFsTypeExFat ? UINT64_MAX / 2 : kFatMaxFileSize;
}

// The largest end of file a write or an extension may reach, given the volume's free clusters.
uint64_t reachable_end(SdCard* card, const SdCardFile* file, uint64_t wanted) {
    // The target is capped by the file size limit, then by free clusters. With 4096-byte clusters,
    // a 5000-byte file (2 clusters) that wants 20000 bytes (5 clusters) needs 3 more; with 1
    // cluster free, the end becomes max(5000, 3 × 4096) = 12288.
    const Volume& volume = card->volumes[file->volume];
    wanted = std::min(wanted, max_file_size(card, file->volume));
    if(wanted <= file->size) {
        return wanted;
    }
    const uint64_t have = clusters_for(file->size, volume.cluster_bytes);
    const uint64_t need = clusters_for(wanted, volume.cluster_bytes) - have;
    const uint64_t free = volume.total_clusters > volume.used_clusters ? volume.total_clusters - volume.used_clusters : 0;
    if(need <= free) {
        return wanted;
    }
    return std::max(file->size, (have + free) * volume.cluster_bytes);
}

void account_size_change(Volume& volume, uint64_t old_size, uint64_t new_size) {
    const uint64_t before = clusters_for(old_size, volume.cluster_bytes);
    const uint64_t after = clusters_for(new_size, volume.cluster_bytes);
    // Clamps at zero instead of wrapping when more clusters are given back than were counted.
    volume.used_clusters = volume.used_clusters + after >= before ? volume.used_clusters + after - before : 0;
}

// ---- Requests ----
// Each takes the card's mutex through one of these; `valid` is the request's own check of its
// arguments. On a refusal the caller returns at once, which lets go of the lock.

SdCardResult lock_initialised(SdCard* card, bool valid, CardLock& lock) {
    // Arguments are checked before the lock is taken. Once taken, the lock stays in the caller's
    // CardLock even when NotReady is returned.
    if(card == nullptr || !valid) {
        return SdCardResultInvalidParameter;
    }
    lock = CardLock(card->mutex);
    return card->initialised ? SdCardResultOk : SdCardResultNotReady;
}

SdCardResult lock_mounted(SdCard* card, SdCardVolume volume, bool valid, CardLock& lock, Volume*& v) {
    if(card == nullptr || !valid) {
        return SdCardResultInvalidParameter;
    }
    lock = CardLock(card->mutex);
    return mounted_volume(card, volume, v);
}

// A path on a mounted volume, resolved.
SdCardResult lock_path(SdCard* card, SdCardVolume volume, const char* path, CardLock& lock, Volume*& v, Resolved& r) {
    SdCardResult result = lock_mounted(card, volume, true, lock, v);
    if(result != SdCardResultOk) {
        return result;
    }
    std::vector<std::string> names;
    // Errors from splitting the path are returned while the lock is held; the caller's return then
    // releases it.
    result = split_path(path, names);
    if(result != SdCardResultOk) {
        return result;
    }
    return resolve(*v, names, r);
}

// An entry that exists and is something a FAT volume can hold; the volume's root only where `root`
// allows it.
SdCardResult lock_entry(
    SdCard* card, SdCardVolume volume, const char* path, bool root, CardLock& lock, Volume*& v, Resolved& r, Kind& kind) {
    const SdCardResult result = lock_path(card, volume, path, lock, v, r);
    if(result != SdCardResultOk) {
        return result;
    }
    // The root is refused with InvalidName where the request does not allow it, as in unlink and
    // set_time.
    if(r.root && !root) {
        return SdCardResultInvalidName;
    }
    if(!r.exists) {
        return SdCardResultNotExist;
    }
    kind = kind_of(r.st);
    return kind == Kind::Other ? SdCardResultDenied : SdCardResultOk;
}

// A handle that still belongs to a mounted volume.
template <typename Handle>
SdCardResult lock_handle(Handle* handle, CardLock& lock) {
    if(handle == nullptr) {
        return SdCardResultInvalidParameter;
    }
    lock = CardLock(handle->card->mutex);
    // A stale handle gives InvalidParameter.
    return handle_valid(handle) ? SdCardResultOk : SdCardResultInvalidParameter;
}

// A transfer to or from a file open for `access`; `done` counts from 0.
SdCardResult lock_transfer(
    SdCardFile* file, const void* buffer, size_t count, size_t* done, uint8_t access, CardLock& lock) {
    // done is zeroed before any check, so a refused transfer reports 0.
    if(done != nullptr) {
        *done = 0;
    }
    if(buffer == nullptr && count > 0) {
        return SdCardResultInvalidParameter;
    }
    const SdCardResult result = lock_handle(file, lock);
    if(result != SdCardResultOk) {
        return result;
    }
    return (file->access & access) != 0 ? SdCardResultOk : SdCardResultDenied;
}

// A figure of an open file; `none` for a null handle.
template <typename T, typename Read>
T read_file(SdCardFile* file, T none, Read&& read) {
    if(file == nullptr) {
        return none;
    }
    // The generation is not checked here, so a stale handle still reports the figures it last
    // held.
    std::lock_guard lock(file->card->mutex);
    return read();
}

// Frees a handle; a stale one (its volume unmounted or formatted since) only gives back its slot.
template <typename Handle>
SdCardResult close_handle(Handle* handle, bool write) {
    if(handle == nullptr) {
        return SdCardResultInvalidParameter;
    }
    SdCard* card = handle->card;
    // The handle is freed on every return, stale or not. open_files drops for stale handles too,
    // because their slot was counted when they were opened.
    std::unique_ptr<Handle> owned(handle);
    std::lock_guard lock(card->mutex);
    card->open_files--;
    if(!handle_valid(handle)) {
        return SdCardResultInvalidParameter;
    }
    // Stale handles skip this step, because their volume's open counts were already cleared.
    release_open(card->volumes[handle->volume], handle->key, write);
    return SdCardResultOk;
}


// An entry under a new name leaves the creation order of its old directory and joins the new one's.
void record_move(const Resolved& source, const Resolved& target, const std::string& new_name) {
    append_order(source.parent.get(), '-', source.name);
    append_order(target.parent.get(), '+', new_name);
}

} // namespace

// ---- The card ----

extern "C" SdCard* sdcard_alloc(const char* state_dir) {
    // Only the path is stored here; the directory is first opened by sdcard_init_card.
    if(state_dir == nullptr) {
        return nullptr;
    }
    auto* card = new SdCard();
    card->state_dir = state_dir;
    return card;
}

extern "C" void sdcard_free(SdCard* card) {
    if(card == nullptr) {
        return;
    }
    SdCard* expected = card;
    // A later sdcard_get_default then makes a new card instead of handing out this one.
    default_card.compare_exchange_strong(expected, nullptr);
    delete card;
}

extern "C" void sdcard_set_default(SdCard* card) {
    std::lock_guard lock(default_card_mutex);
    default_card.store(card);
}

extern "C" SdCard* sdcard_get_default(void) {
    std::lock_guard lock(default_card_mutex);
    // Makes the default card lazily in "<state dir>/sdcard", or in "run-state/sdcard" when the
    // host state directory is null or empty; the card is not initialised here.
    if(default_card.load() == nullptr) {
        const char* state = tavi_hal_host_get_state_dir();
        const std::string dir = std::string(state != nullptr && state[0] != '\0' ? state : "run-state") + "/sdcard";
        default_card.store(sdcard_alloc(dir.c_str()));
    }
    return default_card.load();
}

extern "C" SdCardResult sdcard_path_key(const char* path, char* key, size_t key_size) {
    if(key == nullptr || key_size == 0) {
        return SdCardResultInvalidParameter;
    }
    // The key starts empty, so that on every failure below it holds an empty string.
    key[0] = '\0';
    std::vector<std::string> names;
    const SdCardResult result = split_path(path, names);
    if(result != SdCardResultOk) {
        return result;
    }
    std::string text;
    for(const std::string& name : names) {
        text += '/' + upper_case(name);
    }
    // The volume root's key is "/".
    if(text.empty()) {
        text = "/";
    }
    // The key has to fit together with its terminating NUL; if it does not, the call fails and key
    // stays empty.
    if(text.size() >= key_size) {
        return SdCardResultInvalidParameter;
    }
    std::memcpy(key, text.c_str(), text.size() + 1);
    return SdCardResultOk;
}

extern "C" int32_t sdcard_init_card(SdCard* card) {
    if(card == nullptr) {
        return SDCARD_INIT_ERROR_STATE_DIR;
    }
    std::lock_guard lock(card->mutex);
    // A card that is already initialised returns 0 at once.
    if(card->initialised) {
        return 0;
    }
    // The state directory is opened, or created if it is missing, only once; later calls reuse the
    // descriptor.
    if(!card->state.valid()) {
        const char* path = card->state_dir.c_str();
        UniqueFd state(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if(!state.valid() && errno == ENOENT && mkdir(path, 0755) == 0) {
            state.reset(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        }
        if(!state.valid()) {
            std::fprintf(stderr, "sdcard: %s: %s\n", path, std::strerror(errno));
            return SDCARD_INIT_ERROR_STATE_DIR;
        }
        card->state = std::move(state);
    }
    CardDescription description = default_description();
    UniqueFd fd(openat(card->state.get(), kDescriptionFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // A missing description file is replaced with the defaults, which are written out at once.
    if(!fd.valid() && errno == ENOENT) {
        card->description = description;
        if(!save_description(card)) {
            std::fprintf(stderr, "sdcard: cannot write %s/%s\n", card->state_dir.c_str(), kDescriptionFile);
            return SDCARD_INIT_ERROR_STATE_DIR;
        }
    } else {
        std::string text(kMaxDescriptionBytes + 1, '\0');
        // An open failure other than ENOENT leaves fd invalid; errno still holds that failure for
        // the message below.
        const ssize_t n = fd.valid() ? read(fd.get(), text.data(), text.size()) : -1;
        std::string error;
        if(n < 0) {
            error = std::strerror(errno);
        } else if(static_cast<size_t>(n) > kMaxDescriptionBytes) {
            error = "too large";
        } else {
            text.resize(static_cast<size_t>(n));
            parse_description(text, description, error);
        }
        if(!error.empty()) {
            std::fprintf(
                stderr, "sdcard: %s/%s: %s\n", card->state_dir.c_str(), kDescriptionFile, error.c_str());
            return SDCARD_INIT_ERROR_DESCRIPTION;
        }
        card->description = description;
    }
    // A non-zero init_error in the description is returned as the result, and the card stays
    // uninitialised.
    if(card->description.init_error != 0) {
        return card->description.init_error;
    }
    for(size_t v = 0; v < SDCARD_VOLUME_COUNT; v++) {
        // This only checks that each volume directory exists or can be created; the descriptor is
        // discarded.
        if(!open_volume_dir(card, static_cast<SdCardVolume>(v)).valid()) {
            std::fprintf(stderr, "sdcard: %s/%s is not a directory\n", card->state_dir.c_str(), kVolumeDirs[v]);
            return SDCARD_INIT_ERROR_STATE_DIR;
        }
    }
    card->initialised = true;
    return 0;
}

extern "C" bool sdcard_alive(SdCard* card) {
    if(card == nullptr) {
        return false;
    }
    std::lock_guard lock(card->mutex);
    return card->initialised;
}

extern "C" SdCardResult sdcard_get_card_info(SdCard* card, SdCardInfo* info) {
    CardLock lock;
    const SdCardResult result = lock_initialised(card, info != nullptr, lock);
    if(result != SdCardResultOk) {
        return result;
    }
    const CardDescription& d = card->description;
    *info = SdCardInfo{};
    info->sector_count = d.sectors;
    info->sector_size = SDCARD_SECTOR_SIZE;
    info->manufacturer_id = d.manufacturer_id;
    std::snprintf(info->oem_id, sizeof(info->oem_id), "%s", d.oem_id.c_str());
    std::snprintf(info->product_name, sizeof(info->product_name), "%s", d.product_name.c_str());
    info->product_revision_major = d.revision_major;
    info->product_revision_minor = d.revision_minor;
    info->product_serial_number = d.serial_number;
    info->manufacturing_month = d.month;
    info->manufacturing_year = d.year;
    return SdCardResultOk;
}

// ---- Volumes ----

extern "C" SdCardResult sdcard_mount(SdCard* card, SdCardVolume volume) {
    CardLock lock;
    const SdCardResult result = lock_initialised(card, valid_volume(volume), lock);
    if(result != SdCardResultOk) {
        return result;
    }
    Volume& v = card->volumes[volume];
    // Mounting a volume that is already mounted succeeds without changing anything.
    if(v.mounted) {
        return SdCardResultOk;
    }
    const VolumeDescription& d = card->description.volumes[volume];
    const SdCardResult state = file_system_state(d);
    if(state != SdCardResultOk) {
        return state;
    }
    UniqueFd root = open_volume_dir(card, volume);
    if(!root.valid()) {
        return SdCardResultInternal;
    }
    // total_clusters rounds down. used_clusters comes from walking the host tree, so files placed
    // in the directory on the host count too.
    const uint32_t spc = sectors_per_cluster(d.fs, d.sectors);
    v.cluster_bytes = spc * SDCARD_SECTOR_SIZE;
    v.total_clusters = d.sectors / spc;
    v.used_clusters = count_clusters(root.get(), v.cluster_bytes, 0);
    v.root = std::move(root);
    v.open.clear();
    v.mounted = true;
    return SdCardResultOk;
}

extern "C" SdCardResult sdcard_unmount(SdCard* card, SdCardVolume volume) {
    CardLock lock;
    const SdCardResult result = lock_initialised(card, valid_volume(volume), lock);
    if(result != SdCardResultOk) {
        return result;
    }
    unmount_locked(card, volume);
    return SdCardResultOk;
}

extern "C" bool sdcard_is_mounted(SdCard* card, SdCardVolume volume) {
    if(card == nullptr || !valid_volume(volume)) {
        return false;
    }
    std::lock_guard lock(card->mutex);
    return card->volumes[volume].mounted;
}

extern "C" SdCardResult sdcard_mkfs(SdCard* card, SdCardVolume volume, SdCardFsType type) {
    CardLock lock;
    const SdCardResult result =
        lock_initialised(card, valid_volume(volume) && static_cast<unsigned>(type) <= SdCardFsTypeExFat, lock);
    if(result != SdCardResultOk) {
        return result;
    }
    VolumeDescription& d = card->description.volumes[volume];
    if(d.sectors == 0) {
        return SdCardResultNotExist;
    }
    // Unmounting first makes every existing handle stale before the contents are removed.
    unmount_locked(card, volume);
    UniqueFd root = open_volume_dir(card, volume);
    const bool emptied = root.valid() && remove_contents(root.get(), 0);
    // If emptying fails, the volume is left with no file system. The description is saved in
    // either case.
    d.fs = emptied ? (type == SdCardFsTypeNone ? suitable_fs_type(d.sectors) : type) : SdCardFsTypeNone;
    d.label.clear();
    d.damaged = false;
    if(!save_description(card) || !emptied) {
        return SdCardResultInternal;
    }
    return SdCardResultOk;
}

extern "C" SdCardResult sdcard_make_partitions(SdCard* card, uint64_t first_sectors) {
    CardLock lock;
    const SdCardResult result = lock_initialised(card, true, lock);
    if(result != SdCardResultOk) {
        return result;
    }
    CardDescription& d = card->description;
    // The first volume needs at least one sector, and must leave at least one for the second.
    if(first_sectors == 0 || first_sectors >= d.sectors) {
        return SdCardResultInvalidParameter;
    }
    bool emptied = true;
    for(size_t v = 0; v < SDCARD_VOLUME_COUNT; v++) {
        unmount_locked(card, static_cast<SdCardVolume>(v));
        UniqueFd root = open_volume_dir(card, static_cast<SdCardVolume>(v));
        // Both volumes are emptied, and the next lines leave them without a file system, so each
        // needs sdcard_mkfs before it can be mounted.
        emptied = root.valid() && remove_contents(root.get(), 0) && emptied;
    }
    d.volumes[SdCardVolumeBackup] = {first_sectors, SdCardFsTypeNone, "", false};
    d.volumes[SdCardVolumeExternal] = {d.sectors - first_sectors, SdCardFsTypeNone, "", false};
    if(!save_description(card) || !emptied) {
        return SdCardResultInternal;
    }
    return SdCardResultOk;
}

extern "C" SdCardResult sdcard_volume_info(SdCard* card, SdCardVolume volume, SdCardVolumeInfo* info) {
    CardLock lock;
    Volume* v = nullptr;
    const SdCardResult result = lock_mounted(card, volume, info != nullptr, lock, v);
    if(result != SdCardResultOk) {
        return result;
    }
    const VolumeDescription& d = card->description.volumes[volume];
    *info = SdCardVolumeInfo{};
    info->fs_type = d.fs;
    info->sector_size = SDCARD_SECTOR_SIZE;
    info->sectors_per_cluster = v->cluster_bytes / SDCARD_SECTOR_SIZE;
    // The backup volume starts at sector 0, and the external one starts right after it.
    info->first_sector = volume == SdCardVolumeBackup ? 0 : card->description.volumes[SdCardVolumeBackup].sectors;
    info->sector_count = d.sectors;
    info->total_clusters = v->total_clusters;
    info->free_clusters = v->total_clusters > v->used_clusters ? v->total_clusters - v->used_clusters : 0;
    std::snprintf(info->label, sizeof(info->label), "%s", d.label.c_str());
    return SdCardResultOk;
}

// A volume that has a file system, and so a label.
static SdCardResult lock_labelled(SdCard* card, SdCardVolume volume, bool valid, CardLock& lock) {
    const SdCardResult result = lock_initialised(card, valid && valid_volume(volume), lock);
    if(result != SdCardResultOk) {
        return result;
    }
    // Only a volume with a file system has a label: an unformatted one gives NotExist and a
    // damaged one gives Internal.
    return file_system_state(card->description.volumes[volume]);
}

extern "C" SdCardResult sdcard_get_label(SdCard* card, SdCardVolume volume, char* label, size_t label_size) {
    CardLock lock;
    const SdCardResult result = lock_labelled(card, volume, label != nullptr && label_size > 0, lock);
    if(result != SdCardResultOk) {
        return result;
    }
    // The label is cut to fit label_size.
    std::snprintf(label, label_size, "%s", card->description.volumes[volume].label.c_str());
    return SdCardResultOk;
}

extern "C" SdCardResult sdcard_set_label(SdCard* card, SdCardVolume volume, const char* label) {
    CardLock lock;
    SdCardResult result = lock_labelled(card, volume, label != nullptr, lock);
    if(result != SdCardResultOk) {
        return result;
    }
    VolumeDescription& d = card->description.volumes[volume];
    std::string stored;
    result = check_label(label, d.fs, stored);
    if(result != SdCardResultOk) {
        return result;
    }
    // The old label is put back if saving fails, so that memory keeps matching the stored file.
    const std::string previous = d.label;
    d.label = stored;
    if(!save_description(card)) {
        d.label = previous;
        return SdCardResultInternal;
    }
    return SdCardResultOk;
}

// ---- Files ----

extern "C" SdCardResult sdcard_file_open(
    SdCard* card,
    SdCardVolume volume,
    const char* path,
    uint8_t access,
    uint8_t mode,
    SdCardFile** file) {
    if(card == nullptr || file == nullptr) {
        return SdCardResultInvalidParameter;
    }
    *file = nullptr;
    // access must be non-zero and use only read and write bits. mode may hold at most one bit, and
    // mode & (mode - 1) rejects more: 6 & 5 = 4. A mode of 0 means SdCardOpenExisting.
    if(access == 0 || (access & ~SdCardAccessReadWrite) != 0 || (mode & (mode - 1)) != 0 ||
       mode > SdCardCreateAlways) {
        return SdCardResultInvalidParameter;
    }
    if(mode == 0) {
        mode = SdCardOpenExisting;
    }
    CardLock lock;
    Volume* v = nullptr;
    Resolved r;
    const SdCardResult result = lock_path(card, volume, path, lock, v, r);
    if(result != SdCardResultOk) {
        return result;
    }
    // The handle limit is checked after the path is resolved, with the lock held.
    if(card->open_files >= kMaxOpenHandles) {
        return SdCardResultInternal;
    }
    const bool write = (access & SdCardAccessWrite) != 0;
    // Every mode except SdCardOpenExisting, SdCardOpenAppend included, creates a file that is
    // missing.
    const bool creating = mode != SdCardOpenExisting;
    UniqueFd fd;
    struct stat st {};
    uint64_t truncated_from = 0;
    if(r.exists) {
        const Kind kind = kind_of(r.st);
        if(kind == Kind::Directory) {
            // A directory gives Denied when the mode would create and NotExist for a plain open.
            return creating ? SdCardResultDenied : SdCardResultNotExist;
        }
        if(kind == Kind::Other) {
            return SdCardResultDenied;
        }
        if(mode == SdCardCreateNew) {
            return SdCardResultExist;
        }
        const bool truncate = mode == SdCardCreateAlways;
        // Truncating counts as writing for the sharing rule, even on a handle that only reads.
        if(!may_open(*v, key_of(r.st), write || truncate)) {
            return SdCardResultAlreadyOpen;
        }
        // O_NONBLOCK: a pipe swapped in after the check must not block the card.
        fd.reset(openat(
            r.parent.get(),
            r.name.c_str(),
            ((write || truncate) ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if(!fd.valid()) {
            return errno_result(errno);
        }
        // The entry may have changed between resolve and open, so the descriptor itself is checked
        // again; its inode key is the one recorded in the handle.
        if(fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !may_open(*v, key_of(st), write || truncate)) {
            return SdCardResultDenied;
        }
        if(truncate && st.st_size > 0) {
            if(ftruncate(fd.get(), 0) != 0) {
                return SdCardResultInternal;
            }
            // The old size is kept so that its clusters can be given back below; when nothing was
            // truncated, that call changes nothing.
            truncated_from = static_cast<uint64_t>(st.st_size);
            st.st_size = 0;
        }
    } else {
        if(!creating) {
            return SdCardResultNotExist;
        }
        fd.reset(openat(
            r.parent.get(), r.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if(!fd.valid()) {
            // EEXIST here means the name appeared after resolve found it missing.
            return errno == EEXIST ? SdCardResultInternal : errno_result(errno);
        }
        if(fstat(fd.get(), &st) != 0) {
            return SdCardResultInternal;
        }
        // Only a newly created file is added to the directory's creation order.
        append_order(r.parent.get(), '+', r.name);
    }
    account_size_change(*v, truncated_from, 0);
    auto* handle = new SdCardFile{
        card,
        volume,
        v->generation,
        std::move(fd),
        key_of(st),
        access,
        0,
        static_cast<uint64_t>(st.st_size)};
    if(mode == SdCardOpenAppend) {
        handle->position = handle->size;
    }
    // Counted under the file's inode. A read-only handle opened with SdCardCreateAlways counts as
    // a reader.
    OpenCount& count = v->open[handle->key];
    (write ? count.writers : count.readers)++;
    card->open_files++;
    *file = handle;
    return SdCardResultOk;
}

extern "C" SdCardResult sdcard_file_close(SdCardFile* file) {
    // The write flag comes from access, so that close releases the same counter that open raised.
    return close_handle(file, file != nullptr && (file->access & SdCardAccessWrite) != 0);
}

extern "C" SdCardResult sdcard_file_read(SdCardFile* file, void* buffer, size_t count, size_t* done) {
    CardLock lock;
    const SdCardResult result = lock_transfer(file, buffer, count, done, SdCardAccessRead, lock);
    if(result != SdCardResultOk) {
        return result;
    }
    // Reading stops at the size the handle records, not at the host file's size. With size 100,
    // position 90 and count 50, 10 bytes are read.
    const uint64_t available = file->size > file->position ? file->size - file->position : 0;
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(count, available));
    size_t got = 0;
    while(got < wanted) {
        const ssize_t n = pread(
            file->fd.get(), static_cast<char*>(buffer) + got, wanted - got, static_cast<off_t>(file->position + got));
        // EINTR is retried. On any other error the bytes already read still advance position and
        // are reported in done.
        if(n < 0 && errno == EINTR) {
            continue;
        }
        if(n < 0) {
            file->position += got;
            if(done != nullptr) {
                *done = got;
            }
            return SdCardResultInternal;
        }
        // An early end of the host file makes the read short, and the result is still Ok.
        if(n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    file->position += got;
    if(done != nullptr) {
        *done = got;
    }
    return SdCardResultOk;
}

extern "C" SdCardResult sdcard_file_write(SdCardFile* file, const void* buffer, size_t count, size_t* done) {
    CardLock lock;
    const SdCardResult result = lock_transfer(file, buffer, count, done, SdCardAccessWrite, lock);
    if(result != SdCardResultOk) {
        return result;
    }
    SdCard* card = file->card;
    // A zero-byte write succeeds before either test switch is consulted.
    if(count == 0) {
        return SdCardResultOk;
    }
    // The end may fall short of position plus count when the volume is nearly full; the write is
    // then short with done below count, and the result is still Ok unless fail is set later.
    const uint64_t end = reachable_end(card, file, file->position + count);
    size_t wanted = end > file->position ? static_cast<size_t>(end - file->position) : 0;
    bool fail = false;
    // The countdown moves on each non-empty write that gets this far. With n = 3, the third write
    // fails with nothing written, and the switch is then off at 0.
    if(card->fail_write_number > 0 && --card->fail_write_number == 0) {
        return SdCardResultInternal;
    }
    // With a budget of 10 bytes and 25 wanted, 10 are written, the budget drops to 0 and the
    // result is Internal with done = 10; every later write writes nothing and fails.
    if(card->write_budget != SDCARD_NO_WRITE_LIMIT) {
        if(wanted > card->write_budget) {
            wanted = static_cast<size_t>(card->write_budget);
            fail = true;
        }
        card->write_budget -= wanted;
    }
    size_t written = 0;
    while(written < wanted) {
        const ssize_t n = pwrite(
            file->fd.get(),
            static_cast<const char*>(buffer) + written,
            wanted - written,
            static_cast<off_t>(file->position + written));
        if(n < 0 && errno == EINTR) {
            continue;
        }
        if(n <= 0) {
            fail = true;
            break;
        }
        written += static_cast<size_t>(n);
    }
    file->position += written;
    // Clusters are accounted only when the file grows past its recorded size.
    if(file->position > file->size) {
        account_size_change(card->volumes[file->volume], file->size, file->position);
        file->size = file->position;
    }
    if(done != nullptr) {
        *done = written;
    }
    return fail ? SdCardResultInternal : SdCardResultOk;
}

extern "C" SdCardResult sdcard_file_seek(SdCardFile* file, uint64_t position) {
    CardLock lock;
    const SdCardResult result = lock_handle(file, lock);
    if(result != SdCardResultOk) {
        return result;
    }
    SdCard* card = file->card;
    if(position <= file->size) {
        file->position = position;
        return SdCardResultOk;
    }
    // A read-only handle that seeks past the end stays at the end.
    if((file->access & SdCardAccessWrite) == 0) {
        file->position = file->size;
        return SdCardResultOk;
    }
    // A file open for writing grows to the new position, as far as the volume allows.
    const uint64_t end = reachable_end(card, file, position);
    if(end > file->size) {
        // off_t is signed, so an end above INT64_MAX cannot be passed to ftruncate.
        if(end > static_cast<uint64_t>(INT64_MAX) || ftruncate(file->fd.get(), static_cast<off_t>(end)) != 0) {
            return SdCardResultInternal;
        }
        account_size_change(card->volumes[file->volume], file->size, end);
        file->size = end;
    }
    file->position = end;
    return SdCardResultOk;
}

extern "C" uint64_t sdcard_file_tell(SdCardFile* file) {
    // A null handle gives 0 here and for sdcard_file_size; sdcard_file_eof gives true.
    return read_file(file, uint64_t{0}, [&] { return file->position; });
}

extern "C" uint64_t sdcard_file_size(SdCardFile* file) {
    return read_file(file, uint64_t{0}, [&] { return file->size; });
}

extern "C" bool sdcard_file_eof(SdCardFile* file) {
    return read_file(file, true, [&] { return file->position >= file->size; });
}

extern "C" SdCardResult sdcard_file_truncate(SdCardFile* file) {
    CardLock lock;
    const SdCardResult result = lock_handle(file, lock);
    if(result != SdCardResultOk) {
        return result;
    }
    if((file->access & SdCardAccessWrite) == 0) {
        return SdCardResultDenied;
    }
    // Cuts the file at the current position; at or past the end there is nothing to cut.
    if(file->position >= file->size) {
        return SdCardResultOk;
    }
    if(ftruncate(file->fd.get(), static_cast<off_t>(file->position)) != 0) {
        return SdCardResultInternal;
    }
    account_size_change(file->card->volumes[file->volume], file->size, file->position);
    file->size = file->position;
    return SdCardResultOk;
}

extern "C" SdCardResult sdcard_file_sync(SdCardFile* file) {
    CardLock lock;
    const SdCardResult result = lock_handle(file, lock);
    if(result != SdCardResultOk) {
        return result;
    }
    // Only handles open for writing are synced; any other handle succeeds without a sync.
    if((file->access & SdCardAccessWrite) != 0 && fdatasync(file->fd.get()) != 0) {
        return SdCardResultInternal;
    }
    return SdCardResultOk;
}

// ---- Directories ----

extern "C" SdCardResult sdcard_dir_open(SdCard* card, SdCardVolume volume, const char* path, SdCardDir** dir) {
    if(card == nullptr || dir == nullptr) {
        return SdCardResultInvalidParameter;
    }
    *dir = nullptr;
    CardLock lock;
    Volume* v = nullptr;
    Resolved r;
    Kind kind = Kind::Other;
    const SdCardResult result = lock_entry(card, volume, path, true, lock, v, r, kind);
    if(result != SdCardResultOk) {
        return result;
    }
    if(kind != Kind::Directory) {
        return SdCardResultNotExist;
    }
    if(card->open_files >= kMaxOpenHandles) {
        return SdCardResultInternal;
    }
    // For the root, the descriptor that resolve duplicated is reused.
    UniqueFd fd = r.root ? std::move(r.parent)
                         : UniqueFd(openat(
                               r.parent.get(), r.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if(!fd.valid()) {
        return errno_result(errno);
    }
    if(fstat(fd.get(), &st) != 0) {
        return SdCardResultInternal;
    }
    auto* handle = new SdCardDir{card, volume, v->generation, std::move(fd), key_of(st), {}, 0};
    // The listing is a snapshot taken at open: removed names are skipped on reading, and new
    // entries appear only after sdcard_dir_rewind.
    handle->names = list_directory(handle->fd.get());
    // Directory handles count as readers, so unlinking or renaming an open directory gives
    // AlreadyOpen.
    v->open[handle->key].readers++;
    card->open_files++;
    *dir = handle;
    return SdCardResultOk;
}

extern "C" SdCardResult sdcard_dir_read(SdCardDir* dir, SdCardFileInfo* info, char* name, size_t name_size) {
    // name may be null only when name_size is 0.
    if(name == nullptr && name_size > 0) {
        return SdCardResultInvalidParameter;
    }
    CardLock lock;
    const SdCardResult result = lock_handle(dir, lock);
    if(result != SdCardResultOk) {
        return result;
    }
    while(dir->next < dir->names.size()) {
        const std::string& entry = dir->names[dir->next++];
        struct stat st {};
        // Names that are gone, or have turned into something other than a file or a directory, are
        // skipped.
        if(fstatat(dir->fd.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || kind_of(st) == Kind::Other) {
            continue; // removed since the directory was opened
        }
        fill_info(st, info);
        if(name_size > 0) {
            std::snprintf(name, name_size, "%s", entry.c_str());
        }
        return SdCardResultOk;
    }
    return SdCardResultNotExist;
}

extern "C" SdCardResult sdcard_dir_rewind(SdCardDir* dir) {
    CardLock lock;
    const SdCardResult result = lock_handle(dir, lock);
    if(result != SdCardResultOk) {
        return result;
    }
    dir->names = list_directory(dir->fd.get());
    dir->next = 0;
    return SdCardResultOk;
}

extern "C" SdCardResult sdcard_dir_close(SdCardDir* dir) {
    return close_handle(dir, false);
}

// ---- Names ----

extern "C" SdCardResult sdcard_stat(SdCard* card, SdCardVolume volume, const char* path, SdCardFileInfo* info) {
    CardLock lock;
    Volume* v = nullptr;
    Resolved r;
    Kind kind = Kind::Other;
    const SdCardResult result = lock_entry(card, volume, path, true, lock, v, r, kind);
    if(result != SdCardResultOk) {
        return result;
    }
    // info may be null; fill_info then does nothing.
    fill_info(r.st, info);
    return SdCardResultOk;
}

extern "C" SdCardResult sdcard_mkdir(SdCard* card, SdCardVolume volume, const char* path) {
    CardLock lock;
    Volume* v = nullptr;
    Resolved r;
    const SdCardResult result = lock_path(card, volume, path, lock, v, r);
    if(result != SdCardResultOk) {
        return result;
    }
    if(r.exists) {
        return kind_of(r.st) == Kind::Other ? SdCardResultDenied : SdCardResultExist;
    }
    // A new directory takes one cluster, so a full volume refuses it.
    if(v->used_clusters >= v->total_clusters) {
        return SdCardResultDenied;
    }
    if(mkdirat(r.parent.get(), r.name.c_str(), 0755) != 0) {
        return errno_result(errno);
    }
    append_order(r.parent.get(), '+', r.name);
    v->used_clusters++;
    return SdCardResultOk;
}

extern "C" SdCardResult sdcard_unlink(SdCard* card, SdCardVolume volume, const char* path) {
    CardLock lock;
    Volume* v = nullptr;
    Resolved r;
    Kind kind = Kind::Other;
    const SdCardResult result = lock_entry(card, volume, path, false, lock, v, r, kind);
    if(result != SdCardResultOk) {
        return result;
    }
    // The open check uses the inode, so no other spelling of the name gets round it.
    if(is_open(*v, key_of(r.st))) {
        return SdCardResultAlreadyOpen;
    }
    if(kind == Kind::Directory) {
        if(!directory_is_empty(r.parent.get(), r.name)) {
            return SdCardResultDenied;
        }
        if(unlinkat(r.parent.get(), r.name.c_str(), AT_REMOVEDIR) != 0) {
            return errno_result(errno);
        }
        // Passing cluster_bytes as the old size gives back exactly the one cluster that a
        // directory counts.
        account_size_change(*v, v->cluster_bytes, 0);
    } else {
        if(unlinkat(r.parent.get(), r.name.c_str(), 0) != 0) {
            return errno_result(errno);
        }
        account_size_change(*v, static_cast<uint64_t>(r.st.st_size), 0);
    }
    append_order(r.parent.get(), '-', r.name);
    return SdCardResultOk;
}

extern "C" SdCardResult sdcard_rename(SdCard* card, SdCardVolume volume, const char* from, const char* to) {
    CardLock lock;
    Volume* v = nullptr;
    SdCardResult result = lock_mounted(card, volume, true, lock, v);
    if(result != SdCardResultOk) {
        return result;
    }
    std::vector<std::string> from_names;
    std::vector<std::string> to_names;
    result = split_path(from, from_names);
    if(result == SdCardResultOk) {
        result = split_path(to, to_names);
    }
    if(result != SdCardResultOk) {
        return result;
    }
    // The root can be neither the source nor the target of a rename.
    if(from_names.empty() || to_names.empty()) {
        return SdCardResultInvalidName;
    }
    // Into its own subtree: the destination starts with every name of the source.
    if(to_names.size() > from_names.size() &&
       std::equal(from_names.begin(), from_names.end(), to_names.begin(), [](const auto& a, const auto& b) {
           return names_equal(a, b);
       })) {
        return SdCardResultInvalidName;
    }
    Resolved source;
    Resolved target;
    result = resolve(*v, from_names, source);
    if(result == SdCardResultOk) {
        result = resolve(*v, to_names, target);
    }
    if(result != SdCardResultOk) {
        return result;
    }
    if(!source.exists) {
        return SdCardResultNotExist;
    }
    const Kind source_kind = kind_of(source.st);
    if(source_kind == Kind::Other) {
        return SdCardResultDenied;
    }
    if(is_open(*v, key_of(source.st))) {
        return SdCardResultAlreadyOpen;
    }
    const std::string& new_name = to_names.back();
    if(target.exists) {
        const Kind target_kind = kind_of(target.st);
        if(target_kind == Kind::Other) {
            return SdCardResultDenied;
        }
        // The same inode reached through another spelling means only the case of the name changes.
        if(key_of(target.st).dev == key_of(source.st).dev && key_of(target.st).ino == key_of(source.st).ino) {
            // The same entry spelled another way: only the case may change.
            if(new_name == source.name) {
                return SdCardResultOk;
            }
            if(renameat(source.parent.get(), source.name.c_str(), target.parent.get(), new_name.c_str()) != 0) {
                return errno_result(errno);
            }
            record_move(source, target, new_name);
            return SdCardResultOk;
        }
        // Replacing works only for a file over a file; a directory on either side gives Exist.
        if(target_kind == Kind::Directory || source_kind == Kind::Directory) {
            return SdCardResultExist;
        }
        if(is_open(*v, key_of(target.st))) {
            return SdCardResultAlreadyOpen;
        }
        // The old file is replaced in one step and keeps its place in the listing.
        if(renameat(source.parent.get(), source.name.c_str(), target.parent.get(), target.name.c_str()) != 0) {
            return errno_result(errno);
        }
        // The replaced file's clusters are given back. The move goes onto target.name, which keeps
        // that name's place in the order, and only the source's name is logged as gone.
        account_size_change(*v, static_cast<uint64_t>(target.st.st_size), 0);
        append_order(source.parent.get(), '-', source.name);
        return SdCardResultOk;
    }
    // RENAME_NOREPLACE makes the call fail if something took the new name after resolve; EINVAL
    // maps to InvalidName.
    if(renameat2(source.parent.get(), source.name.c_str(), target.parent.get(), new_name.c_str(), RENAME_NOREPLACE) !=
       0) {
        return errno == EINVAL ? SdCardResultInvalidName : errno_result(errno);
    }
    record_move(source, target, new_name);
    return SdCardResultOk;
}

extern "C" SdCardResult sdcard_set_time(SdCard* card, SdCardVolume volume, const char* path, int64_t modified) {
    CardLock lock;
    Volume* v = nullptr;
    Resolved r;
    Kind kind = Kind::Other;
    const SdCardResult result = lock_entry(card, volume, path, false, lock, v, r, kind);
    if(result != SdCardResultOk) {
        return result;
    }
    // The access time is left untouched with UTIME_OMIT, and the modification time is set to whole
    // seconds.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(modified), 0}};
    if(utimensat(r.parent.get(), r.name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno_result(errno);
    }
    return SdCardResultOk;
}

// ---- Test switches ----

extern "C" void sdcard_fail_write_number(SdCard* card, uint32_t n) {
    if(card == nullptr) {
        return;
    }
    std::lock_guard lock(card->mutex);
    // A value of 0 turns the switch off.
    card->fail_write_number = n;
}

extern "C" void sdcard_fail_writes_after(SdCard* card, uint64_t bytes) {
    if(card == nullptr) {
        return;
    }
    std::lock_guard lock(card->mutex);
    // SDCARD_NO_WRITE_LIMIT turns the limit off again.
    card->write_budget = bytes;
}
