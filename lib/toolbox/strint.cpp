// Strict integer parsing.
#include "strint.h"

#include <tavi/core/check.h>

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Letters give 10 to 35 in either case. 99 is larger than any base, so the digit loop in parse
// stops at the first character that is not a digit of the base.
int digit_value(char c) {
    if(c >= '0' && c <= '9') return c - '0';
    if(c >= 'a' && c <= 'z') return c - 'a' + 10;
    if(c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// Parses the magnitude into a uint64_t, failing once it passes `limit`
// (the largest magnitude the caller's type allows for the sign read).
StrintParseError parse(const char* text, char** end, uint8_t base, bool allow_minus, uint64_t positive_limit,
    uint64_t negative_limit, bool* negative, uint64_t* magnitude) {
    tavi_check(text);
    tavi_check(base == 0 || (base >= 2 && base <= 36));
    const char* p = text;
    while(is_blank(*p)) p++;

    *negative = false;
    // Only one sign is taken. "--1" and "+-1" fail, and "-" followed by a blank finds no digit.
    // For unsigned targets even "-0" fails here, before any digits are read.
    if(*p == '-' || *p == '+') {
        *negative = *p == '-';
        p++;
        if(*p == '-' || *p == '+') return StrintParseSignError;
        if(*negative && !allow_minus) return StrintParseSignError;
    }

    // A lone "0" read as an octal prefix is the number 0.
    bool zero_prefix = false;
    // With an explicit base of 16, "0b1" is not a binary prefix: 'b' is the hex digit 11, so it
    // parses as 0xb1, which is 177.
    if(base == 0 || base == 16 || base == 2) {
        if(p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && (base == 0 || base == 16)) {
            base = 16;
            p += 2;
        } else if(p[0] == '0' && (p[1] == 'b' || p[1] == 'B') && (base == 0 || base == 2)) {
            base = 2;
            p += 2;
        } else if(base == 0 && p[0] == '0') {
            base = 8;
            p += 1;
            zero_prefix = true;
        } else if(base == 0) {
            base = 10;
        }
    }

    const uint64_t limit = *negative ? negative_limit : positive_limit;
    uint64_t value = 0;
    bool any = false;
    for(int d; (d = digit_value(*p)) < base; p++) {
        // Checks before multiplying so value can never wrap. For int32, base 10, value 214748364:
        // digit 8 gives (2147483647 - 8) / 10 = 214748363, which overflows, while digit 7 gives
        // 214748364 and reaches exactly INT32_MAX. d is below 36, so limit - d never wraps.
        if(value > (limit - (uint64_t)d) / base) {
            return StrintParseOverflowError;
        }
        value = value * base + (uint64_t)d;
        any = true;
    }
    // Returns before end is set, so on any error neither *end nor the output is written.
    if(!any && !zero_prefix) return StrintParseAbsentError;
    if(end) *end = const_cast<char*>(p);
    *magnitude = value;
    return StrintParseNoError;
}

} // namespace

extern "C" {

StrintParseError strint_to_int32(const char* text, char** end, int32_t* out, uint8_t base) {
    bool negative;
    uint64_t magnitude;
    // The negative limit is one larger, so "-2147483648" parses. Negating through uint32_t avoids
    // signed overflow on that magnitude and yields INT32_MIN.
    StrintParseError error = parse(text, end, base, true, INT32_MAX, (uint64_t)INT32_MAX + 1, &negative, &magnitude);
    if(error != StrintParseNoError) return error;
    *out = negative ? (int32_t)(0 - (uint32_t)magnitude) : (int32_t)magnitude;
    return StrintParseNoError;
}

StrintParseError strint_to_uint32(const char* text, char** end, uint32_t* out, uint8_t base) {
    bool negative;
    uint64_t magnitude;
    // The negative limit 0 is never used, because parse rejects '-' when minus is not allowed.
    StrintParseError error = parse(text, end, base, false, UINT32_MAX, 0, &negative, &magnitude);
    if(error != StrintParseNoError) return error;
    *out = (uint32_t)magnitude;
    return StrintParseNoError;
}

StrintParseError strint_to_int64(const char* text, char** end, int64_t* out, uint8_t base) {
    bool negative;
    uint64_t magnitude;
    // Same scheme as the int32 case: magnitude 2^63 is allowed only with '-', and 0 - magnitude in
    // unsigned arithmetic gives INT64_MIN.
    StrintParseError error = parse(text, end, base, true, INT64_MAX, (uint64_t)INT64_MAX + 1, &negative, &magnitude);
    if(error != StrintParseNoError) return error;
    *out = negative ? (int64_t)(0 - magnitude) : (int64_t)magnitude;
    return StrintParseNoError;
}

StrintParseError strint_to_uint64(const char* text, char** end, uint64_t* out, uint8_t base) {
    bool negative;
    uint64_t magnitude;
    StrintParseError error = parse(text, end, base, false, UINT64_MAX, 0, &negative, &magnitude);
    if(error != StrintParseNoError) return error;
    *out = magnitude;
    return StrintParseNoError;
}

} // extern "C"
