#pragma once
// Contention events of the sleeping locks: contention_begin (lock, flags)
// when a locker starts to spin or sleep, contention_end (lock, ret) when it
// has the lock or gave up. There is no tracing yet, so the hooks are empty
// and only mark the points.

#define LCB_F_SPIN 0x01
#define LCB_F_READ 0x02
#define LCB_F_WRITE 0x04
#define LCB_F_RT 0x08
#define LCB_F_PERCPU 0x10
#define LCB_F_MUTEX 0x20

static inline void trace_contention_begin(void *lock, unsigned int flags) {}
static inline void trace_contention_end(void *lock, int ret) {}
