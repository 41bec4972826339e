// The simulator's control socket: command lines (help, status, send, fault, the channels' own words) taken
// with the link up, one reply line each.
// Input: the lines, separated by '\n', as zuvo-coproc's control socket receives them.
#include <cstdlib>
#include <string>

#include "coproc_fuzz.h"
#include "fuzz_support.h"

namespace {

// Longest line the control socket takes (zuvo-coproc refuses longer ones before they get here).
constexpr size_t kControlLineMax = 1024;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    coproc::Coproc& sim = zuvofuzz::coproc_instance();
    // A fresh link each time: the drop before it also clears the timers the last input's "hold" and
    // "fault cts-off" left running.
    zuvofuzz::coproc_bring_up(sim);
    zuvofuzz::Input input(data, size);
    while(!input.empty()) {
        std::string line(input.line());
        if(line.size() > kControlLineMax) break;
        if(!line.empty() && line.back() == '\r') line.pop_back();
        if(line.empty() || line == "quit" || line == "events") continue;
        const std::string reply = sim.execute(line);
        // One line back, never empty, "ok" or "error".
        if(reply.empty() || reply.find('\n') != std::string::npos ||
           (reply.rfind("ok", 0) != 0 && reply.rfind("error", 0) != 0)) {
            std::abort();
        }
    }
    return 0;
}
