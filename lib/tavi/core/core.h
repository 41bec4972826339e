// The whole core runtime.
#pragma once

#include "base.h"
#include "check.h"
#include "kernel.h"
#include "memmgr.h"
#include "string.h"
#include "thread.h"
#include "thread_list.h"
#include "primitives.h"
#include "event_loop.h"
#include "log.h"
#include "record.h"
#include "pubsub.h"
#include "state.h"
#include "timer.h"
