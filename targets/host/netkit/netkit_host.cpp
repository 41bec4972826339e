// The kit's socket operations, file system and hooks over Linux, for tests and benchmarks.
#include "netkit_host.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

// Zeroes the whole storage, then fills an IPv6 or IPv4 address by is_ip6; returns the length of
// the structure used, which bind, connect and sendto need alongside it.
socklen_t to_sockaddr(const mg_addr* addr, sockaddr_storage* ss) {
    std::memset(ss, 0, sizeof(*ss));
    if(addr->is_ip6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(addr->port);
        std::memcpy(&sin6->sin6_addr, addr->ip, 16);
        return sizeof(sockaddr_in6);
    }
    auto* sin = reinterpret_cast<sockaddr_in*>(ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(addr->port);
    std::memcpy(&sin->sin_addr, addr->ip, 4);
    return sizeof(sockaddr_in);
}

// Any family other than AF_INET6 is read as IPv4; the address is reset first, so is_ip6 stays
// false and unused address bytes stay zero.
void from_sockaddr(const sockaddr_storage* ss, mg_addr* addr) {
    *addr = mg_addr{};
    if(ss->ss_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ss);
        addr->is_ip6 = true;
        addr->port = ntohs(sin6->sin6_port);
        std::memcpy(addr->ip, &sin6->sin6_addr, 16);
    } else {
        auto* sin = reinterpret_cast<const sockaddr_in*>(ss);
        addr->port = ntohs(sin->sin_port);
        std::memcpy(addr->ip, &sin->sin_addr, 4);
    }
}

