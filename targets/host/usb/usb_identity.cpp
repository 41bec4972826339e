// The board's identity as the USB port shows it: a 96-bit unique identifier, kept in the state directory so that
// a device keeps its serial number across runs, and the adapter's MAC address made from it (locally
// administered, unicast).
#include "tavi_hal_usb_host.h"

#include <sys/random.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr size_t kUidSize = 12;

std::mutex g_mu;
std::string g_path;
bool g_loaded = false;
std::array<uint8_t, kUidSize> g_uid = {0x5A, 0x55, 0x56, 0x4F, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};

bool parse_hex(const char* text, std::array<uint8_t, kUidSize>& out) {
    for(size_t i = 0; i < kUidSize; i++) {
        unsigned value = 0;
        if(std::sscanf(text + 2 * i, "%2x", &value) != 1) return false;
        out[i] = static_cast<uint8_t>(value);
    }
    return true;
}

void load_locked() {
    if(g_loaded) return;
    g_loaded = true;
    if(g_path.empty()) return;
    char text[2 * kUidSize + 2] = {};
    if(FILE* file = std::fopen(g_path.c_str(), "r")) {
        const bool ok = std::fgets(text, sizeof text, file) != nullptr && std::strlen(text) >= 2 * kUidSize;
        std::fclose(file);
        std::array<uint8_t, kUidSize> uid{};
        if(ok && parse_hex(text, uid)) {
            g_uid = uid;
            return;
        }
    }
    std::array<uint8_t, kUidSize> uid{};
    if(getrandom(uid.data(), uid.size(), 0) != static_cast<ssize_t>(uid.size())) return;
    g_uid = uid;
    if(FILE* file = std::fopen(g_path.c_str(), "w")) {
        for(uint8_t b : g_uid) std::fprintf(file, "%02x", b);
        std::fprintf(file, "\n");
        std::fclose(file);
    }
}

} // namespace

extern "C" {

void tavi_hal_usb_host_set_identity_file(const char* path) {
    std::lock_guard lock(g_mu);
    g_path = path ? path : "";
    g_loaded = false;
}

const uint8_t* tavi_hal_version_uid(void) {
    std::lock_guard lock(g_mu);
    load_locked();
    return g_uid.data();
}

size_t tavi_hal_version_uid_size(void) {
    return kUidSize;
}

void tavi_hal_version_get_usb_mac(uint8_t mac[6]) {
    std::lock_guard lock(g_mu);
    load_locked();
    // Folding all twelve bytes keeps devices apart; 0x02 in the first byte: locally administered, unicast.
    mac[0] = 0x02;
    for(size_t i = 0; i < 5; i++) mac[1 + i] = static_cast<uint8_t>(g_uid[i] ^ g_uid[(i + 5) % kUidSize] ^ g_uid[(i + 10) % kUidSize]);
}

} // extern "C"
