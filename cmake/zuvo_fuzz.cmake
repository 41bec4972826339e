# The libFuzzer build (-DZUVO_FUZZ=ON, clang only, in a build directory of its own such as build-fuzz):
# every library is instrumented for coverage, AddressSanitizer and UBSan, and tests/fuzz adds one harness
# per parser. Included by the top CMakeLists before any component, so that the flags reach all of them.

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "ZUVO_FUZZ needs clang (configure with -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)")
endif()

# UBSan stays recoverable at compile time so that the runner's suppression list can hold back a fault that
# is known and being mended; UBSAN_OPTIONS=halt_on_error=1 makes every other report fatal.
# vptr needs RTTI, which firmware code does not have.
set(ZUVO_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer)
add_compile_options(${ZUVO_FUZZ_SANITIZERS} -fsanitize=fuzzer-no-link)
add_link_options(${ZUVO_FUZZ_SANITIZERS})

# Every firmware heap block comes from the C library, so that the sanitizer sees its bounds and lifetime.
add_compile_definitions(TAVI_HEAP_SYSTEM_ALLOCATOR=1)
