// SNTP replies: any datagram to a running exchange, with our transmit time put in as the origin or not.
// Input: flag (answer our request), receive time offset (2 bytes), then the datagram.
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include <netkit/sntp.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zuvofuzz::Input input(data, size);
    const bool answer = input.flag();
    const uint64_t later = input.u16();
    const auto datagram = input.rest();
    std::vector<uint8_t> reply(datagram.begin(), datagram.end());

    MgSntpExchange e;
    uint8_t request[MG_SNTP_PACKET_SIZE];
    const uint64_t now = 1767225600000ull;
    mg_sntp_start(&e, request, 0, now, 0x1234, 0);
    if(answer && reply.size() >= 32) std::memcpy(&reply[24], request + 40, 8);
    MgSntpResult result;
    const MgSntpStatus s = mg_sntp_receive(&e, reply.data(), reply.size(), now + later, &result);
    if(s == MgSntpOk && (reply.size() < MG_SNTP_PACKET_SIZE || result.stratum == 0 || result.stratum > 15)) {
        zuvofuzz::fail("accepted a reply that breaks a rule");
    }
    if(s == MgSntpOk && e.waiting) zuvofuzz::fail("exchange still waiting after a reply");
    if(result.kiss_code[4] != 0) zuvofuzz::fail("kiss code not terminated");
    return 0;
}
