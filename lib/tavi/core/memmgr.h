// The firmware heap: one region, first fit, zeroed blocks, never returns null.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TaviThread TaviThread;

// Firmware code allocates through these (the host build keeps the C library's
// allocator for the host process itself).
void* tavi_malloc(size_t size);
void* tavi_calloc(size_t count, size_t size);
void* tavi_realloc(void* pointer, size_t size);
void tavi_free(void* pointer);
char* tavi_strdup(const char* text);
char* tavi_strndup(const char* text, size_t length);

size_t memmgr_get_free_heap(void);
size_t memmgr_get_total_heap(void);
size_t memmgr_get_minimum_free_heap(void);
size_t memmgr_heap_get_max_free_block(void);
void memmgr_heap_printf_free_blocks(void);

void* memmgr_alloc_from_pool(size_t size);
size_t memmgr_pool_get_free(void);
size_t memmgr_pool_get_max_block(void);

void memmgr_heap_enable_thread_trace(TaviThread* thread);
void memmgr_heap_disable_thread_trace(TaviThread* thread);
size_t memmgr_heap_get_thread_memory(TaviThread* thread);

#ifdef __cplusplus
}

#include <new>
#include <utility>

namespace tavi {
// Objects in firmware code are created on the firmware heap.
template <typename T, typename... Args>
T* make(Args&&... args) {
    return new(tavi_malloc(sizeof(T))) T(std::forward<Args>(args)...);
}

template <typename T>
void destroy(T* object) {
    if(object) {
        object->~T();
        tavi_free(object);
    }
}

// Allocator for standard containers that keeps their storage on the firmware heap.
template <typename T>
struct HeapAllocator {
    using value_type = T;
    HeapAllocator() = default;
    template <typename U>
    HeapAllocator(const HeapAllocator<U>&) {
    }
    T* allocate(size_t n) {
        return static_cast<T*>(tavi_malloc(n * sizeof(T)));
    }
    void deallocate(T* p, size_t) {
        tavi_free(p);
    }
    template <typename U>
    bool operator==(const HeapAllocator<U>&) const {
        return true;
    }
};
} // namespace tavi
#endif
