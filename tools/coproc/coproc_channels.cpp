// The table of channels the simulator serves. A new channel handler is added here.
#include <array>

#include "coproc_channel.h"

namespace coproc {

std::span<const ChannelOps* const> channel_tables() {
  // The Wi-Fi data channel shares the control channel's state, so the control channel comes first.
  static constexpr std::array<const ChannelOps*, 6> kTables = {
      &kChannelInput, &kChannelWifi, &kChannelWifiData, &kChannelStatusLights, &kChannelCli, &kChannelSlInfo,
  };
  return kTables;
}

}  // namespace coproc
