#pragma once
// Portable: the host build uses the ARM definitions as they are.
#include "../../../../../arch/arm/include/asm/thread_info.h"
