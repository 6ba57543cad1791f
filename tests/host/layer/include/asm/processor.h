#pragma once
#define cpu_relax() __builtin_ia32_pause()
static inline void wfe(void) { __builtin_ia32_pause(); }
static inline void sev(void) {}
static inline void wfi(void) {}
