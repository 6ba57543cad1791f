#pragma once
// Global load average, sampled from the tick.
void calc_global_load(void);
