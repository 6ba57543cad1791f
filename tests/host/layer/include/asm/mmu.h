#pragma once
// The architecture's part of an address space: the real header when a test
// builds architecture code, a stand-in with the same layout otherwise.
#if __has_include_next(<asm/mmu.h>)
#include_next <asm/mmu.h>
#else
#include <norix/atomic.h>

#define MM_CONTEXT_ID 0

typedef struct {
    atomic64_t id;
    atomic_t vmalloc_seq;
    unsigned long sigpage;
    unsigned long vdso;
} mm_context_t;
#endif
