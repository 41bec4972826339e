// Port of the graphics toolkit for tests and benchmarks: C library memory, a settable clock, captured log
// lines, a timed mutex and a file driver over a host directory.
#pragma once

#include "gfx.h"

#include <string>
#include <vector>

namespace gfx_test {

struct Port {
    uint32_t now_ms = 0;
    std::vector<std::string> log_lines;
    std::string root;  // host directory that stands for the device's root
    size_t allocs = 0;
    size_t frees = 0;
    size_t largest_alloc = 0;  // the largest single request to the toolkit's memory
};

Port& port();
// Initialises the toolkit with the test port: drive 'C' is the directory root, drive 'D' the host's files.
void init(const std::string& root);
void deinit();
// Advances the clock and runs the timer handler once per step of at most step_ms.
void advance(uint32_t ms, uint32_t step_ms = 8);
bool log_contains(const std::string& text);

}  // namespace gfx_test
