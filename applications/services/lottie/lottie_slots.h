/* Slot values of Lottie documents, resolved into the document itself before it is loaded. */
#pragma once

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The renderer has no notion of slots, so they are applied by rewriting the document: every property
 * that names a slot ("sid") takes that slot's value ("p") from the document's "slots", after the
 * slots given in overrides (a JSON object {"slot id": {"p": {...}}, ...}, or NULL) have replaced
 * theirs. *out is a new document text (free it with lottie_slots_free). False when the document or the
 * overrides are not JSON objects.
 */
bool lottie_slots_resolve(const char* document, size_t length, const char* overrides, char** out);
void lottie_slots_free(char* text);

#ifdef __cplusplus
}
#endif
