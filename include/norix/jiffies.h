#pragma once
// The tick counter: HZ ticks a second.
#define HZ 100

// Advances once the periodic tick runs; until then time stands still.
extern volatile unsigned long jiffies;
