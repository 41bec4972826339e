// Cost of the storage service against the host's own file calls: a 16 MiB file written and read in
// 64 KiB requests, and one open/close pair. The ratios are printed at the end.
#include "storage_i.h"

#include "test_support/bench_ratio.h"

#include "kernel_host.h"
#include "sdcard_host.h"
#include "tavi/port/tavi_kernel_port.h"
#include "tavi_hal_host.h"
#include "test_support/core.h"
#include "test_support/temp_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// 16 << 20 is 16,777,216 bytes; with the 65,536-byte requests of the next line, each write pass
// issues 256 requests.
constexpr size_t kFileBytes = 16u << 20;
constexpr size_t kRequestBytes = 64u << 10;

// Set by main through start_service before the runner thread starts, so every benchmark sees the
// running service.
Storage* storage = nullptr;
fs::path root;
// One 64 KiB block filled with 0x5A is shared by both write benchmarks, so service and host write
// identical bytes.
std::vector<uint8_t> block(kRequestBytes, 0x5A);
void service_write(benchmark::State& state) {
    for(auto _ : state) {
        File* file = storage_file_alloc(storage);
        // FSOM_CREATE_ALWAYS truncates what the previous iteration left, so every pass writes the
        // full 16 MiB from an empty file.
        storage_file_open(file, "/ext/bench.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS);
        for(size_t done = 0; done < kFileBytes; done += kRequestBytes) {
            // DoNotOptimize keeps the returned count alive so the call cannot be dropped; the
            // count itself is not checked.
            benchmark::DoNotOptimize(storage_file_write(file, block.data(), kRequestBytes));
        }
        storage_file_free(file);
    }
    // Throughput counts the nominal 16 MiB per iteration, not the sums the writes returned.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void host_write(benchmark::State& state) {
    // Path built before the timed loop so string work is not measured.
    const std::string path = (root / "host.bin").string();
    for(auto _ : state) {
        // O_TRUNC mirrors FSOM_CREATE_ALWAYS above, keeping the two write benchmarks doing the
        // same work.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for(size_t done = 0; done < kFileBytes; done += kRequestBytes) {
            benchmark::DoNotOptimize(write(fd, block.data(), kRequestBytes));
        }
        close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void service_read(benchmark::State& state) {
    std::vector<uint8_t> buffer(kRequestBytes);
    for(auto _ : state) {
        File* file = storage_file_alloc(storage);
        storage_file_open(file, "/ext/bench.bin", FSAM_READ, FSOM_OPEN_EXISTING);
        // The loop ends at the first short read; the file is exactly 256 requests long, so the
        // 257th call, returning 0, ends it.
        while(storage_file_read(file, buffer.data(), kRequestBytes) == kRequestBytes) {
        }
        storage_file_free(file);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void host_read(benchmark::State& state) {
    const std::string path = (root / "host.bin").string();
    std::vector<uint8_t> buffer(kRequestBytes);
    for(auto _ : state) {
        const int fd = open(path.c_str(), O_RDONLY);
        // The cast matches read's signed return type; a -1 error also ends the loop.
        while(read(fd, buffer.data(), kRequestBytes) == static_cast<ssize_t>(kRequestBytes)) {
        }
        close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void service_open_close(benchmark::State& state) {
    // Allocated once outside the loop, so only the open and close pair is timed.
    File* file = storage_file_alloc(storage);
    for(auto _ : state) {
        storage_file_open(file, "/ext/bench.bin", FSAM_READ, FSOM_OPEN_EXISTING);
        storage_file_close(file);
    }
    storage_file_free(file);
}

void host_open_close(benchmark::State& state) {
    const std::string path = (root / "host.bin").string();
    for(auto _ : state) {
        // Opens the file host_write left; no read or write, matching the service pair.
        close(open(path.c_str(), O_RDONLY));
    }
}

// Order matters: the reads use the files the writes leave. Wall time throughout: the service's work happens
// on its own thread, where the calling thread's processor time does not see it.
BENCHMARK(service_write)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(host_write)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(service_read)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(host_read)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(service_open_close)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(host_open_close)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Carries main's argc and argv to the runner thread and its result back; it lives on main's stack,
// which outlasts the thread because main joins it before reading result.
struct Arguments {
    int argc;
    char** argv;
    int result;
};

int32_t run_benchmarks(void* context) {
    auto* arguments = static_cast<Arguments*>(context);
    // Each ratio pairs benchmarks by their registered names, so these strings must match the
    // function names given to BENCHMARK.
    arguments->result = benchratio::run(arguments->argc, arguments->argv, [](const benchratio::Reporter& reporter) {
        reporter.print_ratio("16 MiB write, service vs host", "service_write", "host_write");
        reporter.print_ratio("16 MiB read, service vs host", "service_read", "host_read");
        reporter.print_ratio("open/close, service vs host", "service_open_close", "host_open_close");
    });
    // The exit status travels through arguments->result, not this return value.
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    zuvotest::start_core_quiet();

    // An empty path means the directory could not be made, so the program stops before allocating
    // anything.
    root = zuvotest::make_temp_dir("/tmp/storage_bench_");
    if(root.empty()) {
        return 1;
    }
    // The card lives under root, so the remove_all below deletes its files too.
    SdCard* card = sdcard_alloc((root / "card").c_str());
    sdcard_set_default(card);
    storage = zuvotest::start_service<Storage>(storage_srv, "StorageSrv", 16384, RECORD_STORAGE, "storage");

    Arguments arguments{argc, argv, 0};
    // The benchmarks run on a system thread with appid "bench", not on main.
    TaviThread* runner = tavi_thread_alloc_ex("Bench", 65536, run_benchmarks, &arguments);
    tavi_thread_set_appid(runner, "bench");
    tavi_thread_start(runner);
    tavi_thread_join(runner);
    tavi_thread_free(runner);
    fs::remove_all(root);
    // _exit below does not flush stdio, so without this buffered report lines could be lost.
    std::fflush(stdout);
    _exit(arguments.result); // the storage thread serves until the process ends
}
