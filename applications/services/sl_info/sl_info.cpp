// The co-processor's properties: collected from the information channel until the final one, then read-only.
#include "sl_info.h"

#include <atomic>
#include <cstring>

#include "intercom.h"
#include "tavi/core/core.h"

#define TAG "SlInfo"

namespace {

struct SlInfoItem {
    char* key;
    char* value;
};

} // namespace

// Written only by intercom_rx; readers read items and count only after an acquire load of ready
// sees the release store made after the final property, so every copy made before that store is
// visible to them.
struct SlInfo {
    SlInfoItem items[SL_INFO_ITEMS_MAX];
    size_t count; // written by the receive thread until ready
    // Keeps the overflow warning to one log line, however many more properties arrive.
    bool dropped;
    std::atomic<bool> ready;
};

namespace {

// The peer's text may lack its terminator: take at most the field less one byte, and always terminate.
char* copy_field(const char* field) {
    // Example: 129 unterminated bytes stop the scan at 128, giving a 129-byte allocation of 128
    // characters plus the terminator.
    size_t length = 0;
    while(length < SL_INFO_TEXT_SIZE - 1 && field[length] != '\0') length++;
    char* text = static_cast<char*>(tavi_malloc(length + 1));
    std::memcpy(text, field, length);
    text[length] = '\0';
    return text;
}

void intercom_rx(const uint8_t* data, size_t size, void* context) {
    SlInfo* sl_info = static_cast<SlInfo*>(context);
    // Only this function stores ready, so this load needs no ordering; once ready is set the list
    // never changes.
    if(sl_info->ready.load(std::memory_order_relaxed)) {
        TAVI_LOG_W(TAG, "Property after the final one ignored");
        return;
    }
    // Only a frame of exactly the packed frame size is reinterpreted; any other frame adds
    // nothing, not even an is_last.
    if(size != sizeof(SlInfoIntercomFrame)) {
        TAVI_LOG_W(TAG, "Property frame of %zu bytes ignored", size);
        return;
    }
    const SlInfoIntercomFrame* frame = reinterpret_cast<const SlInfoIntercomFrame*>(data);
    if(sl_info->count < SL_INFO_ITEMS_MAX) {
        SlInfoItem& item = sl_info->items[sl_info->count];
        item.key = copy_field(frame->key);
        item.value = copy_field(frame->value);
        sl_info->count++;
    } else if(!sl_info->dropped) {
        sl_info->dropped = true;
        TAVI_LOG_W(TAG, "More than %d properties, the rest are dropped", SL_INFO_ITEMS_MAX);
    }
    // Checked for dropped frames too, so a final property past the limit still ends collection.
    if(frame->is_last) {
        sl_info->ready.store(true, std::memory_order_release);
        TAVI_LOG_I(TAG, "Data ready");
    }
}

bool is_ready(SlInfo* sl_info) {
    return sl_info->ready.load(std::memory_order_acquire);
}

} // namespace

extern "C" {

SlInfoStatus sl_info_get_value(SlInfo* sl_info, const char* key, const char** value) {
    tavi_check(sl_info && key && value);
    if(!is_ready(sl_info)) return SlInfoStatusNotReady;
    for(size_t i = 0; i < sl_info->count; i++) {
        if(std::strcmp(sl_info->items[i].key, key) == 0) {
            *value = sl_info->items[i].value;
            return SlInfoStatusOk;
        }
    }
    return SlInfoStatusNotFound;
}

SlInfoStatus sl_info_get_values(SlInfo* sl_info, SlInfoValuesCallback callback, void* context) {
    tavi_check(sl_info && callback);
    if(!is_ready(sl_info)) return SlInfoStatusNotReady;
    for(size_t i = 0; i < sl_info->count; i++) {
        // is_last is true only for index count - 1; with no items the callback never runs and Ok
        // is still returned.
        callback(sl_info->items[i].key, sl_info->items[i].value, i + 1 == sl_info->count, context);
    }
    return SlInfoStatusOk;
}

// The record exists before the channel opens, so callers can get the object early and see NotReady
// until the final property arrives.
void sl_info_on_system_start(void) {
    SlInfo* sl_info = tavi::make<SlInfo>();
    tavi_record_create(RECORD_SL_INFO, sl_info);
    TAVI_LOG_D(TAG, "Waiting for data...");
    Intercom* intercom = static_cast<Intercom*>(tavi_record_open(RECORD_INTERCOM));
    intercom_channel_open(intercom, IntercomChannelIdSlInfo, intercom_rx, sl_info);
    tavi_record_close(RECORD_INTERCOM);
}

} // extern "C"
