// The host SD card's description file (card.conf): identification, partition layout, file systems, labels and
// status. A description that parses must be written and read back to the same description.
// Input: the file's text.
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "sdcard_i.h"

namespace {

bool same(const sdcard::CardDescription& a, const sdcard::CardDescription& b) {
    if(a.sectors != b.sectors || a.manufacturer_id != b.manufacturer_id || a.oem_id != b.oem_id ||
       a.product_name != b.product_name || a.revision_major != b.revision_major ||
       a.revision_minor != b.revision_minor || a.serial_number != b.serial_number || a.month != b.month ||
       a.year != b.year || a.init_error != b.init_error) {
        return false;
    }
    for(size_t v = 0; v < a.volumes.size(); v++) {
        const auto& x = a.volumes[v];
        const auto& y = b.volumes[v];
        if(x.sectors != y.sectors || x.fs != y.fs || x.label != y.label || x.damaged != y.damaged) return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sdcard::CardDescription description = sdcard::default_description();
    std::string error;
    if(!sdcard::parse_description(zuvofuzz::as_text({data, size}), description, error)) {
        if(error.empty()) std::abort();
        return 0;
    }
    const std::string text = sdcard::format_description(description);
    sdcard::CardDescription again = sdcard::default_description();
    if(!sdcard::parse_description(text, again, error) || !same(description, again)) std::abort();
    // Sizes the card works out from the description stay defined for every volume.
    for(const auto& volume : description.volumes) {
        if(volume.fs != SdCardFsTypeNone) sdcard::sectors_per_cluster(volume.fs, volume.sectors);
        sdcard::suitable_fs_type(volume.sectors);
        sdcard::fs_type_name(volume.fs);
    }
    return 0;
}
