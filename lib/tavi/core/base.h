// Status codes, wait constants and flag options shared by the core primitives.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TaviStatusOk = 0,
    TaviStatusError = -1,
    TaviStatusErrorTimeout = -2,
    TaviStatusErrorResource = -3,
    TaviStatusErrorParameter = -4,
    TaviStatusErrorNoMemory = -5,
    TaviStatusErrorISR = -6,
    // A value of 0x7FFFFFFF makes the enum need a full 32-bit int.
    TaviStatusReserved = 0x7FFFFFFF,
} TaviStatus;

#define TaviWaitForever 0xFFFFFFFFu

typedef enum {
    TaviFlagWaitAny = 0x00000000U,
    TaviFlagWaitAll = 0x00000001U,
    TaviFlagNoClear = 0x00000002U,

    // Error values set the top bit, so a flag result with bit 31 set is an error, not a set of
    // flags. They equal the TaviStatus codes read as unsigned, so 0xFFFFFFFE is -2.
    TaviFlagError = 0x80000000U,
    TaviFlagErrorUnknown = 0xFFFFFFFFU,
    TaviFlagErrorTimeout = 0xFFFFFFFEU,
    TaviFlagErrorResource = 0xFFFFFFFDU,
    TaviFlagErrorParameter = 0xFFFFFFFCU,
    TaviFlagErrorISR = 0xFFFFFFFAU,
} TaviFlag;

typedef enum {
    TaviSignalExit = 0,
    TaviSignalAboutToExit = 1,
    TaviSignalCustom = 100,
} TaviSignal;

#ifdef __cplusplus
}
#endif
