// The Lottie service: a request queue served on its own thread, a renderer per task and a loop timer
// that advances and renders the frames.
#include "lottie_service.h"

#include "lottie_slots.h"
#include "storage.h"
#include "tavi/core/core.h"

#include <rlottie.h>
#include <rlottie_capi.h>

#include <cmath>
#include <cstring>

#define TAG "LottieSrv"

namespace {

// One operation per public call; each runs in handle on the service thread.
enum class Op : uint8_t { Alloc, Free, SetSource, OverrideSlot, GetInfo, Start };

// Lives on the caller's stack; only its pointer passes through the queue, and the caller blocks
// until done is unlocked, so the object outlives its use.
struct Request {
    Op op;
    LottieServiceTask* task;
    // Path or slot string, borrowed from the caller for the length of the call.
    const char* text;
    LottieServiceTaskInfo* info;
    bool result;
    TaviEventFlag* done;
};

} // namespace

struct LottieService {
    TaviEventLoop* event_loop;
    // Capacity 1: a second caller waits in put until the service has taken the first pointer.
    TaviMessageQueue* queue; // one Request* at a time
    Storage* storage;
};

struct LottieServiceTask {
    LottieService* service;
    LottieServiceTaskCallback callback;
    void* context;
    TaviEventLoopTimer* timer;
    Lottie_Animation* animation;
    char* document; // the file as read, kept to apply slot overrides to
    size_t document_length;
    // width × height 32-bit pixels, rendered by update and handed to the callback; it is reused
    // for every frame.
    uint8_t* buffer;
    size_t width;
    size_t height;
    size_t total_frames;
    // Index of the last frame, e.g. 60 frames give 59.0.
    double max_frame;
    double fps;
    // Fractional position, advanced by elapsed time × fps.
    double current_frame;
    // Unsigned subtraction in update gives the right elapsed time across tick wraparound.
    uint32_t last_tick;
};

namespace {

void unload(LottieServiceTask* task) {
    // The timer is stopped first, so no tick renders into the buffers freed below. Each pointer is
    // cleared after freeing, so a second unload frees nothing twice.
    tavi_event_loop_timer_stop(task->timer);
    if(task->animation != nullptr) lottie_animation_destroy(task->animation);
    task->animation = nullptr;
    tavi_free(task->document);
    task->document = nullptr;
    tavi_free(task->buffer);
    task->buffer = nullptr;
}

bool read_file(Storage* storage, const char* path, char** text, size_t* length) {
    File* file = storage_file_alloc(storage);
    bool ok = storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING);
    const uint64_t size = ok ? storage_file_size(file) : 0;
    // Empty files and files over LOTTIE_SERVICE_MAX_FILE are rejected. One extra byte holds the
    // NUL, so the text is a C string.
    ok = ok && size > 0 && size <= LOTTIE_SERVICE_MAX_FILE;
    if(ok) {
        *text = static_cast<char*>(tavi_malloc(size + 1));
        ok = storage_file_read(file, *text, size) == size;
        (*text)[size] = '\0';
        *length = size;
        // On a short read the text is freed and *text is cleared, so the caller owns nothing.
        if(!ok) {
            tavi_free(*text);
            *text = nullptr;
        }
    }
    storage_file_free(file);
    return ok;
}

// Builds the renderer from the document with the given slot overrides applied (the renderer has no
// slots of its own: they are resolved into the JSON text here, before loading).
Lottie_Animation* build(const LottieServiceTask* task, const char* overrides) {
    char* resolved = nullptr;
    if(!lottie_slots_resolve(task->document, task->document_length, overrides, &resolved)) return nullptr;
    Lottie_Animation* animation = lottie_animation_from_data(resolved, "", "");
    lottie_slots_free(resolved);
    return animation;
}

