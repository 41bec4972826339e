// Cost of the storage service against the host's own file calls: a 16 MiB file written and read in
// 64 KiB requests, and one open/close pair. The ratios are printed at the end.
#include "storage_i.h"

#include <benchmark/benchmark.h>

#include "kernel_host.h"
#include "sdcard_host.h"
#include "tavi/port/tavi_kernel_port.h"
#include "tavi_hal_host.h"
#include "test_support/core.h"
#include "test_support/temp_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr size_t kFileBytes = 16u << 20;
constexpr size_t kRequestBytes = 64u << 10;

Storage* storage = nullptr;
fs::path root;
std::vector<uint8_t> block(kRequestBytes, 0x5A);
std::map<std::string, double> seconds_per_iteration;

// Keeps the mean wall time of one iteration for the ratios.
class Timed {
public:
    Timed(benchmark::State& state, const char* name) : state_(state), name_(name) {}
    ~Timed() {
        if(state_.iterations() > 0) {
            seconds_per_iteration[name_] = total_ / static_cast<double>(state_.iterations());
        }
    }
    template <typename F>
    void run(F&& body) {
        const auto start = std::chrono::steady_clock::now();
        body();
        total_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

private:
    benchmark::State& state_;
    std::string name_;
    double total_ = 0;
};

void service_write(benchmark::State& state) {
    Timed timed(state, "service write");
    for(auto _ : state) {
        timed.run([] {
            File* file = storage_file_alloc(storage);
            storage_file_open(file, "/ext/bench.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS);
            for(size_t done = 0; done < kFileBytes; done += kRequestBytes) {
                benchmark::DoNotOptimize(storage_file_write(file, block.data(), kRequestBytes));
            }
            storage_file_free(file);
        });
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void host_write(benchmark::State& state) {
    Timed timed(state, "host write");
    const std::string path = (root / "host.bin").string();
    for(auto _ : state) {
        timed.run([&] {
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            for(size_t done = 0; done < kFileBytes; done += kRequestBytes) {
                benchmark::DoNotOptimize(write(fd, block.data(), kRequestBytes));
            }
            close(fd);
        });
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void service_read(benchmark::State& state) {
    Timed timed(state, "service read");
    std::vector<uint8_t> buffer(kRequestBytes);
    for(auto _ : state) {
        timed.run([&] {
            File* file = storage_file_alloc(storage);
            storage_file_open(file, "/ext/bench.bin", FSAM_READ, FSOM_OPEN_EXISTING);
            while(storage_file_read(file, buffer.data(), kRequestBytes) == kRequestBytes) {
            }
            storage_file_free(file);
        });
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void host_read(benchmark::State& state) {
    Timed timed(state, "host read");
    const std::string path = (root / "host.bin").string();
    std::vector<uint8_t> buffer(kRequestBytes);
    for(auto _ : state) {
        timed.run([&] {
            const int fd = open(path.c_str(), O_RDONLY);
            while(read(fd, buffer.data(), kRequestBytes) == static_cast<ssize_t>(kRequestBytes)) {
            }
            close(fd);
        });
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void service_open_close(benchmark::State& state) {
    Timed timed(state, "service open/close");
    File* file = storage_file_alloc(storage);
    for(auto _ : state) {
        timed.run([&] {
            storage_file_open(file, "/ext/bench.bin", FSAM_READ, FSOM_OPEN_EXISTING);
            storage_file_close(file);
        });
    }
    storage_file_free(file);
}

void host_open_close(benchmark::State& state) {
    Timed timed(state, "host open/close");
    const std::string path = (root / "host.bin").string();
    for(auto _ : state) {
        timed.run([&] { close(open(path.c_str(), O_RDONLY)); });
    }
}

// Order matters: the reads use the files the writes leave.
BENCHMARK(service_write)->Unit(benchmark::kMillisecond);
BENCHMARK(host_write)->Unit(benchmark::kMillisecond);
BENCHMARK(service_read)->Unit(benchmark::kMillisecond);
BENCHMARK(host_read)->Unit(benchmark::kMillisecond);
BENCHMARK(service_open_close)->Unit(benchmark::kMicrosecond);
BENCHMARK(host_open_close)->Unit(benchmark::kMicrosecond);

void print_ratio(const char* what, const char* service, const char* host) {
    if(seconds_per_iteration.count(service) && seconds_per_iteration.count(host) && seconds_per_iteration[host] > 0) {
        std::printf("%-16s service / host = %.2f\n", what, seconds_per_iteration[service] / seconds_per_iteration[host]);
    }
}

struct Arguments {
    int argc;
    char** argv;
};

int32_t run_benchmarks(void* context) {
    auto* arguments = static_cast<Arguments*>(context);
    benchmark::Initialize(&arguments->argc, arguments->argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_ratio("16 MiB write", "service write", "host write");
    print_ratio("16 MiB read", "service read", "host read");
    print_ratio("open/close", "service open/close", "host open/close");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    zuvotest::start_core_quiet();

    root = zuvotest::make_temp_dir("/tmp/storage_bench_");
    if(root.empty()) {
        return 1;
    }
    SdCard* card = sdcard_alloc((root / "card").c_str());
    sdcard_set_default(card);
    storage = zuvotest::start_service<Storage>(storage_srv, "StorageSrv", 16384, RECORD_STORAGE, "storage");

    Arguments arguments{argc, argv};
    TaviThread* runner = tavi_thread_alloc_ex("Bench", 65536, run_benchmarks, &arguments);
    tavi_thread_set_appid(runner, "bench");
    tavi_thread_start(runner);
    tavi_thread_join(runner);
    tavi_thread_free(runner);
    fs::remove_all(root);
    std::fflush(stdout);
    _exit(0); // the storage thread serves until the process ends
}
