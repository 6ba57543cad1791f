#pragma once
// Host stand-in for the architecture's part of an address space.
#include <norix/atomic.h>

#define MM_CONTEXT_ID 0

typedef struct {
    atomic64_t id;
    atomic_t vmalloc_seq;
    unsigned long sigpage;
    unsigned long vdso;
} mm_context_t;
