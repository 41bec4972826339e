// Strict integer parsing: blanks, one sign, a base prefix, digits, range checks.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    StrintParseNoError = 0,
    StrintParseSignError = 1,
    StrintParseAbsentError = 2,
    StrintParseOverflowError = 3,
} StrintParseError;

// base 0 takes the base from the prefix ("0x" hexadecimal, "0b" binary, "0"
// octal, else decimal); otherwise 2..36. end, when given, points after the last
// digit. The output is written only on success.
StrintParseError strint_to_int32(const char* text, char** end, int32_t* out, uint8_t base);
StrintParseError strint_to_uint32(const char* text, char** end, uint32_t* out, uint8_t base);
StrintParseError strint_to_int64(const char* text, char** end, int64_t* out, uint8_t base);
StrintParseError strint_to_uint64(const char* text, char** end, uint64_t* out, uint8_t base);

#ifdef __cplusplus
}
#endif
