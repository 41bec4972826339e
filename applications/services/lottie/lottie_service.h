/* The Lottie service: renders vector animations on its own thread and hands every frame to a callback. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_LOTTIE "lottie"

typedef struct LottieService LottieService;
typedef struct LottieServiceTask LottieServiceTask;

typedef struct {
    uint32_t canvas_width;
    uint32_t canvas_height;
    size_t canvas_buf_size; /* width × height × 4 */
} LottieServiceTaskInfo;

/* Runs on the service thread with a rendered frame: ARGB8888, premultiplied, canvas_buf_size bytes. */
typedef void (*LottieServiceTaskCallback)(const uint8_t* buffer, void* context);

/* Every call is carried out on the service thread; the caller waits for it. */
LottieServiceTask* lottie_service_task_alloc(LottieService* service, LottieServiceTaskCallback callback, void* context);
/* After it returns the callback is not called any more. */
void lottie_service_task_free(LottieServiceTask* task);
/* Loads a Lottie JSON file from the card; false when it cannot be read or rendered. */
bool lottie_service_task_set_source(LottieServiceTask* task, const char* path);
/* Replaces the slot values given before with these ({"slot id": {"p": {...}}}); false for text that is
 * not a JSON object or without a source. */
bool lottie_service_task_override_slot(LottieServiceTask* task, const char* slot_str);
bool lottie_service_task_get_info(LottieServiceTask* task, LottieServiceTaskInfo* info);
/* Plays from the start: one frame at once, then one every 1000 ÷ fps ms. */
bool lottie_service_task_start(LottieServiceTask* task);

int32_t lottie_srv(void* context);

/* Largest Lottie file and picture the service takes. */
#define LOTTIE_SERVICE_MAX_FILE (2u * 1024u * 1024u)
#define LOTTIE_SERVICE_MAX_SIDE 1024u

#ifdef __cplusplus
}
#endif