// EINTR is treated like EAGAIN, so an interrupted call is reported as "try again" rather than as
// an error.
long io_result(ssize_t n) {
    if(n >= 0) return static_cast<long>(n);
    if(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MG_SOCK_WOULDBLOCK;
    return MG_SOCK_ERROR;
}

intptr_t host_socket(int type, bool ip6) {
    // Every socket is created non-blocking and close-on-exec; any type other than MG_SOCK_UDP
    // gives a stream socket.
    const int fd = ::socket(ip6 ? AF_INET6 : AF_INET, (type == MG_SOCK_UDP ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    return fd < 0 ? MG_SOCK_ERROR : fd;
}

int host_bind(intptr_t s, const mg_addr* addr) {
    sockaddr_storage ss;
    const socklen_t len = to_sockaddr(addr, &ss);
    return ::bind(static_cast<int>(s), reinterpret_cast<sockaddr*>(&ss), len) == 0 ? 0 : MG_SOCK_ERROR;
}

int host_listen(intptr_t s, int backlog) {
    return ::listen(static_cast<int>(s), backlog) == 0 ? 0 : MG_SOCK_ERROR;
}

intptr_t host_accept(intptr_t s, mg_addr* peer) {
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    // Accepted sockets are also non-blocking and close-on-exec; the peer address is filled in only
    // on success.
    const int fd = ::accept4(static_cast<int>(s), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if(fd < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? MG_SOCK_WOULDBLOCK : MG_SOCK_ERROR;
    from_sockaddr(&ss, peer);
    return fd;
}

int host_connect(intptr_t s, const mg_addr* addr) {
    sockaddr_storage ss;
    const socklen_t len = to_sockaddr(addr, &ss);
    if(::connect(static_cast<int>(s), reinterpret_cast<sockaddr*>(&ss), len) == 0) return 0;
    // A non-blocking connect normally returns EINPROGRESS, which is reported separately so the
    // caller can wait for writability and then read host_sock_error.
    return errno == EINPROGRESS ? MG_SOCK_INPROGRESS : MG_SOCK_ERROR;
}

long host_send(intptr_t s, const void* buf, size_t len) {
    // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE; the error comes back as
    // MG_SOCK_ERROR instead.
    return io_result(::send(static_cast<int>(s), buf, len, MSG_NOSIGNAL));
}

long host_recv(intptr_t s, void* buf, size_t len) {
    return io_result(::recv(static_cast<int>(s), buf, len, 0));
}

long host_sendto(intptr_t s, const void* buf, size_t len, const mg_addr* to) {
    sockaddr_storage ss;
    const socklen_t sl = to_sockaddr(to, &ss);
    return io_result(::sendto(static_cast<int>(s), buf, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), sl));
}

long host_recvfrom(intptr_t s, void* buf, size_t len, mg_addr* from) {
    sockaddr_storage ss;
    socklen_t sl = sizeof(ss);
    const ssize_t n = ::recvfrom(static_cast<int>(s), buf, len, 0, reinterpret_cast<sockaddr*>(&ss), &sl);
    // from is optional and is filled only when a datagram was received.
    if(n >= 0 && from) from_sockaddr(&ss, from);
    return io_result(n);
}

void host_close(intptr_t s) {
    ::close(static_cast<int>(s));
}

int host_poll(mg_pollfd* fds, size_t count, int timeout_ms) {
    // Up to 64 entries use the stack array; more are allocated and freed before returning.
    pollfd small[64];
    pollfd* pfds = count <= 64 ? small : static_cast<pollfd*>(std::calloc(count, sizeof(pollfd)));
    for(size_t i = 0; i < count; i++) {
        pfds[i].fd = static_cast<int>(fds[i].fd);
        // Only read and write interest is passed on; other event bits in the caller's request are
        // ignored.
        pfds[i].events = static_cast<short>(((fds[i].events & MG_POLLIN) ? POLLIN : 0) | ((fds[i].events & MG_POLLOUT) ? POLLOUT : 0));
        pfds[i].revents = 0;
    }
    const int n = ::poll(pfds, count, timeout_ms);
    for(size_t i = 0; i < count; i++) {
        // When poll timed out or failed, every entry's revents is reported as zero.
        const short r = n > 0 ? pfds[i].revents : 0;
        fds[i].revents = static_cast<short>(((r & POLLIN) ? MG_POLLIN : 0) | ((r & POLLOUT) ? MG_POLLOUT : 0) |
                                            ((r & POLLERR) ? MG_POLLERR : 0) | ((r & POLLHUP) ? MG_POLLHUP : 0));
    }
    if(pfds != small) std::free(pfds);
    // An interrupted poll returns 0, the same as a timeout.
    if(n < 0) return errno == EINTR ? 0 : MG_SOCK_ERROR;
    return n;
}

// MG_SO_NODELAY maps to TCP_NODELAY, MG_SO_KEEPALIVE to SO_KEEPALIVE, and any other option to
// SO_REUSEADDR.
int host_setsockopt(intptr_t s, int option, int value) {
    int level = SOL_SOCKET;
    int name = SO_REUSEADDR;
    if(option == MG_SO_NODELAY) {
        level = IPPROTO_TCP;
        name = TCP_NODELAY;
    } else if(option == MG_SO_KEEPALIVE) {
        name = SO_KEEPALIVE;
    }
    return ::setsockopt(static_cast<int>(s), level, name, &value, sizeof(value)) == 0 ? 0 : MG_SOCK_ERROR;
}

int host_local_addr(intptr_t s, mg_addr* addr) {
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if(::getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return MG_SOCK_ERROR;
    from_sockaddr(&ss, addr);
    return 0;
}

// Returns the socket's pending error (0 when none), or errno when the query itself fails.
int host_sock_error(intptr_t s) {
    int error = 0;
    socklen_t len = sizeof(error);
    if(::getsockopt(static_cast<int>(s), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
    return error;
}

std::mutex g_names_lock;
std::map<std::string, std::string>& names() {
    static std::map<std::string, std::string> map{{"localhost", "127.0.0.1"}};
    return map;
}

// Looks up only names in the table, never the system resolver; the address is copied under the
// lock and parsed after it is released.
bool host_resolve(const char* host, mg_addr* addr) {
    std::string address;
    {
        std::lock_guard<std::mutex> lock(g_names_lock);
        auto found = names().find(host);
        if(found == names().end()) return false;
        address = found->second;
    }
    return mg_addr_parse(mg_str_of(address.c_str()), addr);
}

std::string g_root;

std::string full_path(const char* path) {
    // The root and path are joined with no separator added, so a root of "/tmp/www" and a path of
    // "/a.txt" give "/tmp/www/a.txt".
    return g_root + path;
}

// Returns 0 when the path does not exist; otherwise read and write are always reported, plus
// MG_FS_DIR for a directory.
int fs_stat(const char* path, size_t* size, uint64_t* mtime) {
    struct stat st;
    if(::stat(full_path(path).c_str(), &st) != 0) return 0;
    if(size) *size = static_cast<size_t>(st.st_size);
    if(mtime) *mtime = static_cast<uint64_t>(st.st_mtime);
    return MG_FS_READ | MG_FS_WRITE | (S_ISDIR(st.st_mode) ? MG_FS_DIR : 0);
}

void fs_list(const char* path, void (*fn)(const char*, void*), void* arg) {
    DIR* dir = ::opendir(full_path(path).c_str());
    if(!dir) return;
    while(dirent* entry = ::readdir(dir)) {
        // The entries for the directory itself and its parent are never passed to the callback.
        if(std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        fn(entry->d_name, arg);
    }
    ::closedir(dir);
}

void* fs_open(const char* path, int flags) {
    // Opening for writing appends to the file, creating it if needed; any other flags open for
    // reading only.
    FILE* file = std::fopen(full_path(path).c_str(), (flags & MG_FS_WRITE) ? "ab" : "rb");
    return file;
}

void fs_close(void* fd) {
    std::fclose(static_cast<FILE*>(fd));
}

size_t fs_read(void* fd, void* buf, size_t len) {
    return std::fread(buf, 1, len, static_cast<FILE*>(fd));
}

size_t fs_write(void* fd, const void* buf, size_t len) {
    return std::fwrite(buf, 1, len, static_cast<FILE*>(fd));
}

// Returns the position after the seek, as reported by ftell.
size_t fs_seek(void* fd, size_t offset) {
    std::fseek(static_cast<FILE*>(fd), static_cast<long>(offset), SEEK_SET);
    return static_cast<size_t>(std::ftell(static_cast<FILE*>(fd)));
}

bool fs_rename(const char* from, const char* to) {
    return std::rename(full_path(from).c_str(), full_path(to).c_str()) == 0;
}

bool fs_remove(const char* path) {
    return std::remove(full_path(path).c_str()) == 0;
}

bool fs_mkdir(const char* path) {
    return ::mkdir(full_path(path).c_str(), 0755) == 0;
}

std::atomic<size_t> g_heap_in_use{0};
// Each block carries a 16-byte header in front of the returned pointer, holding the requested size
// so host_free can subtract it from the running total.
constexpr size_t kPrefix = 16;

void* host_calloc(size_t count, size_t size) {
    const size_t total = count * size;
    // The block is zeroed as calloc requires; a request of 3 × 8 allocates 40 bytes and returns
    // the address 16 bytes in.
    auto* block = static_cast<uint8_t*>(std::calloc(1, total + kPrefix));
    if(!block) return nullptr;
    std::memcpy(block, &total, sizeof(total));
    g_heap_in_use += total;
    return block + kPrefix;
}

// Reads the size back from the header 16 bytes before the pointer, so only pointers from
// host_calloc may be passed here.
void host_free(void* pointer) {
    auto* block = static_cast<uint8_t*>(pointer) - kPrefix;
    size_t total;
    std::memcpy(&total, block, sizeof(total));
    g_heap_in_use -= total;
    std::free(block);
}

uint64_t host_now_ms() {
    using namespace std::chrono;
    // A steady clock, so the value only increases and is unaffected by changes to the wall clock.
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void host_random(void* buf, size_t len) {
    auto* bytes = static_cast<uint8_t*>(buf);
    while(len > 0) {
        const ssize_t n = ::getrandom(bytes, len, 0);
        // getrandom may return fewer bytes than asked, or fail; the loop repeats until every byte
        // has been filled.
        if(n <= 0) continue;
        bytes += n;
        len -= static_cast<size_t>(n);
    }
}

void host_log(int level, const char* file, unsigned line, const char* text) {
    static const char* const kLetters = " EIDT";
    // Levels 1 to 4 print E, I, D or T; level 0 and any out-of-range level print a space.
    std::fprintf(stderr, "[%c][Netkit] %s:%u %s\n", kLetters[level >= 0 && level <= 4 ? level : 0], file, line, text);
}

} // namespace

extern "C" {

// The order of the functions must match the field order of mg_sock_ops.
const mg_sock_ops mg_sock_host = {
    host_socket, host_bind, host_listen, host_accept, host_connect, host_send, host_recv, host_sendto,
    host_recvfrom, host_close, host_poll, host_setsockopt, host_local_addr, host_sock_error, host_resolve,
};

// Adds or replaces an entry in the name table used by host_resolve; a later call for the same name
// overwrites the earlier address.
void mg_sock_host_add_name(const char* name, const char* address) {
    std::lock_guard<std::mutex> lock(g_names_lock);
    names()[name] = address;
}

const mg_fs mg_fs_host = {
    fs_stat, fs_list, fs_open, fs_close, fs_read, fs_write, fs_seek, fs_rename, fs_remove, fs_mkdir,
};

void mg_fs_host_set_root(const char* root) {
    // A null root resets the prefix to empty, so paths are then used as given.
    g_root = root ? root : "";
}

// Installs the host's allocator, clock, random source, log, file system and socket operations in
// one table before setting the log level.
void mg_host_hooks_install(int log_level) {
    mg_hooks hooks = {};
    hooks.calloc = host_calloc;
    hooks.free = host_free;
    hooks.now_ms = host_now_ms;
    hooks.random = host_random;
    hooks.log = host_log;
    hooks.fs = &mg_fs_host;
    hooks.sock = &mg_sock_host;
    mg_init_early(&hooks);
    mg_log_set_level(log_level);
}

// Bytes currently allocated through host_calloc and not yet freed, excluding the 16-byte headers.
size_t mg_host_heap_in_use(void) {
    return g_heap_in_use.load();
}

} // extern "C"
