// The TCP/IP stack's operating-system types mapped onto the kernel layer's primitives.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct TaviSemaphore;
struct TaviMutex;
struct TaviMessageQueue;
struct TaviThread;

typedef struct TaviSemaphore* sys_sem_t;
typedef struct TaviMutex* sys_mutex_t;
typedef struct TaviMessageQueue* sys_mbox_t;
typedef struct TaviThread* sys_thread_t;
typedef int sys_prot_t;

#define sys_sem_valid(sem) (((sem) != NULL) && (*(sem) != NULL))
#define sys_sem_valid_val(sem) ((sem) != NULL)
#define sys_sem_set_invalid(sem) \
    do {                         \
        if((sem) != NULL) {      \
            *(sem) = NULL;       \
        }                        \
    } while(0)
#define sys_sem_set_invalid_val(sem) \
    do {                             \
        (sem) = NULL;                \
    } while(0)

#define sys_mutex_valid(mutex) (((mutex) != NULL) && (*(mutex) != NULL))
#define sys_mutex_valid_val(mutex) ((mutex) != NULL)
#define sys_mutex_set_invalid(mutex) \
    do {                             \
        if((mutex) != NULL) {        \
            *(mutex) = NULL;         \
        }                            \
    } while(0)

#define sys_mbox_valid(mbox) (((mbox) != NULL) && (*(mbox) != NULL))
#define sys_mbox_valid_val(mbox) ((mbox) != NULL)
#define sys_mbox_set_invalid(mbox) \
    do {                           \
        if((mbox) != NULL) {       \
            *(mbox) = NULL;        \
        }                          \
    } while(0)
#define sys_mbox_set_invalid_val(mbox) \
    do {                               \
        (mbox) = NULL;                 \
    } while(0)

// Core locking: stops the system with "Function called from an ISR" or "Function called without core lock"
// when the caller may not touch the stack's state.
void sys_check_core_locking(void);
// The core thread records itself as it starts.
void sys_mark_tcpip_thread(void);

// The calling thread's socket semaphore (kernel thread-local slot 0); null before
// lwip_glue_thread_sem_alloc() on this thread.
sys_sem_t* lwip_glue_thread_sem_get(void);
void lwip_glue_thread_sem_alloc(void);
void lwip_glue_thread_sem_free(void);

#ifdef __cplusplus
}
#endif
