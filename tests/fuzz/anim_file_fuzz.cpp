// ".anim" files as the animation player reads them: header and sections checked at open, then display steps
// with section switches, frames decoded (raw or run-length coded) into the caller's picture.
// Input: the file as it is on the card.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "anim_file.h"
#include "anim_file_format.h"
#include "fuzz_core.h"
#include "fuzz_support.h"

namespace {

uint32_t get_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// The section names as the file lays them out (where it does), to switch between them as the player would.
std::vector<std::string> section_names(const uint8_t* data, size_t size) {
    std::vector<std::string> names;
    if(size < ANIM_FILE_HEADER_SIZE) return names;
    const uint32_t chunk = get_u32(data + ANIM_FILE_OFS_SECTIONS_CHUNK_LENGTH);
    const size_t end = ANIM_FILE_HEADER_SIZE + std::min<size_t>(chunk, size - ANIM_FILE_HEADER_SIZE);
    for(size_t at = ANIM_FILE_HEADER_SIZE + ANIM_FILE_SECTION_FIXED_SIZE; at < end && names.size() < 8;) {
        const auto* nul = static_cast<const uint8_t*>(std::memchr(data + at, 0, end - at));
        if(nul == nullptr) break;
        names.emplace_back(reinterpret_cast<const char*>(data + at));
        at = static_cast<size_t>(nul - data) + 1 + ANIM_FILE_SECTION_FIXED_SIZE;
    }
    return names;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zuvofuzz::start_core();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    AnimFile* anim = anim_file_alloc_memory(data, size);
    if(anim == nullptr) return 0;
    const AnimFileInfo info = anim_file_info(anim);
    if(info.out_buffer_size != static_cast<size_t>(info.width) * info.height * 3) std::abort();
    std::vector<uint8_t> picture(info.out_buffer_size == 0 ? 1 : info.out_buffer_size);
    anim_file_set_out_buf(anim, picture.data());

    const std::vector<std::string> names = section_names(data, size);
    const uint32_t steps = std::min<uint32_t>(info.frames, 64) + 4;
    // Every way to switch: at once, after the current section, looping or not.
    static constexpr uint32_t kSwitches[] = {AnimFilePlayFlagLoop, AnimFilePlayFlagNone,
        AnimFilePlayFlagFinishCurrent | AnimFilePlayFlagLoop, AnimFilePlayFlagFinishCurrent};
    size_t next_switch = 0;
    for(uint32_t step = 0; step < steps * (names.size() + 1); step++) {
        if(step % steps == steps / 2 && !names.empty()) {
            const std::string& name = names[next_switch % names.size()];
            anim_file_set_section(anim, kSwitches[next_switch % std::size(kSwitches)], name.c_str());
            next_switch++;
        }
        const AnimFileFrameInfo frame = anim_file_frame(anim);
        if(info.frames > 0 && frame.index >= info.frames && !(frame.flags & AnimFileFrameFlagError)) std::abort();
    }
    anim_file_free(anim);
    return 0;
}
