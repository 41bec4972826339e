// A stream kept in memory on the firmware heap.
#pragma once

#include "stream.h"

#ifdef __cplusplus
extern "C" {
#endif

Stream* string_stream_alloc(void);
// The content, followed by a terminator (the content itself may hold zeros).
// Valid until the next change of the stream.
const char* string_stream_get_cstr(Stream* stream);

#ifdef __cplusplus
}
#endif
