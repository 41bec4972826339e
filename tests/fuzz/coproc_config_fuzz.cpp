// The simulator's configuration file: properties (plain and secret) and the starting position of the controls.
// A configuration that parses stays within the limits the property frames can carry.
#include <cstdlib>
#include <string>

#include "coproc_config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size > coproc::kConfigFileMax) return -1;
    coproc::Config config = coproc::config_default();
    std::string error;
    const bool ok = coproc::config_parse(zuvofuzz::as_text({data, size}), &config, &error);
    if(!ok) {
        if(error.empty()) std::abort();
        return 0;
    }
    if(config.properties.size() > coproc::kPropertyCountMax || config.switch_position > 4) std::abort();
    for(const auto& property : config.properties) {
        if(property.key.empty() || property.key.size() > coproc::kPropertyTextMax ||
           property.value.size() > coproc::kPropertyTextMax) {
            std::abort();
        }
    }
    return 0;
}
