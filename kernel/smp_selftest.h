#pragma once
// The thread checks of the second CPU's boot self-check: null when all
// passed, else what failed.
const char *smp_selftest_threads(void);
