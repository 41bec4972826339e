// The DHCP server's answers to what computers on the USB link send, hostile datagrams included.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "dhserver.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

// The server address and mask passed on every call; they come back as options 54 and 1.
const uint8_t kServer[4] = {10, 0, 4, 20};
const uint8_t kMask[4] = {255, 255, 255, 0};
// Four clients for three leases, so the fourth finds the table full.
const Mac kA = {0x02, 0, 0, 0, 0, 0xA1};
const Mac kB = {0x02, 0, 0, 0, 0, 0xB2};
const Mac kC = {0x02, 0, 0, 0, 0, 0xC3};
const Mac kD = {0x02, 0, 0, 0, 0, 0xD4};

struct Server : ::testing::Test {
    dhcp_entry_t entries[3] = {};
    dhcp_config_t config = {};
    uint8_t out[DHSERV_DATAGRAM_MAX];

    void SetUp() override {
        for(int i = 0; i < 3; i++) {
            const uint8_t addr[4] = {10, 0, 4, static_cast<uint8_t>(21 + i)};
            std::memcpy(entries[i].addr, addr, 4);
            entries[i].lease = 86400;
        }
        config.port = 67;
        config.domain = "usb";
        config.num_entry = 3;
        config.entries = entries;
    }

    // out is filled with 0xAA before each call, so bytes the reply did not write would show up in
    // the zero-tail check.
    DhservReply send(const Bytes& datagram) {
        std::memset(out, 0xAA, sizeof out);
        return dhserv_process(&config, kServer, kMask, datagram.data(), datagram.size(), out);
    }

    // The offered address from bytes 16 to 19 of the reply, in dotted form.
    std::string yiaddr() const {
        return std::to_string(out[16]) + "." + std::to_string(out[17]) + "." + std::to_string(out[18]) + "." +
               std::to_string(out[19]);
    }
};

// A client's datagram: BOOTREQUEST, Ethernet, the hardware address, the cookie, then the options given (an end
// option is added unless told not to).
Bytes datagram(const Mac& mac, const Bytes& options, bool end = true, const uint8_t ciaddr[4] = nullptr) {
    // The fixed part gets the transaction id bytes 0x12, 0x34, secs 5 and the broadcast flag. The
    // reply must keep the id and clear secs and flags.
    Bytes d(240, 0);
    d[0] = 1;
    d[1] = 1;
    d[2] = 6;
    d[4] = 0x12;
    d[5] = 0x34;
    d[8] = 5; // secs
    d[10] = 0x80; // broadcast flag
    if(ciaddr) std::memcpy(d.data() + 12, ciaddr, 4);
    std::memcpy(d.data() + 28, mac.data(), 6);
    d[236] = 99;
    d[237] = 130;
    d[238] = 83;
    d[239] = 99;
    d.insert(d.end(), options.begin(), options.end());
    if(end) d.push_back(255);
    return d;
}

// Message type 1 and nothing else.
Bytes discover(const Mac& mac) {
    return datagram(mac, {53, 1, 1});
}

// Message type 3 with requested address 10.0.4.last.
Bytes request(const Mac& mac, uint8_t last) {
    return datagram(mac, {53, 1, 3, 50, 4, 10, 0, 4, last});
}

// The option bytes are compared from the cookie on. Type 2, server id, lease 86400 as 0, 1, 0x51,
// 0x80, mask, the three-letter domain, end; router and DNS are absent because they are zero.
TEST_F(Server, FirstComputerIsOfferedTheFirstLeaseWithExactlyTheseOptions) {
    ASSERT_EQ(send(discover(kA)), DhservReplyOffer);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[8] | out[9] | out[10] | out[11], 0); // secs and flags
    EXPECT_EQ(yiaddr(), "10.0.4.21");
    EXPECT_EQ(Bytes(out + 4, out + 6), (Bytes{0x12, 0x34}));
    EXPECT_EQ(Bytes(out + 28, out + 34), Bytes(kA.begin(), kA.end()));
    const Bytes options = {99, 130, 83, 99, 53, 1, 2, 54, 4, 10, 0, 4, 20, 51, 4, 0, 1, 0x51, 0x80,
                           1, 4, 255, 255, 255, 0, 15, 3, 'u', 's', 'b', 255};
    EXPECT_EQ(Bytes(out + 236, out + 236 + options.size()), options);
    // Nothing of an earlier reply (or of the buffer) is left behind the end option.
    for(size_t i = 236 + options.size(); i < DHSERV_DATAGRAM_MAX; i++) ASSERT_EQ(out[i], 0) << i;
}

// The options start at 240, past the cookie. Router follows the mask, and DNS comes after the
// domain.
TEST_F(Server, RouterAndDnsAreSentOnlyWhenConfiguredInTheirPlaces) {
    const uint8_t router[4] = {10, 0, 4, 1};
    const uint8_t dns[4] = {10, 0, 4, 2};
    std::memcpy(config.router, router, 4);
    std::memcpy(config.dns, dns, 4);
    ASSERT_EQ(send(discover(kA)), DhservReplyOffer);
    const Bytes options = {53, 1, 2, 54, 4, 10, 0, 4, 20, 51, 4, 0, 1, 0x51, 0x80, 1, 4, 255, 255, 255, 0,
                           3, 4, 10, 0, 4, 1, 15, 3, 'u', 's', 'b', 6, 4, 10, 0, 4, 2, 255};
    EXPECT_EQ(Bytes(out + 240, out + 240 + options.size()), options);
}

