// Records: a registry from name to service object; openers wait for creation.
#include "record.h"
#include "check.h"
#include "log.h"
#include "memmgr.h"

#include "tavi/port/tavi_kernel_port.h"

#include <cstring>
#include <map>
#include <string_view>

#define TAG "TaviRecord"

namespace {

// Set on the record's event group once tavi_record_create stores the data. Openers wait on this
// bit.
constexpr uint32_t kPublishedBit = 1u << 0;

// One entry per name. flags holds kPublishedBit, holders_count counts opens not yet closed, and
// name is the heap copy that is also the map key.
struct RecordData {
    KportEventGroup* flags;
    void* data;
    size_t holders_count;
    char* name;
};

// Orders keys by string contents, so a lookup with a caller's literal finds the entry keyed by the
// heap copy.
struct NameLess {
    bool operator()(const char* a, const char* b) const {
        return std::strcmp(a, b) < 0;
    }
};

using RecordMap = std::map<const char*, RecordData, NameLess, tavi::HeapAllocator<std::pair<const char* const, RecordData>>>;

struct Registry {
    KportMutex* mutex;
    RecordMap* records;
};

Registry g_registry = {};
// Milliseconds an opener waits before it logs the warning.
uint32_t g_open_warning_delay = 3000;

struct RegistryLock {
    RegistryLock() {
        tavi_check(g_registry.mutex);
        tavi_check(kport_mutex_take(g_registry.mutex, KPORT_WAIT_FOREVER));
    }
    ~RegistryLock() {
        tavi_check(kport_mutex_give(g_registry.mutex));
    }
};

// The caller must hold the registry lock. An open that comes before create makes the entry here,
// unpublished.
RecordData& get_or_create(const char* name) {
    auto it = g_registry.records->find(name);
    if(it != g_registry.records->end()) return it->second;
    // The name is copied so the key outlives the caller's string. Destroy frees this copy after
    // erasing the entry.
    char* key = tavi_strdup(name);
    RecordData data = {kport_event_group_create(), nullptr, 0, key};
    return g_registry.records->emplace(key, data).first->second;
}

} // namespace

extern "C" {

void tavi_record_init(void) {
    // A second call returns early. Every other call needs init first, since RegistryLock checks
    // that the mutex exists.
    if(g_registry.mutex) return;
    g_registry.mutex = kport_mutex_create(false);
    g_registry.records = tavi::make<RecordMap>();
}

void tavi_record_set_open_warning_delay(uint32_t milliseconds) {
    g_open_warning_delay = milliseconds;
}

bool tavi_record_exists(const char* name) {
    tavi_check(name);
    RegistryLock lock;
    auto it = g_registry.records->find(name);
    // A name that was only opened, never created, has an entry without kPublishedBit and reports
    // false.
    return it != g_registry.records->end() && (kport_event_group_get(it->second.flags) & kPublishedBit);
}

void tavi_record_create(const char* name, void* data) {
    tavi_check(name);
    RegistryLock lock;
    RecordData& record = get_or_create(name);
    // Creating a name that already holds non-null data stops at the check.
    tavi_check(record.data == nullptr);
    record.data = data;
    kport_event_group_set(record.flags, kPublishedBit);
}

bool tavi_record_destroy(const char* name) {
    tavi_check(name);
    RegistryLock lock;
    auto it = g_registry.records->find(name);
    tavi_check(it != g_registry.records->end());
    // A record with open holders is kept and false is returned. Destroying an unknown name stops
    // at the check above.
    if(it->second.holders_count != 0) return false;
    kport_event_group_delete(it->second.flags);
    char* key = it->second.name;
    // The entry is erased before its key is freed, so the map never holds a freed pointer.
    g_registry.records->erase(it);
    tavi_free(key);
    return true;
}

void* tavi_record_open(const char* name) {
    tavi_check(name);
    KportEventGroup* flags;
    {
        RegistryLock lock;
        RecordData& record = get_or_create(name);
        // Counting the holder before the wait stops destroy from removing the entry, so the find
        // after the wait always succeeds.
        record.holders_count++;
        flags = record.flags;
    }
    // The wait is without limit; on the host a slow creator is named in the
    // log so that a missing service is found at once.
    bool matched = false;
    // Clear is false, so the bit stays set and every later opener passes at once.
    kport_event_group_wait(flags, kPublishedBit, false, false, g_open_warning_delay, &matched);
    if(!matched) {
        TAVI_LOG_W(TAG, "Still waiting for record \"%s\"", name);
        kport_event_group_wait(flags, kPublishedBit, false, false, KPORT_WAIT_FOREVER, &matched);
    }
    // The lock is taken again because the wait ran unlocked.
    RegistryLock lock;
    return g_registry.records->find(name)->second.data;
}

void tavi_record_close(const char* name) {
    tavi_check(name);
    RegistryLock lock;
    auto it = g_registry.records->find(name);
    tavi_check(it != g_registry.records->end());
    tavi_check(it->second.holders_count > 0);
    it->second.holders_count--;
}

} // extern "C"
