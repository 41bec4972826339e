// SNTP: the request, every check a reply must pass, offset and delay, eras, the time-out, and replies from a
// Python responder over loopback UDP (good, short, wrong mode, kiss-o'-death, wrong origin).
#include <gtest/gtest.h>

#include <netkit/sntp.h>

#include "netkit_peers.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Writes v big-endian into p[0..7], most significant byte first, which is the NTP byte order;
// get64 reads the same layout back.
void put64(uint8_t* p, uint64_t v) {
    for(int i = 7; i >= 0; i--) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

uint64_t get64(const uint8_t* p) {
    uint64_t v = 0;
    for(int i = 0; i < 8; i++) v = (v << 8) | p[i];
    return v;
}

constexpr uint64_t kNow = 1767225600000ull; // 2026-01-01 00:00:00 UTC

// A server reply to `request`: the server's clock runs `skew` ms ahead, it answers after `hold` ms, and the
// answer takes `trip` ms each way.
Bytes reply_to(const uint8_t* request, int64_t skew, uint64_t hold, uint64_t trip, uint64_t sent_at) {
    // Builds a 48-byte reply with leap 0, version 4, mode 4 (server) and stratum 2. The reference
    // ID goes at byte 12, the request's transmit time is copied into the origin field at 24, and
    // receive and transmit times go at 32 and 40. Example: skew 5000, hold 3, trip 40 stamp
    // receive at sent_at+5040 and transmit at sent_at+5043.
    Bytes r(48, 0);
    r[0] = (0 << 6) | (4 << 3) | 4;
    r[1] = 2;
    std::memcpy(&r[12], "GPS\0", 4);
    std::memcpy(&r[24], request + 40, 8);
    const uint64_t server_receive = sent_at + trip + skew;
    put64(&r[32], mg_sntp_from_unix_ms(server_receive));
    put64(&r[40], mg_sntp_from_unix_ms(server_receive + hold));
    return r;
}

TEST(Sntp, RequestIsVersion4ClientWithOurTransmitTime) {
    MgSntpExchange e;
    uint8_t req[MG_SNTP_PACKET_SIZE];
    // The time-out test shows the arguments are a monotonic now, the wall-clock Unix ms, a random
    // value and a time-out in ms; here 0 picks MG_SNTP_DEFAULT_TIMEOUT_MS.
    mg_sntp_start(&e, req, 0, kNow, 0x12345, 0);
    // Leap 0, version 4, mode 3 (client); every byte before the transmit field at 40 stays zero.
    EXPECT_EQ(req[0], (4 << 3) | 3);
    for(int i = 1; i < 40; i++) EXPECT_EQ(req[i], 0) << i;
    EXPECT_EQ(get64(req + 40), e.transmit);
    // The exact round trip back to kNow means the random value 0x12345 leaves the millisecond
    // unchanged.
    EXPECT_EQ(mg_sntp_to_unix_ms(e.transmit), kNow);
    EXPECT_EQ(e.timeout_ms, MG_SNTP_DEFAULT_TIMEOUT_MS);
    // Two requests in the same millisecond differ in what a forger would have to guess.
    MgSntpExchange other;
    mg_sntp_start(&other, req, 0, kNow, 0x2A5A5, 0);
    EXPECT_NE(other.transmit, e.transmit);
}

TEST(Sntp, OffsetAndDelayFromTheFourTimestamps) {
    const struct {
        int64_t skew;
        uint64_t hold;
        uint64_t trip;
    } cases[] = {{0, 0, 0}, {5000, 3, 40}, {-123456, 10, 5}, {86400000ll * 365, 1, 100}};
    for(const auto& c : cases) {
        SCOPED_TRACE(c.skew);
        MgSntpExchange e;
        uint8_t req[MG_SNTP_PACKET_SIZE];
        mg_sntp_start(&e, req, 0, kNow, 0, 0);
        const Bytes r = reply_to(req, c.skew, c.hold, c.trip, kNow);
        MgSntpResult result;
        // The reply lands after trip out, hold at the server and trip back. For skew 5000, hold 3,
        // trip 40, counting from kNow: offset = ((5040 - 0) + (5043 - 83)) / 2 = 5000 and delay =
        // 83 - 3 = 80.
        const uint64_t arrived = kNow + 2 * c.trip + c.hold;
        ASSERT_EQ(mg_sntp_receive(&e, r.data(), r.size(), arrived, &result), MgSntpOk);
        // The 1 ms margin leaves room for the conversion between milliseconds and NTP fractions.
        EXPECT_NEAR(static_cast<double>(result.offset_ms), static_cast<double>(c.skew), 1.0);
        EXPECT_NEAR(static_cast<double>(result.delay_ms), static_cast<double>(2 * c.trip), 1.0);
        EXPECT_NEAR(static_cast<double>(result.time_ms), static_cast<double>(arrived + c.skew), 1.0);
        EXPECT_EQ(result.stratum, 2);
        // The exchange is over: a second copy is not taken.
        EXPECT_EQ(mg_sntp_receive(&e, r.data(), r.size(), arrived, &result), MgSntpNotStarted);
    }
}

TEST(Sntp, TimestampsAcrossTheEraOf2036) {
    // NTP seconds count from 1900 in 32 bits and wrap after 4294967296 s, at Unix second
    // 4294967296 - 2208988800 = 2085978496. The middle two values sit one second either side of
    // that wrap, and 4000000000000 lies well inside era 1.
    const uint64_t times[] = {0, kNow, 2085978495000ull /* 2036-02-07 06:28:15 */, 2085978496000ull,
                              4000000000000ull};
    for(uint64_t t : times) {
        SCOPED_TRACE(t);
        EXPECT_EQ(mg_sntp_to_unix_ms(mg_sntp_from_unix_ms(t)), t);
    }
    // An exchange that straddles the end of era 0 still gives the right offset.
    MgSntpExchange e;
    uint8_t req[MG_SNTP_PACKET_SIZE];
    // This starts 900 ms before the wrap. With trip 10 and skew 2000, the server's receive and
    // transmit stamps (before_end + 2010 onward) fall in era 1, while our transmit stays in era 0.
    const uint64_t before_end = 2085978495900ull;
    mg_sntp_start(&e, req, 0, before_end, 0, 0);
    const Bytes r = reply_to(req, 2000, 0, 10, before_end);
    MgSntpResult result;
    ASSERT_EQ(mg_sntp_receive(&e, r.data(), r.size(), before_end + 20, &result), MgSntpOk);
    EXPECT_NEAR(static_cast<double>(result.offset_ms), 2000.0, 1.0);
}

TEST(Sntp, BadRepliesAreRefusedWithAClearReason) {
    const struct {
        const char* what;
        // Each case damages one field of an otherwise good reply; ends_exchange says whether the
        // exchange stops waiting after that status.
        void (*spoil)(Bytes&);
        MgSntpStatus status;
        bool ends_exchange;
    } cases[] = {
        {"47 bytes", [](Bytes& r) { r.resize(47); }, MgSntpShort, false},
        {"empty", [](Bytes& r) { r.clear(); }, MgSntpShort, false},
        {"mode 3 (a client)", [](Bytes& r) { r[0] = (4 << 3) | 3; }, MgSntpBadMode, false},
        {"mode 6 (control)", [](Bytes& r) { r[0] = (4 << 3) | 6; }, MgSntpBadMode, false},
        {"version 2", [](Bytes& r) { r[0] = (2 << 3) | 4; }, MgSntpBadVersion, false},
        {"origin is not our transmit time", [](Bytes& r) { r[31] ^= 1; }, MgSntpOriginMismatch, false},
        {"stratum 16", [](Bytes& r) { r[1] = 16; }, MgSntpBadStratum, true},
        {"leap indicator 3", [](Bytes& r) { r[0] |= 3 << 6; }, MgSntpUnsynchronised, true},
        {"transmit time 0", [](Bytes& r) { std::memset(&r[40], 0, 8); }, MgSntpZeroTransmit, true},
        {"kiss RATE", [](Bytes& r) { r[1] = 0; std::memcpy(&r[12], "RATE", 4); }, MgSntpKissRate, true},
        {"kiss DENY", [](Bytes& r) { r[1] = 0; std::memcpy(&r[12], "DENY", 4); }, MgSntpKissDeny, true},
        {"kiss RSTR", [](Bytes& r) { r[1] = 0; std::memcpy(&r[12], "RSTR", 4); }, MgSntpKissDeny, true},
        {"kiss other", [](Bytes& r) { r[1] = 0; std::memcpy(&r[12], "X\x01YZ", 4); }, MgSntpKissOther, true},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MgSntpExchange e;
        uint8_t req[MG_SNTP_PACKET_SIZE];
        // With hold 0 and trip 1, the reply is due at kNow + 2, the arrival time used below.
        mg_sntp_start(&e, req, 0, kNow, 7, 0);
        Bytes r = reply_to(req, 0, 0, 1, kNow);
        c.spoil(r);
        MgSntpResult result;
        const MgSntpStatus s = mg_sntp_receive(&e, r.data(), r.size(), kNow + 2, &result);
        EXPECT_EQ(s, c.status) << mg_sntp_status_text(s);
        // Short, wrong-mode, wrong-version and wrong-origin replies leave the exchange waiting, so
        // a later genuine reply is still taken. Failed stratum, leap, transmit and kiss checks end
        // the exchange.
        EXPECT_EQ(e.waiting, !c.ends_exchange);
        // Only the three kiss statuses ask the caller to back off. The range check relies on
        // MgSntpKissRate through MgSntpKissOther being consecutive in the enum.
        EXPECT_EQ(mg_sntp_status_backs_off(s), c.status >= MgSntpKissRate && c.status <= MgSntpKissOther);
        // The byte 0x01 in the reference ID comes back as '?'.
        if(c.status == MgSntpKissOther) {
            EXPECT_STREQ(result.kiss_code, "X?YZ");
        }
        if(c.status == MgSntpKissDeny) {
            // RSTR is reported as a deny too, and the code is still kept as four characters.
            EXPECT_EQ(std::string(result.kiss_code).size(), 4u);
        }
        if(!c.ends_exchange) {
            // The real answer that follows is still taken.
            const Bytes good = reply_to(req, 0, 0, 1, kNow);
            EXPECT_EQ(mg_sntp_receive(&e, good.data(), good.size(), kNow + 2, &result), MgSntpOk);
        }
    }
}

TEST(Sntp, NoReplyEndsTheExchangeAtItsTimeOut) {
    MgSntpExchange e;
    uint8_t req[MG_SNTP_PACKET_SIZE];
    // Started at monotonic 1000 with a 3000 ms time-out, the exchange is still waiting at 3999 and
    // times out at exactly 4000. After that it reports that it is no longer started.
    mg_sntp_start(&e, req, 1000, kNow, 0, 3000);
    EXPECT_EQ(mg_sntp_poll(&e, 3999), MgSntpWaiting);
    EXPECT_EQ(mg_sntp_poll(&e, 4000), MgSntpTimeout);
    EXPECT_EQ(mg_sntp_poll(&e, 4001), MgSntpNotStarted);
}

TEST(SntpResponder, RepliesFromAPythonServer) {
    const struct {
        const char* kind;
        MgSntpStatus status;
    } cases[] = {
        {"good", MgSntpOk},           {"short", MgSntpTimeout},        {"mode", MgSntpTimeout},
        {"kod-RATE", MgSntpKissRate}, {"kod-DENY", MgSntpKissDeny},    {"kod-RSTR", MgSntpKissDeny},
        {"origin", MgSntpTimeout},
    };
    // The responder script is written once. Each kind then gets its own responder on a fresh UDP
    // port, told the kind and the name of a ready file to create.
    zuvotest::TempDir dir("/tmp/netkit_sntp_");
    const std::string root = dir.path().string();
    netkittest::write_file(root + "/responder.py", netkittest::kSntpResponder);
    for(const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const int port = netkittest::free_port(SOCK_DGRAM);
        const std::string ready = root + "/" + c.kind + ".ready";
        netkittest::Child responder({"/usr/bin/python3", root + "/responder.py", std::to_string(port), c.kind, ready},
                                    root + "/" + c.kind + ".log");
        // The test waits for the ready file before sending, checking every 20 ms for up to 30 s,
        // and shows the responder's output if it never appears.
        ASSERT_TRUE(zuvotest::wait_until([&] { return access(ready.c_str(), F_OK) == 0; }, std::chrono::seconds(30),
                                         std::chrono::milliseconds(20)))
            << responder.output();
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port));
        // Connecting the UDP socket lets send and recv work without addresses and keeps datagrams
        // from other peers out.
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);

        const auto unix_ms = [] {
            return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
        };
        MgSntpExchange e;
        uint8_t req[MG_SNTP_PACKET_SIZE];
        // A generous time-out for a loaded machine; the failing kinds wait it out.
        mg_sntp_start(&e, req, netkittest::now_ms(), unix_ms(), static_cast<uint32_t>(rand()), 2000);
        ASSERT_EQ(send(fd, req, sizeof(req), 0), static_cast<ssize_t>(sizeof(req)));
        MgSntpStatus status = MgSntpWaiting;
        MgSntpResult result;
        // Statuses that leave the exchange waiting keep the loop going. Short, wrong-mode and
        // wrong-origin kinds therefore end only when mg_sntp_poll reports MgSntpTimeout, which is
        // why they expect a time-out.
        while(status == MgSntpWaiting || status == MgSntpShort || status == MgSntpBadMode ||
              status == MgSntpOriginMismatch) {
            pollfd p = {fd, POLLIN, 0};
            if(poll(&p, 1, 20) > 0) {
                uint8_t buf[512];
                const ssize_t n = recv(fd, buf, sizeof(buf), 0);
                if(n >= 0) {
                    const MgSntpStatus got = mg_sntp_receive(&e, buf, static_cast<size_t>(n), unix_ms(), &result);
                    // Only success or a back-off status ends the loop early; any other receive
                    // result falls through to the poll, which overwrites status.
                    if(got == MgSntpOk || mg_sntp_status_backs_off(got)) {
                        status = got;
                        break;
                    }
                }
            }
            status = mg_sntp_poll(&e, netkittest::now_ms());
        }
        close(fd);
        EXPECT_EQ(status, c.status) << mg_sntp_status_text(status);
        if(c.status == MgSntpOk) {
            // The test expects the responder's clock to run about 5000 ms ahead, with 1000 ms of
            // slack.
            EXPECT_NEAR(static_cast<double>(result.offset_ms), 5000.0, 1000.0);
            EXPECT_GE(result.delay_ms, 0);
        }
    }
}

} // namespace
