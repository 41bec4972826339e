// TaviString: a growing byte string on the firmware heap, always terminated.
#include "string.h"
#include "check.h"
#include "memmgr.h"

#include <cctype>
#include <cstdio>
#include <cstring>

// Owned by the caller of a tavi_string_alloc function and released with tavi_string_free, which
// frees both the text buffer and this header.
struct TaviString {
    // Heap buffer of capacity + 1 bytes; data[size] is kept '\0', so it can be handed out as a C
    // string at any time.
    char* data;
    size_t size;
    size_t capacity; // bytes available for content, the terminator not counted
};

namespace {

// Grows the buffer so that at least size content bytes fit, and never shrinks it. Starting from
// 15, capacity goes 31, 63, ... (doubling plus one), so capacity + 1 stays a power of two. For
// example, asking for 40 from 15 goes 15 → 31 → 63 and reallocates 64 bytes.
void ensure(TaviString* string, size_t size) {
    if(size <= string->capacity) return;
    size_t capacity = string->capacity ? string->capacity : 15;
    while(capacity < size) capacity = capacity * 2 + 1;
    // Any pointer into the old block is stale after this line. That is why assign and append treat
    // text that lies in the string's own buffer separately.
    string->data = static_cast<char*>(tavi_realloc(string->data, capacity + 1));
    string->capacity = capacity;
}

void assign(TaviString* string, const char* text, size_t length) {
    // The range covers the whole buffer, terminator included. For such text no ensure is done,
    // because a reallocation could move the block out from under text. memmove handles the
    // overlap, as in tavi_string_set_n with a string as its own source.
    if(text >= string->data && text < string->data + string->capacity + 1) {
        // Assigning part of itself.
        std::memmove(string->data, text, length);
    } else {
        ensure(string, length);
        std::memcpy(string->data, text, length);
    }
    string->size = length;
    string->data[length] = '\0';
}

void append(TaviString* string, const char* text, size_t length) {
    size_t offset = (size_t)-1;
    // text may point into the own content, for example when a string is appended to itself. Such a
    // pointer is kept as an offset, because ensure may move the buffer, and it is turned back into
    // a pointer after growing.
    if(text >= string->data && text <= string->data + string->size) offset = (size_t)(text - string->data);
    ensure(string, string->size + length);
    const char* source = offset == (size_t)-1 ? text : string->data + offset;
    std::memmove(string->data + string->size, source, length);
    string->size += length;
    string->data[string->size] = '\0';
}

} // namespace

extern "C" {

// The heap hands out zeroed blocks, as the heap tests check. So the header starts with data null
// and size and capacity zero, and ensure then gives it a 16-byte buffer.
TaviString* tavi_string_alloc(void) {
    auto* string = static_cast<TaviString*>(tavi_malloc(sizeof(TaviString)));
    ensure(string, 15);
    string->data[0] = '\0';
    return string;
}

TaviString* tavi_string_alloc_set(const TaviString* source) {
    TaviString* string = tavi_string_alloc();
    tavi_string_set(string, source);
    return string;
}

TaviString* tavi_string_alloc_set_str(const char* source) {
    TaviString* string = tavi_string_alloc();
    tavi_string_set_str(string, source);
    return string;
}

TaviString* tavi_string_alloc_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    TaviString* string = tavi_string_alloc_vprintf(format, args);
    va_end(args);
    return string;
}

TaviString* tavi_string_alloc_vprintf(const char* format, va_list args) {
    TaviString* string = tavi_string_alloc();
    tavi_string_vprintf(string, format, args);
    return string;
}

// The 16-byte buffer just allocated is freed again by tavi_string_move, which takes over source's
// buffer and frees source's header.
TaviString* tavi_string_alloc_move(TaviString* source) {
    TaviString* string = tavi_string_alloc();
    tavi_string_move(string, source);
    return string;
}

void tavi_string_free(TaviString* string) {
    tavi_check(string);
    tavi_free(string->data);
    tavi_free(string);
}

// Capacity is kept, so later writes up to it need no reallocation.
void tavi_string_reset(TaviString* string) {
    string->size = 0;
    string->data[0] = '\0';
}

void tavi_string_reserve(TaviString* string, size_t size) {
    ensure(string, size);
}

// string's old buffer is freed and it takes over source's data, size and capacity by a plain
// struct copy. Only source's header is freed, since its buffer now belongs to string.
void tavi_string_move(TaviString* string, TaviString* source) {
    tavi_check(string != source);
    tavi_free(string->data);
    *string = *source;
    tavi_free(source);
}

