/* The Lottie animation view module: shows the frames the Lottie service renders. */
#pragma once

#include <stdbool.h>

#include "gui/widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LottieAnimation LottieAnimation;

/* Class "widget-lottie-animation", sized by its picture. Calls under the toolkit lock, except that
 * set_source and override_slot wait for the Lottie service, which never waits for the toolkit lock for
 * more than 16 ms. */
extern const GfxObjClass lottie_animation_class;

LottieAnimation* lottie_animation_alloc(GfxObj* parent);
void lottie_animation_free(LottieAnimation* animation);
Widget* lottie_animation_get_base(LottieAnimation* animation);
/* Loads the file, sizes the picture and starts playing. */
bool lottie_animation_set_source(LottieAnimation* animation, const char* path);
bool lottie_animation_override_slot(LottieAnimation* animation, const char* slot_str);

#ifdef __cplusplus
}
#endif
