// Slot resolution for Lottie documents: overrides merged into "slots", then slot values written into
// the properties that refer to them.
#include "lottie_slots.h"

#include <cjson/cJSON.h>

#include <cstring>

namespace {

// Deeper than any real animation; keeps the walk's stack small on a hostile document.
constexpr int kMaxDepth = 64;

// Writes the slot's value into every property object that names it.
void apply_slots(cJSON* node, const cJSON* slots, int depth) {
    // Nodes deeper than kMaxDepth are skipped along with everything below them; the top-level
    // members of the document start at depth 1, so nothing nested more than 64 levels is
    // rewritten.
    if(depth > kMaxDepth) return;
    if(cJSON_IsObject(node)) {
        // Only an object with a string "sid" takes a slot value. A sid that has no matching slot,
        // or whose slot has no object "p", finds no value and leaves the object as it is.
        const cJSON* sid = cJSON_GetObjectItemCaseSensitive(node, "sid");
        if(cJSON_IsString(sid)) {
            const cJSON* slot = cJSON_GetObjectItemCaseSensitive(slots, sid->valuestring);
            const cJSON* value = cJSON_GetObjectItemCaseSensitive(slot, "p");
            if(cJSON_IsObject(value)) {
                // Each member of the slot's "p" is copied into the property object one by one, so
                // keys the slot does not carry (for example "sid" itself) stay.
                for(const cJSON* member = value->child; member != nullptr; member = member->next) {
                    cJSON* copy = cJSON_Duplicate(member, true);
                    // A failed copy skips only that member; the others are still written.
                    if(copy == nullptr) continue;
                    // An existing key is replaced where it stands and a missing one is added, so
                    // the object never ends up with the same key twice.
                    if(cJSON_HasObjectItem(node, member->string)) {
                        cJSON_ReplaceItemInObjectCaseSensitive(node, member->string, copy);
                    } else {
                        cJSON_AddItemToObject(node, member->string, copy);
                    }
                }
            }
        }
    }
    // The children are walked after the writes, so values just copied in are visited too.
    for(cJSON* child = node->child; child != nullptr; child = child->next) {
        if(cJSON_IsObject(child) || cJSON_IsArray(child)) apply_slots(child, slots, depth + 1);
    }
}

} // namespace

extern "C" bool lottie_slots_resolve(const char* document, size_t length, const char* overrides, char** out) {
    *out = nullptr;
    // The length is passed because the document text is not required to end in a NUL.
    cJSON* root = cJSON_ParseWithLength(document, length);
    if(!cJSON_IsObject(root)) {
        cJSON_Delete(root);
        return false;
    }
    // This may be null or not an object; it is only used once it is known to be an object.
    cJSON* slots = cJSON_GetObjectItemCaseSensitive(root, "slots");
    if(overrides != nullptr) {
        cJSON* given = cJSON_Parse(overrides);
        // Overrides that are not a JSON object (an array, broken text) refuse the whole call, and
        // nothing is returned.
        if(!cJSON_IsObject(given)) {
            cJSON_Delete(given);
            cJSON_Delete(root);
            return false;
        }
        // A missing "slots", or one that is not an object, is swapped for an empty object so the
        // overrides have somewhere to go. Deleting a key that is absent does nothing.
        if(!cJSON_IsObject(slots)) {
            cJSON_DeleteItemFromObjectCaseSensitive(root, "slots");
            slots = cJSON_AddObjectToObject(root, "slots");
        }
        // Each override replaces that slot's whole entry rather than merging into it. Example:
        // {"fill":{"p":{"k":[0,0,1,1]}}} drops any other keys of the document's own "fill" slot.
        for(const cJSON* slot = given->child; slot != nullptr; slot = slot->next) {
            cJSON* copy = cJSON_Duplicate(slot, true);
            if(copy == nullptr) continue;
            if(cJSON_HasObjectItem(slots, slot->string)) {
                cJSON_ReplaceItemInObjectCaseSensitive(slots, slot->string, copy);
            } else {
                cJSON_AddItemToObject(slots, slot->string, copy);
            }
        }
        cJSON_Delete(given);
    }
    if(cJSON_IsObject(slots)) {
        // The "slots" subtree is skipped so slot definitions that carry a "sid" are not rewritten
        // by themselves.
        for(cJSON* child = root->child; child != nullptr; child = child->next) {
            if(child != slots && (cJSON_IsObject(child) || cJSON_IsArray(child))) apply_slots(child, slots, 1);
        }
    }
    *out = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    // When printing fails, *out stays null and the call reports false.
    return *out != nullptr;
}

extern "C" void lottie_slots_free(char* text) {
    // The text comes from cJSON's allocator, so it is released through cJSON_free and not through
    // free.
    cJSON_free(text);
}
