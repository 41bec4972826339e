// The kit's hooks, log, text, address and URL helpers and its byte buffers.
#include "netkit_i.h"
#include "netkit_fs.h"

#include <stdio.h>
#include <string.h>

#include <tavi/core/check.h>
#include <tavi/core/memmgr.h>

namespace {

// The hooks mg_init_early last gave, copied by value; every member is null until then.
mg_hooks g_hooks = {};
int g_log_level = MG_LL_ERROR;

bool is_digit(char ch) {
    return ch >= '0' && ch <= '9';
}

char lower(char ch) {
    return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
}

// Accepts 0-9, a-f and A-F; any other character gives -1, which the parsers and mg_url_decode
// treat as "not a hex digit".
int hex_value(char ch) {
    if(is_digit(ch)) return ch - '0';
    ch = lower(ch);
    if(ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
}

bool parse_ip4(mg_str text, uint8_t* out) {
    size_t i = 0;
    for(int part = 0; part < 4; part++) {
        if(part > 0) {
            if(i >= text.len || text.buf[i] != '.') return false;
            i++;
        }
        unsigned value = 0;
        size_t digits = 0;
        // The loop stops at a fourth digit, so an over-long part fails the digits > 3 test, and
        // value never grows past 9999.
        while(i < text.len && is_digit(text.buf[i]) && digits < 4) {
            value = value * 10 + static_cast<unsigned>(text.buf[i] - '0');
            i++;
            digits++;
        }
        if(digits == 0 || digits > 3 || value > 255) return false;
        out[part] = static_cast<uint8_t>(value);
    }
    return i == text.len;
}

// Collects up to eight hex words, and gap keeps the number of words read before the one "::". For
// "fe80::1" the words are fe80 and 1, gap is 1 and count is 2, so tail is 1 and the result is fe80
// in word 0 and 1 in word 7 with zeros between. A dotted IPv4 tail fails at the '.'.
bool parse_ip6(mg_str text, uint8_t* out) {
    uint16_t words[8] = {};
    int count = 0;
    int gap = -1;
    size_t i = 0;
    if(text.len >= 2 && text.buf[0] == ':' && text.buf[1] == ':') {
        gap = 0;
        i = 2;
    }
    while(i < text.len) {
        if(count >= 8) return false;
        unsigned value = 0;
        size_t digits = 0;
        while(i < text.len && hex_value(text.buf[i]) >= 0 && digits < 5) {
            value = value * 16 + static_cast<unsigned>(hex_value(text.buf[i]));
            i++;
            digits++;
        }
        if(digits == 0 || digits > 4) return false;
        words[count++] = static_cast<uint16_t>(value);
        if(i == text.len) break;
        if(text.buf[i] != ':') return false;
        i++;
        // A second ':' marks the gap, which may end the text ("1::"). A single ':' at the end is
        // refused.
        if(i < text.len && text.buf[i] == ':') {
            if(gap >= 0) return false;
            gap = count;
            i++;
        } else if(i == text.len) {
            return false;
        }
    }
    if(gap < 0 && count != 8) return false;
    // With a gap, at most seven words may be given, so "::" always stands for at least one zero
    // word.
    if(gap >= 0 && count > 7) return false;
    uint16_t full[8] = {};
    if(gap < 0) {
        memcpy(full, words, sizeof(full));
    } else {
        for(int k = 0; k < gap; k++) full[k] = words[k];
        const int tail = count - gap;
        for(int k = 0; k < tail; k++) full[8 - tail + k] = words[gap + k];
    }
    for(int k = 0; k < 8; k++) {
        out[2 * k] = static_cast<uint8_t>(full[k] >> 8);
        out[2 * k + 1] = static_cast<uint8_t>(full[k]);
    }
    return true;
}

struct SchemePort {
    const char* scheme;
    uint16_t port;
    bool tls;
};

// The default port and TLS flag for each scheme, matched without regard to case. A port of 0 means
// the URL must give one.
constexpr SchemePort kSchemes[] = {
    {"http", 80, false}, {"https", 443, true}, {"ws", 80, false}, {"wss", 443, true},
    {"mqtt", 1883, false}, {"mqtts", 8883, true}, {"tcp", 0, false}, {"udp", 0, false},
    {"tls", 0, true}, {"sntp", 123, false}, {"udps", 0, false},
};

} // namespace

extern "C" {

void mg_init_early(const mg_hooks* hooks) {
    // A null argument resets every hook to null.
    g_hooks = hooks ? *hooks : mg_hooks{};
}

const mg_hooks* mg_hooks_get(void) {
    return &g_hooks;
}

void mg_log_set_level(int level) {
    g_log_level = level;
}

int mg_log_get_level(void) {
    return g_log_level;
}

// Checks no level itself; MG_LOG filters before calling. The text is cut to 255 characters, and
// only the part of the path after the last '/' is passed on.
void mg_log_print(int level, const char* file, unsigned line, const char* format, ...) {
    if(!g_hooks.log) return;
    const char* base = strrchr(file, '/');
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    g_hooks.log(level, base ? base + 1 : file, line, text);
}

void* mg_calloc(size_t count, size_t size) {
    // Refuses a count × size product that would overflow. A zero-sized request becomes 1 × 1, so a
    // non-null pointer always comes back. Null from the allocator is fatal.
    tavi_check(count == 0 || size <= SIZE_MAX / count);
    if(count == 0 || size == 0) count = size = 1;
    void* pointer = g_hooks.calloc ? g_hooks.calloc(count, size) : tavi_calloc(count, size);
    if(!pointer) tavi_crash("out of memory");
    return pointer;
}

void mg_free(void* pointer) {
    if(!pointer) return;
    if(g_hooks.free) {
        g_hooks.free(pointer);
    } else {
        tavi_free(pointer);
    }
}

uint64_t mg_millis(void) {
    // Without a clock hook, tavi_check stops here rather than returning a value.
    tavi_check(g_hooks.now_ms != nullptr);
    return g_hooks.now_ms();
}

void mg_random(void* buf, size_t len) {
    tavi_check(g_hooks.random != nullptr);
    g_hooks.random(buf, len);
}

struct mg_str mg_str_of(const char* text) {
    return mg_str_n(text, text ? strlen(text) : 0);
}

struct mg_str mg_str_n(const char* buf, size_t len) {
    struct mg_str s = {buf, len};
    return s;
}

bool mg_str_eq(struct mg_str a, struct mg_str b) {
    // When the length is zero, memcmp is skipped, so empty strings with null buffers compare
    // equal.
    return a.len == b.len && (a.len == 0 || memcmp(a.buf, b.buf, a.len) == 0);
}

bool mg_str_eq_nocase(struct mg_str a, struct mg_str b) {
    if(a.len != b.len) return false;
    for(size_t i = 0; i < a.len; i++) {
        if(lower(a.buf[i]) != lower(b.buf[i])) return false;
    }
    return true;
}

// Both families are tried on the whole text. On success only the ip and is_ip6 fields are replaced
// and the caller's port is kept. On failure *addr is left as it was.
bool mg_addr_parse(struct mg_str text, mg_addr* addr) {
    mg_addr result = {};
    if(parse_ip4(text, result.ip)) {
        result.is_ip6 = false;
    } else if(parse_ip6(text, result.ip)) {
        result.is_ip6 = true;
    } else {
        return false;
    }
    result.port = addr->port;
    *addr = result;
    return true;
}

// IPv6 is printed as eight hex words without "::" shortening, for example
// "[fe80:0:0:0:0:0:0:1]:443". The longest form is 39 characters, which fits text.
size_t mg_addr_print(const mg_addr* addr, char* buf, size_t size) {
    int n;
    if(!addr->is_ip6) {
        n = snprintf(buf, size, "%u.%u.%u.%u:%u", addr->ip[0], addr->ip[1], addr->ip[2], addr->ip[3], addr->port);
    } else {
        char text[48];
        size_t at = 0;
        for(int k = 0; k < 8; k++) {
            at += static_cast<size_t>(snprintf(text + at, sizeof(text) - at, k ? ":%x" : "%x",
                (addr->ip[2 * k] << 8) | addr->ip[2 * k + 1]));
        }
        n = snprintf(buf, size, "[%s]:%u", text, addr->port);
    }
    if(n < 0) return 0;
    // snprintf reports the full length even when it cuts the output, so the return value is
    // clamped to what buf really holds: size-1, or 0 when size is 0.
    return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : (size ? size - 1 : 0);
}

bool mg_url_parse(const char* url, mg_url* out) {
    *out = mg_url{};
    if(!url) return false;
    const char* sep = strstr(url, "://");
    if(!sep) return false;
    out->scheme = mg_str_n(url, static_cast<size_t>(sep - url));
    const char* p = sep + 3;
    // Credentials are not part of what the kit connects with.
    const char* end = p + strcspn(p, "/?#");
    // The authority ends at the first '/', '?' or '#'. Anything up to an '@' inside it is skipped.
    const char* at = static_cast<const char*>(memchr(p, '@', static_cast<size_t>(end - p)));
    if(at) p = at + 1;
    const char* port = nullptr;
    if(*p == '[') {
        const char* close = static_cast<const char*>(memchr(p, ']', static_cast<size_t>(end - p)));
        if(!close) return false;
        out->host = mg_str_n(p + 1, static_cast<size_t>(close - p - 1));
        // After ']' only ":port" may follow within the authority.
        if(close + 1 < end) {
            if(close[1] != ':') return false;
            port = close + 2;
        }
    } else {
        // Without brackets the first ':' splits host from port, so an unbracketed IPv6 literal
        // comes out as a wrong host and port.
        const char* colon = static_cast<const char*>(memchr(p, ':', static_cast<size_t>(end - p)));
        out->host = mg_str_n(p, static_cast<size_t>((colon ? colon : end) - p));
        if(colon) port = colon + 1;
    }
    for(const SchemePort& s : kSchemes) {
        if(mg_str_eq_nocase(out->scheme, mg_str_of(s.scheme))) {
            out->port = s.port;
            out->is_tls = s.tls;
        }
    }
    // An explicit port must be non-empty, all digits and at most 65535; "host:" is refused. The
    // range is checked after each digit, so value cannot overflow.
    if(port) {
        unsigned value = 0;
        if(port == end) return false;
        for(const char* d = port; d < end; d++) {
            if(!is_digit(*d)) return false;
            value = value * 10 + static_cast<unsigned>(*d - '0');
            if(value > 65535) return false;
        }
        out->port = static_cast<uint16_t>(value);
    }
    out->uri = *end == '\0' ? mg_str_of("/") : mg_str_of(end);
    return out->host.len > 0;
}

long mg_url_decode(const char* src, size_t src_len, char* dst, size_t dst_size, bool form) {
    size_t n = 0;
    for(size_t i = 0; i < src_len; i++) {
        char ch = src[i];
        if(ch == '%') {
            // '%' needs two more characters: "%4" at the end is malformed.
            if(i + 2 >= src_len) return -1;
            const int hi = hex_value(src[i + 1]);
            const int lo = hex_value(src[i + 2]);
            if(hi < 0 || lo < 0) return -1;
            ch = static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if(form && ch == '+') {
            ch = ' ';
        }
        // One byte is always kept for the terminator. "a%20b" into 4 bytes gives "a b" and returns
        // 3. A dst_size of 0 fails even for empty input.
        if(n + 1 >= dst_size) return -1;
        dst[n++] = ch;
    }
    if(dst_size == 0) return -1;
    dst[n] = '\0';
    return static_cast<long>(n);
}

// Doubles from the current size, or from 256, until total fits. Total 300 from empty gives 512.
// The new block comes from mg_calloc, so bytes past len are zero, and it fails only when doubling
// would overflow.
bool mg_iobuf_reserve(mg_iobuf* io, size_t total) {
    if(total <= io->size) return true;
    size_t size = io->size ? io->size : 256;
    while(size < total) {
        if(size > SIZE_MAX / 2) return false;
        size *= 2;
    }
    auto* buf = static_cast<uint8_t*>(mg_calloc(1, size));
    if(io->len) memcpy(buf, io->buf, io->len);
    mg_free(io->buf);
    io->buf = buf;
    io->size = size;
    return true;
}

bool mg_iobuf_add(mg_iobuf* io, const void* data, size_t len) {
    if(len == 0) return true;
    // The first test catches len + io->len wrapping around.
    if(io->len + len < io->len || !mg_iobuf_reserve(io, io->len + len)) return false;
    memcpy(io->buf + io->len, data, len);
    io->len += len;
    return true;
}

void mg_iobuf_del(mg_iobuf* io, size_t offset, size_t len) {
    if(offset >= io->len) return;
    if(len > io->len - offset) len = io->len - offset;
    memmove(io->buf + offset, io->buf + offset + len, io->len - offset - len);
    io->len -= len;
    // A buffer emptied this way gives its memory back, so an empty iobuf holds no allocation.
    if(io->len == 0) mg_iobuf_free(io);
}

void mg_iobuf_free(mg_iobuf* io) {
    mg_free(io->buf);
    *io = mg_iobuf{};
}

// A null fs falls back to the hooks' file system. The file must stat as readable, not a directory,
// and no larger than max_size.
char* mg_fs_read_all(const mg_fs* fs, const char* path, size_t max_size, size_t* size) {
    if(!fs) fs = g_hooks.fs;
    if(!fs) return nullptr;
    size_t file_size = 0;
    uint64_t mtime = 0;
    const int flags = fs->stat(path, &file_size, &mtime);
    if(!(flags & MG_FS_READ) || (flags & MG_FS_DIR) || file_size > max_size) return nullptr;
    void* fd = fs->open(path, MG_FS_READ);
    if(!fd) return nullptr;
    // One byte more than the file, zeroed by mg_calloc, so the result is always zero-terminated.
    // The caller releases it with mg_free.
    auto* data = static_cast<char*>(mg_calloc(1, file_size + 1));
    size_t got = 0;
    while(got < file_size) {
        const size_t n = fs->read(fd, data + got, file_size - got);
        if(n == 0) break;
        got += n;
    }
    fs->close(fd);
    // A read that returns 0 before file_size bytes makes the whole call fail, and the buffer is
    // freed.
    if(got != file_size) {
        mg_free(data);
        return nullptr;
    }
    if(size) *size = got;
    return data;
}

} // extern "C"
