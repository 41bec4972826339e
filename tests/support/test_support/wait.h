// Bounded waits for a condition that another thread or process makes true. The limits are generous (a loaded
// machine must never fail a test by being slow) and no test asserts how long a wait took.
#pragma once

#include <chrono>
#include <thread>

namespace zuvotest {

// Checks done() until it holds, calling pause() between checks, for at most limit. Whether done() held.
template <typename Done, typename Pause>
bool wait_until_paced(Done&& done, std::chrono::milliseconds limit, Pause&& pause) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while(!done()) {
        if(std::chrono::steady_clock::now() > deadline) return false;
        pause();
    }
    return true;
}

// Checks done() every poll until it holds, for at most limit. Whether done() held.
template <typename Done>
bool wait_until(Done&& done, std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
    return wait_until_paced(done, limit, [poll] { std::this_thread::sleep_for(poll); });
}

} // namespace zuvotest
