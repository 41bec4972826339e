// Names on the host SD card: file and directory names, volume-relative paths, case-insensitive comparison, and
// volume labels. What the card accepts it must keep as it said, compare equal to itself in any case, and (for
// labels) hold within the label buffer and read back from the card description.
// Input: the text; the first byte also picks the label's file-system type.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "sdcard_i.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = zuvofuzz::as_text({data, size});

    std::string stored;
    if(sdcard::check_name(text, stored) == SdCardResultOk) {
        if(stored.empty() || stored.size() > text.size() || text.substr(0, stored.size()) != stored) std::abort();
        if(!sdcard::is_card_name(stored)) std::abort();
        if(!sdcard::names_equal(stored, stored) || !sdcard::names_equal(sdcard::upper_case(stored), stored)) std::abort();
    }

    const std::string path(text);
    std::vector<std::string> names;
    if(sdcard::split_path(path.c_str(), names) == SdCardResultOk) {
        for(const std::string& name : names) {
            if(!sdcard::is_card_name(name)) std::abort();
        }
    }

    const SdCardFsType type = size > 0 ? static_cast<SdCardFsType>(1 + data[0] % 4) : SdCardFsTypeExFat;
    std::string label;
    if(sdcard::check_label(text, type, label) == SdCardResultOk) {
        // The label buffer holds it with its terminator.
        if(label.size() >= SDCARD_LABEL_SIZE) zuvofuzz::fail("an accepted label does not fit the label buffer");
        std::string again;
        if(sdcard::check_label(label, type, again) != SdCardResultOk || again != label) std::abort();
        // The card keeps its labels in its description file: a label written there reads back the same.
        sdcard::CardDescription description = sdcard::default_description();
        description.volumes[SdCardVolumeExternal].fs = type;
        description.volumes[SdCardVolumeExternal].label = label;
        sdcard::CardDescription read = sdcard::default_description();
        std::string error;
        if(!sdcard::parse_description(sdcard::format_description(description), read, error) ||
           read.volumes[SdCardVolumeExternal].label != label) {
            zuvofuzz::fail("an accepted label does not read back from the card description");
        }
    }
    return 0;
}
