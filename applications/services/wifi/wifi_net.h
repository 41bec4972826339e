// The Wi-Fi network interface "WL" on lwIP: Ethernet frames over the link's Wi-Fi data channel.
#pragma once

#include "wifi_i.h"

// init adds "WL" (after the USB interface, when that comes within a bounded wait) as the default interface and
// opens the data channel; up configures it statically or starts DHCP; down stops DHCP and takes it down.
extern const WifiNetOps wifi_net_ops;
