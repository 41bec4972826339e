// The input service's parts, for its own start and its tests.
#pragma once

#include "input.h"
#include "tavi/core/pubsub.h"

// Creates the service on the calling thread, whose loop input_run then runs.
Input* input_alloc(void);
TaviPubSub* input_get_event_pubsub(Input* input);
// The intercom receive callback: one report of the co-processor.
void input_on_report(const uint8_t* data, size_t size, void* context);
void input_run(Input* input);
