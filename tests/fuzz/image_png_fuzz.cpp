// PNG files decoded by the toolkit's "PNG" decoder (libpng through the toolkit's files and memory) into the
// picture cache. Input: the file as it is on the card.
#include "fuzz_support.h"
#include "gfx_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zuvofuzz::start_gfx();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zuvofuzz::decode_through_cache({data, size}, "M:/fuzz.png");
    return 0;
}