// Exchanges the whole headers, so the buffers change owners without copying or allocating.
void tavi_string_swap(TaviString* a, TaviString* b) {
    TaviString temp = *a;
    *a = *b;
    *b = temp;
}

void tavi_string_set(TaviString* string, const TaviString* source) {
    if(string == source) return;
    assign(string, source->data, source->size);
}

void tavi_string_set_str(TaviString* string, const char* source) {
    tavi_check(source);
    assign(string, source, std::strlen(source));
}

void tavi_string_set_strn(TaviString* string, const char* source, size_t length) {
    tavi_check(source);
    // Copies up to the first zero byte or length bytes, whichever comes first: "display" with 3
    // gives "dis".
    assign(string, source, strnlen(source, length));
}

void tavi_string_set_n(TaviString* string, const TaviString* source, size_t start, size_t length) {
    tavi_check(start <= source->size);
    // Length is clamped to what remains after start: size 10, start 7 and length 100 copy 3 bytes.
    // A start equal to size gives an empty result.
    if(length > source->size - start) length = source->size - start;
    assign(string, source->data + start, length);
}

void tavi_string_set_char(TaviString* string, size_t index, char c) {
    tavi_check(index < string->size);
    string->data[index] = c;
}

int tavi_string_printf(TaviString* string, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = tavi_string_vprintf(string, format, args);
    va_end(args);
    return result;
}

int tavi_string_vprintf(TaviString* string, const char* format, va_list args) {
    tavi_string_reset(string);
    return tavi_string_cat_vprintf(string, format, args);
}

void tavi_string_cat(TaviString* string, const TaviString* other) {
    append(string, other->data, other->size);
}

void tavi_string_cat_str(TaviString* string, const char* other) {
    tavi_check(other);
    append(string, other, std::strlen(other));
}

int tavi_string_cat_printf(TaviString* string, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = tavi_string_cat_vprintf(string, format, args);
    va_end(args);
    return result;
}

int tavi_string_cat_vprintf(TaviString* string, const char* format, va_list args) {
    // The copy is needed because the sizing pass consumes the argument list, and the writing pass
    // needs it again.
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // Zero means there is nothing to add. A negative value is vsnprintf's error, passed on with
    // the string left unchanged.
    if(length <= 0) return length;
    ensure(string, string->size + (size_t)length);
    // The buffer size given includes the terminator, which vsnprintf writes at data[size +
    // length].
    std::vsnprintf(string->data + string->size, (size_t)length + 1, format, args);
    string->size += (size_t)length;
    return length;
}

void tavi_string_push_back(TaviString* string, char c) {
    ensure(string, string->size + 1);
    string->data[string->size++] = c;
    string->data[string->size] = '\0';
}

// The pointer stays valid only until the next call that can grow the buffer.
const char* tavi_string_get_cstr(const TaviString* string) {
    return string->data;
}

char tavi_string_get_char(const TaviString* string, size_t index) {
    tavi_check(index < string->size);
    return string->data[index];
}

size_t tavi_string_size(const TaviString* string) {
    return string->size;
}

bool tavi_string_empty(const TaviString* string) {
    return string->size == 0;
}

// strcmp stops at the first zero byte, unlike tavi_string_equal, which compares the size and every
// byte.
int tavi_string_cmp(const TaviString* a, const TaviString* b) {
    return std::strcmp(a->data, b->data);
}

int tavi_string_cmp_str(const TaviString* a, const char* b) {
    return std::strcmp(a->data, b);
}

int tavi_string_cmpi_str(const TaviString* a, const char* b) {
    return strcasecmp(a->data, b);
}

bool tavi_string_equal(const TaviString* a, const TaviString* b) {
    return a->size == b->size && std::memcmp(a->data, b->data, a->size) == 0;
}

bool tavi_string_equal_str(const TaviString* a, const char* b) {
    return std::strcmp(a->data, b) == 0;
}

bool tavi_string_start_with(const TaviString* string, const TaviString* prefix) {
    return string->size >= prefix->size && std::memcmp(string->data, prefix->data, prefix->size) == 0;
}

bool tavi_string_start_with_str(const TaviString* string, const char* prefix) {
    size_t length = std::strlen(prefix);
    return string->size >= length && std::memcmp(string->data, prefix, length) == 0;
}

bool tavi_string_end_with(const TaviString* string, const TaviString* suffix) {
    return string->size >= suffix->size &&
           std::memcmp(string->data + string->size - suffix->size, suffix->data, suffix->size) == 0;
}

