/* The animation player: a view module that plays an ".anim" file from the card, section by section. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "anim_file.h"
#include "gui/widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AnimPlayer AnimPlayer;

/* Called on the GUI thread after every display step with that step's result. */
typedef void (*AnimPlayerFrameCallback)(AnimPlayer* player, const AnimFileFrameInfo* info, void* context);

/* Class "widget-anim-play", sized by its picture. All calls under the toolkit lock. */
extern const GfxObjClass anim_player_class;

AnimPlayer* anim_player_alloc(GfxObj* parent);
void anim_player_free(AnimPlayer* player);
Widget* anim_player_get_base(AnimPlayer* player);

/*
 * Loads a file and plays its "default" section in a loop. The path already loaded is not loaded again
 * (the answer says whether a file is loaded). A file that cannot be opened shows the load-error picture
 * and answers false. NULL only unloads.
 */
bool anim_player_set_source(AnimPlayer* player, const char* path);
/* False without a file or without a section of that name. */
bool anim_player_set_section(AnimPlayer* player, uint32_t flags, const char* name);
/* Start runs the next step at once; both are false without a file. */
bool anim_player_start(AnimPlayer* player);
bool anim_player_pause(AnimPlayer* player);
/* A null callback needs a null context. */
void anim_player_set_frame_callback(AnimPlayer* player, AnimPlayerFrameCallback callback, void* context);

#ifdef __cplusplus
}
#endif