bool set_source(LottieServiceTask* task, const char* path) {
    // Unloading first means that any failure below leaves the task with no animation, so GetInfo
    // and Start return false.
    unload(task);
    if(!read_file(task->service->storage, path, &task->document, &task->document_length)) {
        TAVI_LOG_W(TAG, "Cannot read %s", path);
        return false;
    }
    task->animation = build(task, nullptr);
    if(task->animation == nullptr) {
        TAVI_LOG_W(TAG, "Cannot load %s", path);
        unload(task);
        return false;
    }
    size_t w = 0, h = 0;
    lottie_animation_get_size(task->animation, &w, &h);
    if(w == 0 || h == 0 || w > LOTTIE_SERVICE_MAX_SIDE || h > LOTTIE_SERVICE_MAX_SIDE) {
        TAVI_LOG_W(TAG, "%s: unusable size %zux%zu", path, w, h);
        unload(task);
        return false;
    }
    task->width = w;
    task->height = h;
    task->total_frames = lottie_animation_get_totalframe(task->animation);
    const double duration = lottie_animation_get_duration(task->animation);
    // Example: 60 frames over 2.0 s give max_frame 59 and fps 30.
    task->max_frame = task->total_frames > 0 ? static_cast<double>(task->total_frames - 1) : 0.0;
    // A document with no frames or no duration has no frame rate: it shows its first frame only.
    task->fps = (task->total_frames > 0 && duration > 0.0 && std::isfinite(duration))
                    ? static_cast<double>(task->total_frames) / duration
                    : 0.0;
    // Example: a 100×50 picture gives 20000 bytes.
    task->buffer = static_cast<uint8_t*>(tavi_malloc(w * h * 4));
    std::memset(task->buffer, 0, w * h * 4);
    task->current_frame = 0.0;
    return true;
}

bool override_slot(LottieServiceTask* task, const char* slot_str) {
    // Needs a loaded document. The old renderer is replaced only once the new one is built, so a
    // failed override keeps the current picture.
    if(task->animation == nullptr || slot_str == nullptr) return false;
    // Each override starts again from the document's own slot values.
    Lottie_Animation* animation = build(task, slot_str);
    if(animation == nullptr) return false;
    lottie_animation_destroy(task->animation);
    task->animation = animation;
    return true;
}

void update(LottieServiceTask* task) {
    const uint32_t now = tavi_get_tick();
    const uint32_t elapsed = now - task->last_tick;
    task->last_tick = now;
    // Example: at fps 30, 100 ms elapsed adds 3 frames.
    task->current_frame += (elapsed / 1000.0) * task->fps;
    // Wraps past the last frame, e.g. 61.5 with max_frame 59 becomes 2.5. A one-frame document
    // (max_frame 0) is not wrapped; the clamp below holds it.
    if(task->max_frame > 0.0 && task->current_frame > task->max_frame) {
        task->current_frame = std::fmod(task->current_frame, task->max_frame);
    }
    // Rounds to the nearest frame, e.g. 58.6 → 59; the clamp keeps the index below total_frames.
    size_t frame = static_cast<size_t>(std::lround(task->current_frame));
    if(task->total_frames > 0 && frame >= task->total_frames) frame = task->total_frames - 1;
    // Row stride is width × 4 bytes.
    lottie_animation_render(task->animation, frame, reinterpret_cast<uint32_t*>(task->buffer), task->width,
                            task->height, task->width * 4);
    // Runs synchronously on the service thread; the buffer is overwritten on the next frame, so
    // the callback must copy it.
    if(task->callback != nullptr) task->callback(task->buffer, task->context);
}

void timer_callback(void* context) {
    auto* task = static_cast<LottieServiceTask*>(context);
    if(task->animation != nullptr) update(task);
}

bool start(LottieServiceTask* task) {
    if(task->animation == nullptr) return false;
    task->last_tick = tavi_get_tick();
    task->current_frame = 0.0;
    tavi_event_loop_timer_stop(task->timer);
    // The timer runs only when there is more than one frame and a positive rate. Period example:
    // fps 30 → 33.3 → 33 ms; rates above 1000 fps get the 1 ms minimum.
    if(std::ceil(task->max_frame) > 0.0 && task->fps > 0.0) {
        const double period = 1000.0 / task->fps;
        tavi_event_loop_timer_start(task->timer, period >= 1.0 ? static_cast<uint32_t>(period) : 1u);
    }
    // Renders frame 0 at once, so the callback gets a picture before the first tick.
    update(task);
    return true;
}

