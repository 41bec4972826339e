// The computer's own DHCP exchange over the USB link (the slirp bridge needs the lease before it starts):
// DISCOVER, OFFER, REQUEST, ACK, with the frames built and read here.
#pragma once

#include <cstdint>
#include <string>

#include "usb_host_link.h"

namespace usbhost {

struct Lease {
    uint8_t address[4] = {};
    uint8_t server[4] = {};
    uint8_t mask[4] = {};
    uint32_t seconds = 0;
    std::string domain;
};

// Obtains a lease for the hardware address mac; waits at most limit_ms. The link's frame handler is taken over
// meanwhile and cleared afterwards.
bool dhcp_obtain(Link& link, const uint8_t mac[6], int limit_ms, Lease* lease, std::string* error);

std::string dotted(const uint8_t a[4]);

} // namespace usbhost
