// The table of channels the simulator serves. A new channel handler is added here.
#include <array>

#include "coproc_channel.h"

namespace coproc {

std::span<const ChannelOps* const> channel_tables() {
  static constexpr std::array<const ChannelOps*, 4> kTables = {
      &kChannelInput, &kChannelStatusLights, &kChannelCli, &kChannelSlInfo,
  };
  return kTables;
}

}  // namespace coproc
