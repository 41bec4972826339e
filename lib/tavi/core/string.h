// TaviString: a growing, always terminated byte string.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// Opaque to callers: only string.cpp sees the fields, so all access goes through these functions.
typedef struct TaviString TaviString;

// Equal to SIZE_MAX, which can never be a valid position.
#define TAVI_STRING_FAILURE ((size_t)-1)

// Returns an empty string with room for 15 bytes; release it with tavi_string_free.
TaviString* tavi_string_alloc(void);
TaviString* tavi_string_alloc_set(const TaviString* source);
TaviString* tavi_string_alloc_set_str(const char* source);
// The format attribute lets the compiler check the arguments against the format string, here
// parameters 1 and 2.
TaviString* tavi_string_alloc_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
TaviString* tavi_string_alloc_vprintf(const char* format, va_list args);
// Takes over source's buffer; source must not be used afterwards.
TaviString* tavi_string_alloc_move(TaviString* source);
void tavi_string_free(TaviString* string);

void tavi_string_reset(TaviString* string);
void tavi_string_reserve(TaviString* string, size_t size);
void tavi_string_move(TaviString* string, TaviString* source); // source is freed
void tavi_string_swap(TaviString* a, TaviString* b);
void tavi_string_set(TaviString* string, const TaviString* source);
void tavi_string_set_str(TaviString* string, const char* source);
// Copies at most length bytes, stopping early at a zero byte.
void tavi_string_set_strn(TaviString* string, const char* source, size_t length);
// Copies length bytes from start, clamped to the end of source.
void tavi_string_set_n(TaviString* string, const TaviString* source, size_t start, size_t length);
void tavi_string_set_char(TaviString* string, size_t index, char c);
// Replaces the content and returns the byte count written, or vsnprintf's negative error.
int tavi_string_printf(TaviString* string, const char* format, ...) __attribute__((format(printf, 2, 3)));
int tavi_string_vprintf(TaviString* string, const char* format, va_list args);
void tavi_string_cat(TaviString* string, const TaviString* other);
void tavi_string_cat_str(TaviString* string, const char* other);
int tavi_string_cat_printf(TaviString* string, const char* format, ...) __attribute__((format(printf, 2, 3)));
int tavi_string_cat_vprintf(TaviString* string, const char* format, va_list args);
void tavi_string_push_back(TaviString* string, char c);

// The result is terminated, and any call that grows the string invalidates it.
const char* tavi_string_get_cstr(const TaviString* string);
char tavi_string_get_char(const TaviString* string, size_t index);
size_t tavi_string_size(const TaviString* string);
bool tavi_string_empty(const TaviString* string);

int tavi_string_cmp(const TaviString* a, const TaviString* b);
int tavi_string_cmp_str(const TaviString* a, const char* b);
int tavi_string_cmpi_str(const TaviString* a, const char* b);
bool tavi_string_equal(const TaviString* a, const TaviString* b);
bool tavi_string_equal_str(const TaviString* a, const char* b);
bool tavi_string_start_with(const TaviString* string, const TaviString* prefix);
bool tavi_string_start_with_str(const TaviString* string, const char* prefix);
bool tavi_string_end_with(const TaviString* string, const TaviString* suffix);
bool tavi_string_end_with_str(const TaviString* string, const char* suffix);

// Searches return the position, or -1 (TAVI_STRING_FAILURE) when not found.
size_t tavi_string_search_char(const TaviString* string, char c, size_t start);
// Searches backward from the end down to start.
size_t tavi_string_search_rchar(const TaviString* string, char c, size_t start);
size_t tavi_string_search_str(const TaviString* string, const char* needle, size_t start);

void tavi_string_left(TaviString* string, size_t index); // keeps [0, index)
void tavi_string_right(TaviString* string, size_t index); // keeps [index, end)
// Keeps length bytes from index.
void tavi_string_mid(TaviString* string, size_t index, size_t length);
// Removes any of chars from both ends.
void tavi_string_trim(TaviString* string, const char* chars);
// Replaces up to length bytes at position with the whole of replacement.
void tavi_string_replace_at(TaviString* string, size_t position, size_t length, const char* replacement);
// Replaces only the first match at or after start and returns its position.
size_t tavi_string_replace_str(TaviString* string, const char* needle, const char* replacement, size_t start);
void tavi_string_replace_all_str(TaviString* string, const char* needle, const char* replacement);
size_t tavi_string_hash(const TaviString* string);
// Counts code points, not bytes.
size_t tavi_string_utf8_length(const TaviString* string);

#ifdef __cplusplus
}
#endif
