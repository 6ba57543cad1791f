#pragma once
// Portable: the host build uses the ARM lock words as they are.
#include "../../../../../arch/arm/include/asm/spinlock_types.h"
