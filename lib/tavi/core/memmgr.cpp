// The firmware heap over one region from the hardware layer: first fit over an
// address-ordered free list, split and merge, zeroed blocks, per-thread tracing.
#include "memmgr.h"
#include "check.h"
#include "thread.h"

#include "tavi/port/tavi_hal.h"
#include "tavi/port/tavi_kernel_port.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace {

// This header sits in front of every block. A free block is linked in address order; an allocated
// block has next null and the top size bit set. size counts the header.
struct BlockLink {
    BlockLink* next;
    size_t size; // top bit set: allocated
};

constexpr size_t kAlignment = 16;
// The header is rounded up to the 16-byte alignment: an 8- or 16-byte BlockLink both give 16.
constexpr size_t kHeaderSize = (sizeof(BlockLink) + kAlignment - 1) & ~(kAlignment - 1);
constexpr size_t kAllocatedBit = (size_t)1 << (sizeof(size_t) * 8 - 1);
// Twice the header, which is 32 bytes when the header is 16.
constexpr size_t kMinimumSplit = kHeaderSize * 2;

// free and minimum_free count whole blocks, headers included. minimum_free is the lowest value
// free has reached. head is a zero-size sentinel in front of the free list.
struct Heap {
    bool ready = false;
    uint8_t* start = nullptr;
    uint8_t* end = nullptr;
    BlockLink head = {nullptr, 0};
    size_t total = 0;
    size_t free = 0;
    size_t minimum_free = 0;
};

Heap g_heap;

// Tracing: thread -> (block address -> size). The maps live on the heap itself;
// recording is skipped while the tracer allocates.
using BlockMap = std::map<void*, size_t, std::less<void*>, tavi::HeapAllocator<std::pair<void* const, size_t>>>;
using TraceMap =
    std::map<TaviThread*, BlockMap*, std::less<TaviThread*>, tavi::HeapAllocator<std::pair<TaviThread* const, BlockMap*>>>;
// The tracer's own maps allocate from this heap. g_tracer_busy stops those allocations from being
// recorded and recursing back into the maps.
TraceMap* g_trace = nullptr;
bool g_tracer_busy = false;

// Suspends task switching for the scope. Interrupts are not masked, which is why the allocator
// crashes when it is called from an interrupt.
struct SchedulerLock {
    SchedulerLock() {
        kport_scheduler_suspend();
    }
    ~SchedulerLock() {
        kport_scheduler_resume();
    }
};

// Rounds the start up and the size down to 16. For example, start 0x20000004 with size 1000 gives
// start 0x20000010 and size (1000-12)&~15 = 976. The region is zeroed so that every later block
// starts out zeroed.
void heap_setup() {
    TaviHalMemoryRegion region = tavi_hal_memory_get_region();
    auto start = reinterpret_cast<uintptr_t>(region.start);
    uintptr_t aligned = (start + kAlignment - 1) & ~(uintptr_t)(kAlignment - 1);
    size_t size = (region.size - (aligned - start)) & ~(kAlignment - 1);
    g_heap.start = reinterpret_cast<uint8_t*>(aligned);
    g_heap.end = g_heap.start + size;
    std::memset(g_heap.start, 0, size);
    auto* first = reinterpret_cast<BlockLink*>(g_heap.start);
    first->next = nullptr;
    first->size = size;
    g_heap.head.next = first;
    g_heap.total = size;
    g_heap.free = size;
    g_heap.minimum_free = size;
    g_heap.ready = true;
}

// Finds the last free block below this address. The new block then merges with that block and with
// the one after it when their bytes touch. Absorbed headers are zeroed so the free area stays all
// zero.
void insert_free_block(BlockLink* block) {
    BlockLink* previous = &g_heap.head;
    while(previous->next && previous->next < block) previous = previous->next;
    // Merge with the block before.
    if(previous != &g_heap.head && reinterpret_cast<uint8_t*>(previous) + previous->size == reinterpret_cast<uint8_t*>(block)) {
        previous->size += block->size;
        std::memset(block, 0, kHeaderSize);
        block = previous;
    } else {
        block->next = previous->next;
        previous->next = block;
    }
    // Merge with the block after.
    BlockLink* after = block->next;
    if(after && reinterpret_cast<uint8_t*>(block) + block->size == reinterpret_cast<uint8_t*>(after)) {
        block->size += after->size;
        block->next = after->next;
        std::memset(after, 0, kHeaderSize);
    }
}

TaviThread* current_thread() {
    if(!kport_is_running()) return nullptr;
    return tavi_thread_get_current();
}

// Only threads enabled for tracing are recorded, and nothing is recorded before the kernel runs.
void trace_record(void* pointer, size_t size) {
    if(!g_trace || g_tracer_busy) return;
    TaviThread* thread = current_thread();
    if(!thread) return;
    auto it = g_trace->find(thread);
    if(it == g_trace->end()) return;
    g_tracer_busy = true;
    (*it->second)[pointer] = size;
    g_tracer_busy = false;
}

