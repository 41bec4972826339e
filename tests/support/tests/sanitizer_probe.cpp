// Does the one thing its argument names that a sanitizer reports, then ends with status 0: the program the
// tests of the report helper start.
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
    if(argc != 2) {
        std::fprintf(stderr, "usage: sanitizer_probe nothing|use-after-free|overflow|race\n");
        return 2;
    }
    if(std::strcmp(argv[1], "use-after-free") == 0) {
        int* block = new int[4]();
        // Through a volatile copy, so that the compiler neither sees nor removes the read.
        int* volatile freed = block;
        delete[] block;
        volatile int value = freed[1];
        (void)value;
    } else if(std::strcmp(argv[1], "overflow") == 0) {
        volatile int largest = INT_MAX;
        volatile int sum = largest + 1;
        (void)sum;
    } else if(std::strcmp(argv[1], "race") == 0) {
        int shared = 0;
        std::thread first([&] { shared++; });
        std::thread second([&] { shared++; });
        first.join();
        second.join();
    } else if(std::strcmp(argv[1], "nothing") != 0) {
        return 2;
    }
    return 0;
}
