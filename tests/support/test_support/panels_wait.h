// Waits for what the host's panels show. For tests that link host_panels.
#pragma once

#include <chrono>
#include <cstdint>

#include "panels.h"
#include "test_support/wait.h"

namespace zuvotest {

// Checks condition at each change of the panels (or every step_ms without one) until it holds, for at most
// limit. Whether it held.
template <typename Condition>
bool wait_for_panels(Condition&& condition, std::chrono::milliseconds limit, uint32_t step_ms) {
    return wait_until_paced(condition, limit, [step_ms] { panels_wait_change(panels_get_change_count(), step_ms); });
}

} // namespace zuvotest