// Erased from every thread's map, since a block may be freed by a thread other than the one that
// allocated it.
void trace_release(void* pointer) {
    if(!g_trace || g_tracer_busy) return;
    g_tracer_busy = true;
    for(auto& entry : *g_trace) entry.second->erase(pointer);
    g_tracer_busy = false;
}

#if TAVI_HEAP_SYSTEM_ALLOCATOR
// Instrumented builds (fuzzing): each block comes from the C library, with its size in front, so that the
// sanitizer sees exactly its bounds and its lifetime. The limits and the zeroing stay those of the heap.
constexpr size_t kSystemPrefix = kAlignment;

void* system_alloc(size_t size) {
    // The request is still capped at the heap's total, and the extra bytes are checked for
    // overflow.
    if(size > g_heap.total || size + kSystemPrefix < size) tavi_crash("out of memory");
    auto* block = static_cast<uint8_t*>(std::calloc(1, size + kSystemPrefix));
    if(!block) tavi_crash("out of memory");
    std::memcpy(block, &size, sizeof(size));
    trace_record(block + kSystemPrefix, size);
    return block + kSystemPrefix;
}

void system_free(void* pointer) {
    trace_release(pointer);
    std::free(static_cast<uint8_t*>(pointer) - kSystemPrefix);
}
#endif

void* heap_alloc(size_t size) {
    if(kport_in_isr()) tavi_crash("memmgt in ISR");
    if(size == 0) tavi_crash("malloc(0)");
    SchedulerLock lock;
    // Setup runs even in system-allocator builds so that total is known for the size limit.
    if(!g_heap.ready) heap_setup();
#if TAVI_HEAP_SYSTEM_ALLOCATOR
    return system_alloc(size);
#endif
    if(size > g_heap.total) tavi_crash("out of memory");
    // Payload plus header, rounded up to 16. For example, size 20 needs (20+16+15)&~15 = 48.
    size_t need = (size + kHeaderSize + kAlignment - 1) & ~(kAlignment - 1);
    if(need < size || need > g_heap.free) tavi_crash("out of memory");

    BlockLink* previous = &g_heap.head;
    BlockLink* block = g_heap.head.next;
    // First fit: the walk stops at the lowest-addressed free block large enough.
    while(block && block->size < need) {
        previous = block;
        block = block->next;
    }
    if(!block) tavi_crash("out of memory");
    // The block is unlinked before the remainder is inserted, so insert_free_block cannot merge
    // the remainder back into it.
    previous->next = block->next;
    // A leftover split off must exceed 32 bytes. A 112-byte block serving 48 leaves 64, which is
    // split off. A leftover of exactly 32 stays inside the allocation.
    if(block->size - need > kMinimumSplit) {
        auto* rest = reinterpret_cast<BlockLink*>(reinterpret_cast<uint8_t*>(block) + need);
        rest->size = block->size - need;
        rest->next = nullptr;
        block->size = need;
        insert_free_block(rest);
    }
    // free drops by the whole block, which can exceed need when no split happened.
    g_heap.free -= block->size;
    if(g_heap.free < g_heap.minimum_free) g_heap.minimum_free = g_heap.free;
    block->size |= kAllocatedBit;
    block->next = nullptr;
    void* pointer = reinterpret_cast<uint8_t*>(block) + kHeaderSize;
    std::memset(pointer, 0, (block->size & ~kAllocatedBit) - kHeaderSize);
    // The trace keeps the requested size, not the block size.
    trace_record(pointer, size);
    return pointer;
}

BlockLink* block_of(void* pointer) {
    return reinterpret_cast<BlockLink*>(static_cast<uint8_t*>(pointer) - kHeaderSize);
}

void heap_free(void* pointer) {
    // Null is ignored.
    if(!pointer) return;
    if(kport_in_isr()) tavi_crash("memmgt in ISR");
    SchedulerLock lock;
#if TAVI_HEAP_SYSTEM_ALLOCATOR
    system_free(pointer);
    return;
#endif
    auto* bytes = static_cast<uint8_t*>(pointer);
    // The pointer must lie inside the heap, and its header must show an allocated block.
    tavi_assert(g_heap.ready && bytes >= g_heap.start + kHeaderSize && bytes < g_heap.end);
    BlockLink* block = block_of(pointer);
    tavi_assert((block->size & kAllocatedBit) != 0 && block->next == nullptr);
    // The allocated bit is cleared before the size is added to free, so free gets the plain size.
    block->size &= ~kAllocatedBit;
    g_heap.free += block->size;
    trace_release(pointer);
    // Zeroing on free keeps free memory zeroed, which allocation and merging both expect.
    std::memset(pointer, 0, block->size - kHeaderSize);
    insert_free_block(block);
}

size_t payload_size(void* pointer) {
#if TAVI_HEAP_SYSTEM_ALLOCATOR
    size_t size;
    std::memcpy(&size, static_cast<uint8_t*>(pointer) - kSystemPrefix, sizeof(size));
    return size;
#endif
    // This is the block's capacity, which can exceed the size originally asked for.
    return (block_of(pointer)->size & ~kAllocatedBit) - kHeaderSize;
}

} // namespace