void handle(LottieService* service, Request* request) {
    LottieServiceTask* task = request->task;
    switch(request->op) {
    case Op::Alloc:
        // The periodic timer is created on the service thread with the task as its context.
        task->timer = tavi_event_loop_timer_alloc(service->event_loop, timer_callback, TaviEventLoopTimerTypePeriodic, task);
        request->result = true;
        break;
    case Op::Free:
        // unload stops the timer before it is freed.
        unload(task);
        tavi_event_loop_timer_free(task->timer);
        request->result = true;
        break;
    case Op::SetSource: request->result = set_source(task, request->text); break;
    case Op::OverrideSlot: request->result = override_slot(task, request->text); break;
    case Op::GetInfo:
        request->result = task->animation != nullptr;
        if(request->result) {
            *request->info = {static_cast<uint32_t>(task->width), static_cast<uint32_t>(task->height),
                              task->width * task->height * 4};
        }
        break;
    case Op::Start: request->result = start(task); break;
    }
}

void queue_callback(void* object, void* context) {
    auto* service = static_cast<LottieService*>(context);
    Request* request = nullptr;
    // Drains every queued request without waiting. After done is unlocked the caller may return
    // and its stack Request vanishes, so nothing touches it afterwards.
    while(tavi_message_queue_get(static_cast<TaviMessageQueue*>(object), &request, 0) == TaviStatusOk) {
        handle(service, request);
        api_lock_unlock(request->done);
    }
}

// Blocks until the service thread has handled the request. A call from the service thread itself
// would wait forever, since only that thread runs handle.
bool call(LottieServiceTask* task, Op op, const char* text = nullptr, LottieServiceTaskInfo* info = nullptr) {
    Request request = {op, task, text, info, false, api_lock_alloc_locked()};
    Request* pointer = &request;
    tavi_check(tavi_message_queue_put(task->service->queue, &pointer, TaviWaitForever) == TaviStatusOk);
    // Returns once the service has unlocked done; request.result is then final.
    api_lock_wait_unlock_and_free(request.done);
    return request.result;
}

} // namespace

extern "C" LottieServiceTask* lottie_service_task_alloc(
    LottieService* service, LottieServiceTaskCallback callback, void* context) {
    tavi_check(service != nullptr);
    auto* task = tavi::make<LottieServiceTask>();
    task->service = service;
    task->callback = callback;
    task->context = context;
    // The fields above are set before this call, so the service thread sees them when it creates
    // the timer.
    call(task, Op::Alloc);
    return task;
}

extern "C" void lottie_service_task_free(LottieServiceTask* task) {
    if(task == nullptr) return;
    // A null task is a no-op. Op::Free stops and frees the timer on the service thread before the
    // memory is destroyed here, so no tick reaches a freed task.
    call(task, Op::Free);
    tavi::destroy(task);
}

extern "C" bool lottie_service_task_set_source(LottieServiceTask* task, const char* path) {
    tavi_check(task != nullptr && path != nullptr);
    return call(task, Op::SetSource, path);
}

extern "C" bool lottie_service_task_override_slot(LottieServiceTask* task, const char* slot_str) {
    tavi_check(task != nullptr);
    // A null slot_str is passed on; override_slot then returns false.
    return call(task, Op::OverrideSlot, slot_str);
}

extern "C" bool lottie_service_task_get_info(LottieServiceTask* task, LottieServiceTaskInfo* info) {
    tavi_check(task != nullptr && info != nullptr);
    return call(task, Op::GetInfo, nullptr, info);
}

extern "C" bool lottie_service_task_start(LottieServiceTask* task) {
    tavi_check(task != nullptr);
    return call(task, Op::Start);
}

extern "C" int32_t lottie_srv(void* context) {
    (void)context;
    // Documents are rebuilt whenever slots change; the renderer must not hand back a cached model.
    rlottie::configureModelCacheSize(0);
    auto* service = tavi::make<LottieService>();
    service->event_loop = tavi_event_loop_alloc();
    service->queue = tavi_message_queue_alloc(1, sizeof(Request*));
    service->storage = static_cast<Storage*>(tavi_record_open(RECORD_STORAGE));
    // The queue is subscribed before the record is published, so any caller that opens
    // RECORD_LOTTIE finds a service ready to take requests.
    tavi_event_loop_subscribe_message_queue(service->event_loop, service->queue, TaviEventLoopEventIn, queue_callback, service);
    tavi_record_create(RECORD_LOTTIE, service);
    // Blocks running the loop; the return below is reached only if the loop stops.
    tavi_event_loop_run(service->event_loop);
    return 0;
}
