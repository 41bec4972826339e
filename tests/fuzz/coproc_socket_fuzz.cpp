// The simulator's device socket: the byte stream of messages (hello, serial data, line levels) cut into
// messages by coproc::wire::Decoder and taken by the simulator as zuvo-coproc takes them. Whatever the
// decoder accepts must be exactly the stream it was fed, message by message.
// Input: one byte that sets the size of each read (1 to 256 bytes), then the stream.
#include <cstdlib>
#include <vector>

#include "coproc_fuzz.h"
#include "coproc_wire.h"
#include "fuzz_support.h"

namespace {

coproc::Level to_level(uint8_t raw) {
    return raw == 0 ? coproc::Level::Low : raw == 1 ? coproc::Level::High : coproc::Level::Released;
}

// As zuvo-coproc does with each message after the greeting.
void deliver(coproc::Coproc& sim, const coproc::wire::Message& m) {
    if(m.type == coproc::wire::TypeData) {
        sim.on_data(m.payload);
    } else if(m.type == coproc::wire::TypeLine && m.payload.size() == 2) {
        const coproc::Level level = to_level(m.payload[1]);
        switch(m.payload[0]) {
        case coproc::wire::LineReset:
            sim.on_reset_line(level);
            // The device waits for presence before it talks: let the start-up finish as it would.
            if(!zuvofuzz::wait_for_link(sim, [](coproc::LinkState s) { return s != coproc::LinkState::Booting; })) {
                std::abort();
            }
            break;
        case coproc::wire::LineBoot: sim.on_boot_line(level); break;
        case coproc::wire::LineRts: sim.on_device_rts(level); break;
        default: break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    coproc::Coproc& sim = zuvofuzz::coproc_instance();
    sim.execute("fault clear");
    sim.on_connect();
    zuvofuzz::Input input(data, size);
    const size_t read_size = static_cast<size_t>(input.u8()) + 1;
    const auto stream = input.rest();

    coproc::wire::Decoder decoder;
    std::vector<uint8_t> accepted;
    bool greeted = false;
    bool open = true;
    for(size_t at = 0; open && at < stream.size(); at += read_size) {
        std::vector<coproc::wire::Message> messages;
        const auto chunk = stream.subspan(at, std::min(read_size, stream.size() - at));
        if(!decoder.feed(chunk, &messages)) open = false;
        for(const auto& m : messages) {
            if(m.payload.size() > coproc::wire::kPayloadMax) std::abort();
            const auto encoded = coproc::wire::encode(m.type, m.payload);
            accepted.insert(accepted.end(), encoded.begin(), encoded.end());
            if(!open) continue;
            if(!greeted) {
                greeted = m.type == coproc::wire::TypeHello && m.payload.size() >= 3 && m.payload[0] == 'Z' &&
                          m.payload[1] == 'W' && m.payload[2] == coproc::wire::kVersion;
                if(!greeted) open = false;
                continue;
            }
            deliver(sim, m);
        }
    }
    // Messages come out whole and in order: they are the front of the stream, byte for byte.
    if(accepted.size() > stream.size() || !std::equal(accepted.begin(), accepted.end(), stream.begin())) std::abort();
    sim.on_disconnect();
    return 0;
}
