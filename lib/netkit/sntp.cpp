// SNTP requests and replies (RFC 4330) in NTP's 32.32 fixed point.
#include "sntp.h"

#include <string.h>

namespace {

constexpr uint64_t kUnixToNtpSeconds = 2208988800ull;
constexpr uint64_t kEraSeconds = 1ull << 32;

uint64_t read64(const uint8_t* p) {
    uint64_t v = 0;
    for(int i = 0; i < 8; i++) v = (v << 8) | p[i];
    return v;
}

void write64(uint8_t* p, uint64_t v) {
    for(int i = 7; i >= 0; i--) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

// A signed 32.32 difference in milliseconds, without overflowing.
int64_t diff_ms(int64_t diff) {
    const int64_t high = diff >> 32; // floor
    const uint64_t low = static_cast<uint64_t>(diff) & 0xFFFFFFFFull;
    return high * 1000 + static_cast<int64_t>((low * 1000) >> 32);
}

} // namespace

extern "C" {

const char* mg_sntp_status_text(MgSntpStatus status) {
    switch(status) {
    case MgSntpOk: return "ok";
    case MgSntpWaiting: return "waiting for a reply";
    case MgSntpTimeout: return "no reply in time";
    case MgSntpShort: return "reply too short";
    case MgSntpBadMode: return "reply is not from a server";
    case MgSntpBadVersion: return "unsupported NTP version";
    case MgSntpBadStratum: return "bad stratum";
    case MgSntpUnsynchronised: return "server clock not synchronised";
    case MgSntpOriginMismatch: return "reply does not answer our request";
    case MgSntpZeroTransmit: return "reply without transmit time";
    case MgSntpKissRate: return "server asks to query less often (RATE)";
    case MgSntpKissDeny: return "server refuses service (DENY/RSTR)";
    case MgSntpKissOther: return "kiss-o'-death";
    case MgSntpNotStarted: return "no request sent";
    case MgSntpClosed: return "connection closed before an answer";
    }
    return "unknown";
}

bool mg_sntp_status_backs_off(MgSntpStatus status) {
    return status == MgSntpKissRate || status == MgSntpKissDeny || status == MgSntpKissOther;
}

uint64_t mg_sntp_from_unix_ms(uint64_t unix_ms) {
    const uint64_t seconds = (unix_ms / 1000 + kUnixToNtpSeconds) % kEraSeconds;
    const uint64_t fraction = ((unix_ms % 1000) << 32) / 1000;
    return (seconds << 32) | fraction;
}

uint64_t mg_sntp_to_unix_ms(uint64_t ntp) {
    uint64_t seconds = ntp >> 32;
    // RFC 4330, section 3: with the top bit clear the time is in 2036..2104.
    if((seconds & 0x80000000ull) == 0) seconds += kEraSeconds;
    const uint64_t fraction_ms = ((ntp & 0xFFFFFFFFull) * 1000) >> 32;
    return (seconds - kUnixToNtpSeconds) * 1000 + fraction_ms;
}

void mg_sntp_start(MgSntpExchange* e, uint8_t request[MG_SNTP_PACKET_SIZE], uint64_t mono_ms, uint64_t unix_ms,
                   uint32_t random, uint32_t timeout_ms) {
    memset(request, 0, MG_SNTP_PACKET_SIZE);
    request[0] = (0 << 6) | (4 << 3) | 3; // no leap warning, version 4, client
    // 2^32 / 1000 fractions make a millisecond: the 22 bits below it carry no time worth keeping.
    uint64_t transmit = mg_sntp_from_unix_ms(unix_ms);
    transmit = (transmit & ~0x3FFFFFull) | (random & 0x3FFFFFu);
    if(transmit == 0) transmit = 1;
    write64(request + 40, transmit);
    e->transmit = transmit;
    e->started_ms = mono_ms;
    e->timeout_ms = timeout_ms ? timeout_ms : MG_SNTP_DEFAULT_TIMEOUT_MS;
    e->waiting = true;
}

MgSntpStatus mg_sntp_parse(const uint8_t* reply, size_t len, uint64_t transmit, uint64_t unix_ms,
                           MgSntpResult* result) {
    memset(result, 0, sizeof(*result));
    if(len < MG_SNTP_PACKET_SIZE) return MgSntpShort;
    const uint8_t leap = reply[0] >> 6;
    const uint8_t version = (reply[0] >> 3) & 7;
    const uint8_t mode = reply[0] & 7;
    const uint8_t stratum = reply[1];
    if(mode != 4 && mode != 5) return MgSntpBadMode;
    if(version != 3 && version != 4) return MgSntpBadVersion;
    // Before anything that a forger could set freely: the reply must answer our request.
    if(read64(reply + 24) != transmit) return MgSntpOriginMismatch;
    result->leap = leap;
    result->stratum = stratum;
    if(stratum == 0) {
        memcpy(result->kiss_code, reply + 12, 4);
        result->kiss_code[4] = 0;
        for(int i = 0; i < 4; i++) {
            const char c = result->kiss_code[i];
            if(c < 0x20 || c > 0x7E) result->kiss_code[i] = '?';
        }
        if(memcmp(reply + 12, "RATE", 4) == 0) return MgSntpKissRate;
        if(memcmp(reply + 12, "DENY", 4) == 0 || memcmp(reply + 12, "RSTR", 4) == 0) return MgSntpKissDeny;
        return MgSntpKissOther;
    }
    if(stratum > 15) return MgSntpBadStratum;
    if(leap == 3) return MgSntpUnsynchronised;
    const uint64_t t3 = read64(reply + 40);
    if(t3 == 0) return MgSntpZeroTransmit;
    const uint64_t t1 = transmit;
    const uint64_t t2 = read64(reply + 32);
    const uint64_t t4 = mg_sntp_from_unix_ms(unix_ms);
    // Differences of timestamps are taken in 64-bit two's complement, which is right across an era's end.
    const int64_t d21 = static_cast<int64_t>(t2 - t1);
    const int64_t d34 = static_cast<int64_t>(t3 - t4);
    result->offset_ms = (diff_ms(d21) + diff_ms(d34)) / 2;
    result->delay_ms = diff_ms(static_cast<int64_t>(t4 - t1)) - diff_ms(static_cast<int64_t>(t3 - t2));
    // A round trip is never negative; the millisecond clock and the random bits below a millisecond in our
    // transmit time can make the difference so by a little.
    if(result->delay_ms < 0) result->delay_ms = 0;
    result->time_ms = unix_ms + static_cast<uint64_t>(result->offset_ms);
    return MgSntpOk;
}

MgSntpStatus mg_sntp_receive(MgSntpExchange* e, const uint8_t* reply, size_t len, uint64_t unix_ms,
                             MgSntpResult* result) {
    if(!e->waiting) {
        memset(result, 0, sizeof(*result));
        return MgSntpNotStarted;
    }
    const MgSntpStatus s = mg_sntp_parse(reply, len, e->transmit, unix_ms, result);
    // A datagram that does not answer our request, or is not a reply at all, may be followed by the real one.
    if(s == MgSntpOk || s == MgSntpKissRate || s == MgSntpKissDeny || s == MgSntpKissOther ||
       s == MgSntpBadStratum || s == MgSntpUnsynchronised || s == MgSntpZeroTransmit) {
        e->waiting = false;
    }
    return s;
}

MgSntpStatus mg_sntp_poll(MgSntpExchange* e, uint64_t mono_ms) {
    if(!e->waiting) return MgSntpNotStarted;
    if(mono_ms - e->started_ms >= e->timeout_ms) {
        e->waiting = false;
        return MgSntpTimeout;
    }
    return MgSntpWaiting;
}

} // extern "C"
