#pragma once
// A rate differs significantly from its reference when it moved by more
// than 10 percent of it.
#include <norix/types.h>

static inline bool dim_significant_diff(int val, int ref)
{
    if (!ref)
        return false;
    u64 diff = val > ref ? (u64)((s64)val - ref) : (u64)((s64)ref - val);
    return diff * 100 / (u64)(ref < 0 ? -(s64)ref : ref) > 10;
}
