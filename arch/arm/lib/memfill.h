#pragma once
// Word-pattern fills behind memset32 and memset64.
#include <norix/types.h>

extern "C" void *__memset32(u32 *s, u32 v, size_t n);
extern "C" void *__memset64(u32 *s, u32 low, size_t n, u32 high);
