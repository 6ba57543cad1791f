#pragma once
// The thread checks of the second CPU's boot self-check: null when all
// passed, else what failed.
const char *smp_selftest_threads(void);
// CPU 1 goes down under a running thread and one with migration disabled.
const char *smp_selftest_busy_down(void);