extern "C" {

void* tavi_malloc(size_t size) {
    return heap_alloc(size);
}

void* tavi_calloc(size_t count, size_t size) {
    // Checked so that count * size cannot wrap. A product of zero reaches the malloc(0) crash.
    if(count != 0 && size > SIZE_MAX / count) tavi_crash("out of memory");
    return heap_alloc(count * size);
}

// Null allocates and zero frees and returns null. A size that already fits keeps the same pointer.
// A larger size copies the old payload into a new block and frees the old one.
void* tavi_realloc(void* pointer, size_t size) {
    if(!pointer) return heap_alloc(size);
    if(size == 0) {
        heap_free(pointer);
        return nullptr;
    }
    size_t old_size = payload_size(pointer);
    if(size <= old_size) return pointer;
    void* fresh = heap_alloc(size);
    std::memcpy(fresh, pointer, old_size);
    heap_free(pointer);
    return fresh;
}

void tavi_free(void* pointer) {
    heap_free(pointer);
}

char* tavi_strdup(const char* text) {
    size_t length = std::strlen(text);
    auto* copy = static_cast<char*>(heap_alloc(length + 1));
    // The terminator is not copied; the byte after the copy is already zero because new blocks are
    // zeroed.
    std::memcpy(copy, text, length);
    return copy;
}

char* tavi_strndup(const char* text, size_t length) {
    // At most length bytes are copied, and the copy ends at an earlier terminator if there is one.
    size_t actual = strnlen(text, length);
    auto* copy = static_cast<char*>(heap_alloc(actual + 1));
    std::memcpy(copy, text, actual);
    return copy;
}

size_t memmgr_get_free_heap(void) {
    SchedulerLock lock;
    if(!g_heap.ready) heap_setup();
    return g_heap.free;
}

size_t memmgr_get_total_heap(void) {
    SchedulerLock lock;
    if(!g_heap.ready) heap_setup();
    return g_heap.total;
}

size_t memmgr_get_minimum_free_heap(void) {
    SchedulerLock lock;
    if(!g_heap.ready) heap_setup();
    return g_heap.minimum_free;
}

size_t memmgr_heap_get_max_free_block(void) {
    SchedulerLock lock;
    if(!g_heap.ready) heap_setup();
    size_t largest = 0;
    for(BlockLink* block = g_heap.head.next; block; block = block->next) {
        if(block->size > largest) largest = block->size;
    }
    // The largest free block minus its header, which is the most one allocation can use; the
    // result is 0 when no block beats the header.
    return largest > kHeaderSize ? largest - kHeaderSize : 0;
}

void memmgr_heap_printf_free_blocks(void) {
    SchedulerLock lock;
    if(!g_heap.ready) heap_setup();
    for(BlockLink* block = g_heap.head.next; block; block = block->next) {
        tavi_printf("A %p S %lu\r\n", static_cast<void*>(block), (unsigned long)block->size);
    }
}

// Falls back to the heap when the pool returns null. Pool memory is zeroed to match heap blocks.
void* memmgr_alloc_from_pool(size_t size) {
    void* block = tavi_hal_memory_alloc(size);
    if(!block) return tavi_malloc(size);
    std::memset(block, 0, size);
    return block;
}

size_t memmgr_pool_get_free(void) {
    return tavi_hal_memory_get_free();
}

size_t memmgr_pool_get_max_block(void) {
    return tavi_hal_memory_max_pool_block();
}

void memmgr_heap_enable_thread_trace(TaviThread* thread) {
    SchedulerLock lock;
    // The busy flag keeps the maps' own allocations out of the trace.
    g_tracer_busy = true;
    if(!g_trace) g_trace = tavi::make<TraceMap>();
    if(g_trace->find(thread) == g_trace->end()) (*g_trace)[thread] = tavi::make<BlockMap>();
    g_tracer_busy = false;
}

void memmgr_heap_disable_thread_trace(TaviThread* thread) {
    SchedulerLock lock;
    if(!g_trace) return;
    auto it = g_trace->find(thread);
    if(it == g_trace->end()) return;
    g_tracer_busy = true;
    // The thread's map is destroyed along with its entry, so its records are lost.
    tavi::destroy(it->second);
    g_trace->erase(it);
    g_tracer_busy = false;
}

size_t memmgr_heap_get_thread_memory(TaviThread* thread) {
    SchedulerLock lock;
    // SIZE_MAX means the thread is not traced, which is different from 0 bytes.
    if(!g_trace) return SIZE_MAX;
    auto it = g_trace->find(thread);
    if(it == g_trace->end()) return SIZE_MAX;
    size_t total = 0;
    for(auto& [pointer, size] : *it->second) {
        BlockLink* block = block_of(pointer);
        // Only entries whose header still shows an allocated block are counted. The recorded
        // requested sizes are summed.
        if((block->size & kAllocatedBit) && block->next == nullptr) total += size;
    }
    return total;
}

} // extern "C"