bool tavi_string_end_with_str(const TaviString* string, const char* suffix) {
    size_t length = std::strlen(suffix);
    // The size check comes first, so size - length cannot underflow.
    return string->size >= length && std::memcmp(string->data + string->size - length, suffix, length) == 0;
}

size_t tavi_string_search_char(const TaviString* string, char c, size_t start) {
    for(size_t i = start; i < string->size; i++) {
        if(string->data[i] == c) return i;
    }
    return TAVI_STRING_FAILURE;
}

size_t tavi_string_search_rchar(const TaviString* string, char c, size_t start) {
    if(string->size == 0) return TAVI_STRING_FAILURE;
    // Scans backward from the last byte down to start inclusive: with size 5 and start 2, the
    // indices tested are 4, 3 and 2. The post-decrement in the condition keeps i from wrapping
    // below zero.
    for(size_t i = string->size; i-- > start;) {
        if(string->data[i] == c) return i;
    }
    return TAVI_STRING_FAILURE;
}

size_t tavi_string_search_str(const TaviString* string, const char* needle, size_t start) {
    // A start equal to size searches only the terminator, where only an empty needle can match.
    if(start > string->size) return TAVI_STRING_FAILURE;
    const char* found = std::strstr(string->data + start, needle);
    return found ? (size_t)(found - string->data) : TAVI_STRING_FAILURE;
}

void tavi_string_left(TaviString* string, size_t index) {
    if(index < string->size) {
        string->size = index;
        string->data[index] = '\0';
    }
}

void tavi_string_right(TaviString* string, size_t index) {
    if(index >= string->size) {
        tavi_string_reset(string);
        return;
    }
    std::memmove(string->data, string->data + index, string->size - index + 1);
    string->size -= index;
}

void tavi_string_mid(TaviString* string, size_t index, size_t length) {
    // Length counts from the new start: "abcdef" with index 2 and length 3 becomes "cdef", then
    // "cde".
    tavi_string_right(string, index);
    tavi_string_left(string, length);
}

void tavi_string_trim(TaviString* string, const char* chars) {
    size_t end = string->size;
    while(end > 0 && std::strchr(chars, string->data[end - 1])) end--;
    tavi_string_left(string, end);
    size_t start = 0;
    while(start < string->size && std::strchr(chars, string->data[start])) start++;
    tavi_string_right(string, start);
}

void tavi_string_replace_at(TaviString* string, size_t position, size_t length, const char* replacement) {
    tavi_check(position <= string->size);
    if(length > string->size - position) length = string->size - position;
    size_t replacement_length = std::strlen(replacement);
    size_t new_size = string->size - length + replacement_length;
    ensure(string, new_size);
    // Shifts the tail together with its terminator to just after where the replacement will end.
    // memmove is used because the two ranges overlap.
    std::memmove(string->data + position + replacement_length, string->data + position + length,
        string->size - position - length + 1);
    std::memcpy(string->data + position, replacement, replacement_length);
    string->size = new_size;
}

size_t tavi_string_replace_str(TaviString* string, const char* needle, const char* replacement, size_t start) {
    size_t position = tavi_string_search_str(string, needle, start);
    if(position != TAVI_STRING_FAILURE) tavi_string_replace_at(string, position, std::strlen(needle), replacement);
    return position;
}

void tavi_string_replace_all_str(TaviString* string, const char* needle, const char* replacement) {
    size_t needle_length = std::strlen(needle);
    // An empty needle would match at every position without ever advancing.
    if(needle_length == 0) return;
    size_t replacement_length = std::strlen(replacement);
    size_t position = 0;
    while((position = tavi_string_search_str(string, needle, position)) != TAVI_STRING_FAILURE) {
        tavi_string_replace_at(string, position, needle_length, replacement);
        // Skipping past the inserted text keeps a replacement that contains the needle from
        // matching again. Replacing "a" with "aa" in "a" yields "aa" and stops.
        position += replacement_length;
    }
}

size_t tavi_string_hash(const TaviString* string) {
    // FNV-1a
    size_t hash = (size_t)14695981039346656037ull;
    for(size_t i = 0; i < string->size; i++) {
        hash ^= (unsigned char)string->data[i];
        hash *= (size_t)1099511628211ull;
    }
    return hash;
}

size_t tavi_string_utf8_length(const TaviString* string) {
    size_t count = 0;
    for(size_t i = 0; i < string->size; i++) {
        // Bytes of the form 10xxxxxx continue a UTF-8 sequence and are not counted, so each code
        // point counts once: "é", bytes C3 A9, gives 1.
        if(((unsigned char)string->data[i] & 0xC0) != 0x80) count++;
    }
    return count;
}

} // extern "C"
