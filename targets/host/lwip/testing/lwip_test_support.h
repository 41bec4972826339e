// Tests of code on the TCP/IP stack: the stack started in a test process, and a fake Ethernet interface whose
// frames a test writes and reads byte by byte (with builders for the frames tests need).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "lwip/ip4_addr.h"
#include "lwip/netif.h"

namespace lwiptest {

using MacAddress = std::array<uint8_t, 6>;
using Frame = std::vector<uint8_t>;

// Starts the core runtime (quiet) and the stack's core thread, once per process; waits until the core thread
// runs. Call from the test's own thread.
void start_stack();

// An Ethernet interface ("TE") that receives through lwip_glue_netif_input and keeps what the stack sends.
class FakeEthernet {
public:
    // Adds the interface, up with its link up, with this address and mask (no gateway). Firmware thread or not.
    FakeEthernet(const MacAddress& mac, const char* address, const char* mask);
    ~FakeEthernet();
    FakeEthernet(const FakeEthernet&) = delete;
    FakeEthernet& operator=(const FakeEthernet&) = delete;

    // Hands one frame (destination address first, no padding, no check sequence) to the interface's input,
    // as a driver's receive path does. The result of the input function.
    err_t receive(const Frame& frame);
    // The next frame the stack sent, waiting at most limit_ms; empty when none came.
    Frame take_sent(uint32_t limit_ms);

    struct netif* netif();
    const MacAddress& mac() const {
        return mac_;
    }

    struct Impl;

private:
    Impl* impl_;
    MacAddress mac_;
};

// Frame builders. Addresses as dotted quads.
Frame udp_frame(const MacAddress& destination, const MacAddress& source, const char* source_ip,
                const char* destination_ip, uint16_t source_port, uint16_t destination_port,
                const std::string& payload);
Frame arp_request(const MacAddress& source, const char* sender_ip, const char* target_ip);

// The IPv4 address as the stack stores it.
ip4_addr_t ip4(const char* dotted);

} // namespace lwiptest
