// The networking kit over the host's own sockets and files: for unit tests and benchmarks only, never the firmware.
#pragma once

#include <netkit/netkit_fs.h>
#include <netkit/netkit_sock.h>

#ifdef __cplusplus
extern "C" {
#endif

// BSD sockets of the host, with a small name map instead of a resolver ("localhost" and what is added).
extern const struct mg_sock_ops mg_sock_host;
void mg_sock_host_add_name(const char* name, const char* address);

// The host's files under a root directory (paths of the kit are absolute below it).
void mg_fs_host_set_root(const char* root);
extern const struct mg_fs mg_fs_host;

// Hooks for tests: memory from the C library, the steady clock, random bytes from the host, the log to
// standard error from the given level on.
void mg_host_hooks_install(int log_level);
// Bytes the kit holds on the heap now.
size_t mg_host_heap_in_use(void);

#ifdef __cplusplus
}
#endif
