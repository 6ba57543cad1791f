#pragma once
#define cpu_relax() __builtin_ia32_pause()
static inline void wfe(void) { __builtin_ia32_pause(); }
static inline void sev(void) {}
static inline void wfi(void) {}
// Portable: the host build uses the ARM thread state as it is.
#include "../../../../../arch/arm/include/asm/thread_struct.h"
