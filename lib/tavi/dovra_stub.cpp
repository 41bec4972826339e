// Placeholders for parts of the system not built yet.
#include "dovra_stub.h"

#include "tavi/core/core.h"

namespace {
// Opaque stand-in for a service object nobody may call yet.
struct StubRecord {
    const char* name;
};

void create_records(const char* const* records) {
    for(const char* const* name = records; *name; name++) {
        auto* record = static_cast<StubRecord*>(tavi_malloc(sizeof(StubRecord)));
        record->name = *name;
        tavi_record_create(*name, record);
    }
}
} // namespace

extern "C" {

int32_t dovra_stub_service(const char* const* records, void* context) {
    (void)context;
    create_records(records);
    TaviEventLoop* loop = tavi_event_loop_alloc();
    for(;;) tavi_event_loop_run(loop);
}

void dovra_stub_hook(const char* const* records) {
    create_records(records);
}

int32_t dovra_stub_application(void* context) {
    (void)context;
    return 0;
}

void dovra_stub_command(void* pipe, TaviString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    tavi_printf("Not available in this build\r\n");
}

} // extern "C"
