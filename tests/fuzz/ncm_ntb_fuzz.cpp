// NCM transfer blocks as a computer sends them over USB. Beside memory and undefined behaviour: every datagram
// found lies inside the block and is not empty, and a block built from them parses back to the same datagrams.
// Input: the block.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "ncm_ntb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> block(data, data + size); // exactly the bytes given: a read past them is seen
    NcmDatagram datagrams[NCM_NTB_DATAGRAMS_MAX];
    size_t count = 0;
    const NcmParseResult result = ncm_ntb_parse(block.data(), block.size(), datagrams, NCM_NTB_DATAGRAMS_MAX, &count);
    if(result != NcmParseOk && count != 0) zuvofuzz::fail("datagrams of a refused block");
    size_t total = 0;
    for(size_t i = 0; i < count; i++) {
        if(datagrams[i].length == 0) zuvofuzz::fail("empty datagram");
        if(datagrams[i].offset + datagrams[i].length > size) zuvofuzz::fail("datagram outside the block");
        total += datagrams[i].length;
    }
    std::vector<uint8_t> built(total + 12 + 8 + 4 * (count + 1) + 4 * count + 4);
    NcmNtbBuilder builder;
    ncm_ntb_builder_start(&builder, built.data(), built.size());
    for(size_t i = 0; i < count; i++) {
        uint8_t* at = ncm_ntb_builder_add(&builder, datagrams[i].length);
        if(!at) zuvofuzz::fail("builder refused what fits");
        std::memcpy(at, block.data() + datagrams[i].offset, datagrams[i].length);
    }
    const size_t length = ncm_ntb_builder_finish(&builder, 1);
    if(count == 0) return 0;
    NcmDatagram again[NCM_NTB_DATAGRAMS_MAX];
    size_t count_again = 0;
    if(ncm_ntb_parse(built.data(), length, again, NCM_NTB_DATAGRAMS_MAX, &count_again) != NcmParseOk ||
        count_again != count) {
        zuvofuzz::fail("built block does not parse back");
    }
    for(size_t i = 0; i < count; i++) {
        if(again[i].length != datagrams[i].length ||
            std::memcmp(built.data() + again[i].offset, block.data() + datagrams[i].offset, again[i].length) != 0) {
            zuvofuzz::fail("datagram changed on the way");
        }
    }
    return 0;
}
