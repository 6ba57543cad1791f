#pragma once
// Fixed-point logarithms: the result is the logarithm times 2^24.
#include <norix/types.h>

unsigned int intlog2(u32 value);
unsigned int intlog10(u32 value);
