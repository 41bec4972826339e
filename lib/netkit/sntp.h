// SNTP client (RFC 4330): the request, the checks a reply must pass, the clock offset and round-trip delay, and
// a time-out, over any datagram transport. Times are passed in: the Unix clock being set, and a monotonic one.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MG_SNTP_PACKET_SIZE 48
#define MG_SNTP_DEFAULT_TIMEOUT_MS 3000u

typedef enum {
    MgSntpOk = 0,
    MgSntpWaiting,        // no reply yet
    MgSntpTimeout,        // no acceptable reply within the time-out
    MgSntpShort,          // fewer than 48 bytes
    MgSntpBadMode,        // not a server (4) or broadcast (5) reply
    MgSntpBadVersion,     // not NTP version 3 or 4
    MgSntpBadStratum,     // stratum above 15
    MgSntpUnsynchronised, // leap indicator 3: the server's clock is not set
    MgSntpOriginMismatch, // not the answer to our request (stale or forged); the exchange goes on waiting
    MgSntpZeroTransmit,   // the server's transmit time is 0
    MgSntpKissRate,       // kiss-o'-death "RATE": query this server less often
    MgSntpKissDeny,       // kiss-o'-death "DENY" or "RSTR": stop querying this server
    MgSntpKissOther,      // kiss-o'-death with another code: do not use this reply
    MgSntpNotStarted,     // a reply without a request
    MgSntpClosed,         // the exchange's connection ended before an answer (see sntp_conn.h)
} MgSntpStatus;

const char* mg_sntp_status_text(MgSntpStatus status);
// Whether the status tells the caller to wait longer than usual before asking this server again.
bool mg_sntp_status_backs_off(MgSntpStatus status);

typedef struct {
    uint64_t time_ms;   // Unix time in ms when the reply arrived, corrected by the offset
    int64_t offset_ms;  // what to add to the local clock
    int64_t delay_ms;   // round trip, less the server's own time
    uint8_t stratum;
    uint8_t leap;
    char kiss_code[5];  // the code of a kiss-o'-death, zero-terminated
} MgSntpResult;

// One request and its answer.
typedef struct {
    uint64_t transmit;    // our transmit timestamp (NTP format), which the reply must give back
    uint64_t started_ms;  // monotonic
    uint32_t timeout_ms;
    bool waiting;
} MgSntpExchange;

// NTP timestamps (seconds since 1900 in the high 32 bits, fraction in the low 32) and Unix milliseconds.
// Seconds with the top bit clear are read as the era after 2036.
uint64_t mg_sntp_from_unix_ms(uint64_t unix_ms);
uint64_t mg_sntp_to_unix_ms(uint64_t ntp);

// Starts an exchange: writes the 48-byte request (version 4, mode 3) with our transmit time, whose bits below a
// millisecond are filled from random so that a forged reply cannot guess it. timeout_ms 0: 3000.
void mg_sntp_start(MgSntpExchange* exchange, uint8_t request[MG_SNTP_PACKET_SIZE], uint64_t mono_ms,
                   uint64_t unix_ms, uint32_t random, uint32_t timeout_ms);

// A datagram from the server, received at unix_ms. MgSntpOk fills result and ends the exchange; a kiss-o'-death
// ends it too (with result->kiss_code); MgSntpOriginMismatch and malformed datagrams leave it waiting.
MgSntpStatus mg_sntp_receive(MgSntpExchange* exchange, const uint8_t* reply, size_t len, uint64_t unix_ms,
                             MgSntpResult* result);

// MgSntpTimeout (and the exchange ended) once the time-out has passed, else MgSntpWaiting; MgSntpNotStarted when
// no exchange runs.
MgSntpStatus mg_sntp_poll(MgSntpExchange* exchange, uint64_t mono_ms);

// Checks a reply to the request with transmit timestamp `transmit` (the exchange's checks, without its state).
MgSntpStatus mg_sntp_parse(const uint8_t* reply, size_t len, uint64_t transmit, uint64_t unix_ms,
                           MgSntpResult* result);

#ifdef __cplusplus
}
#endif