// Each client in turn is offered the lowest free lease and binds it with a request, so entries[i]
// ends up holding macs[i]. kD then gets nothing: no lease is free, and .21 belongs to kA.
TEST_F(Server, RequestBindsTheLeaseAndAFourthComputerGetsNothing) {
    const Mac macs[3] = {kA, kB, kC};
    for(int i = 0; i < 3; i++) {
        ASSERT_EQ(send(discover(macs[i])), DhservReplyOffer);
        // The last byte of the offered address, used as the requested address.
        const uint8_t offered = out[19];
        ASSERT_EQ(send(request(macs[i], offered)), DhservReplyAck);
        // Byte 242 is the value of the first option, the message type: 5 for an ack.
        EXPECT_EQ(out[242], 5);
        EXPECT_EQ(std::memcmp(entries[i].mac, macs[i].data(), 6), 0);
    }
    EXPECT_EQ(send(discover(kD)), DhservReplyNone);
    EXPECT_EQ(send(request(kD, 21)), DhservReplyNone);
    // A computer that comes again is offered its own lease.
    ASSERT_EQ(send(discover(kB)), DhservReplyOffer);
    EXPECT_EQ(yiaddr(), "10.0.4.22");
}

// A request without a discover binds directly. .99 has no entry at all.
TEST_F(Server, AddressHeldByAnotherComputerIsNotGiven) {
    ASSERT_EQ(send(request(kA, 21)), DhservReplyAck);
    EXPECT_EQ(send(request(kB, 21)), DhservReplyNone);
    EXPECT_EQ(send(request(kB, 99)), DhservReplyNone); // no such lease
}

// kA binds .22, then renews it with ciaddr and no requested-address option. A wrong ciaddr, or
// another client naming kA's address, is ignored and leaves the lease with kA.
TEST_F(Server, RenewalWithoutRequestedAddressIsAnsweredForTheClientsOwnLease) {
    ASSERT_EQ(send(request(kA, 22)), DhservReplyAck);
    const uint8_t own[4] = {10, 0, 4, 22};
    const uint8_t other[4] = {10, 0, 4, 21};
    ASSERT_EQ(send(datagram(kA, {53, 1, 3}, true, own)), DhservReplyAck);
    EXPECT_EQ(yiaddr(), "10.0.4.22");
    EXPECT_EQ(send(datagram(kA, {53, 1, 3}, true, other)), DhservReplyNone);
    EXPECT_EQ(send(datagram(kB, {53, 1, 3}, true, own)), DhservReplyNone);
    EXPECT_EQ(std::memcmp(entries[1].mac, kA.data(), 6), 0); // still held
}

// Each malformed variant must be silent and bind nothing. "option length runs out" claims 200
// bytes, so the walk stops before the type. "only padding" is 540 bytes, clipped to 516, with no
// type found.
TEST_F(Server, HostileDatagramsAreIgnored) {
    struct Case {
        const char* name;
        Bytes datagram;
    };
    Bytes short_fixed = discover(kA);
    short_fixed.resize(239);
    Bytes bad_cookie = discover(kA);
    bad_cookie[239] = 98;
    Bytes reply_op = discover(kA);
    reply_op[0] = 2;
    Bytes bad_htype = discover(kA);
    bad_htype[1] = 6;
    Bytes bad_hlen = discover(kA);
    bad_hlen[2] = 16;
    const Case cases[] = {
        {"empty", {}},
        {"fixed part cut", short_fixed},
        {"no cookie", bad_cookie},
        {"a reply", reply_op},
        {"not Ethernet", bad_htype},
        {"long hardware address", bad_hlen},
        {"no message type", datagram(kA, {})},
        {"message type past the end", datagram(kA, {53, 5, 1}, false)},
        {"message type of two bytes", datagram(kA, {53, 2, 1, 1})},
        {"option length runs out", datagram(kA, {12, 200, 'x', 53, 1, 1})},
        {"type after the end option", datagram(kA, {255, 53, 1, 1})},
        {"only padding", datagram(kA, Bytes(300, 0), false)},
        {"requested address of three bytes", datagram(kA, {53, 1, 3, 50, 3, 10, 0, 4})},
        {"requested address cut", datagram(kA, {53, 1, 3, 50, 4, 10}, false)},
        {"release", datagram(kA, {53, 1, 7})},
        {"decline", datagram(kA, {53, 1, 4, 50, 4, 10, 0, 4, 21})},
        {"no hardware address", datagram(Mac{}, {53, 1, 1})},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(send(c.datagram), DhservReplyNone);
    }
    // None of the cases bound a lease.
    for(const auto& e : entries) EXPECT_EQ(Bytes(e.mac, e.mac + 6), Bytes(6, 0));
}

// 240 fixed bytes plus 276 zero pads fill exactly DHSERV_DATAGRAM_MAX, so the type option lands in
// the part that is never read.
TEST_F(Server, OptionsBeyondTheReadLimitAreNotSeen) {
    // The message type sits past the 516 bytes that are read.
    Bytes d = datagram(kA, {}, false);
    d.insert(d.end(), DHSERV_DATAGRAM_MAX - d.size(), 0);
    d.insert(d.end(), {53, 1, 1, 255});
    EXPECT_EQ(send(d), DhservReplyNone);
}

} // namespace
