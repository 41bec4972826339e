// Shared by the simulator's harnesses: one simulator core per process whose link a harness can bring up
// exactly as a device does (connection, reset released, revision echoed), with no start-up delay and no
// heartbeat, so that an input meets the same state every time.
#pragma once

#include <chrono>
#include <cstdlib>
#include <span>
#include <thread>

#include "coproc.h"

namespace zuvofuzz {

inline constexpr char kRevision[] = "0123abcd";

inline coproc::Options coproc_options() {
    coproc::Options options;
    options.revision = kRevision;
    options.boot_delay_ms = 0;
    options.heartbeat_ms = 0;
    return options;
}

// Waits (bounded: the machine may be loaded) until the simulator's own thread has moved the link on.
inline bool wait_for_link(coproc::Coproc& sim, bool (*done)(coproc::LinkState)) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while(!done(sim.link_state())) {
        if(std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

// The simulator with its wires going nowhere.
inline coproc::Coproc& coproc_instance() {
    static coproc::Coproc* sim = new coproc::Coproc(coproc_options(), coproc::Wire{[](std::span<const uint8_t>) {}, [](coproc::Level) {}});
    return *sim;
}

// From any state to a link that is up, as after a device's start; faults cleared.
inline void coproc_bring_up(coproc::Coproc& sim) {
    sim.execute("fault clear");
    sim.on_connect();
    sim.on_device_rts(coproc::Level::Low);
    sim.on_reset_line(coproc::Level::High);
    if(!wait_for_link(sim, [](coproc::LinkState s) { return s == coproc::LinkState::Handshake; })) std::abort();
    sim.on_data(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kRevision), sizeof(kRevision) - 1));
    if(sim.link_state() != coproc::LinkState::Up) std::abort();
}

} // namespace zuvofuzz
