#pragma once
// Portable: the host build uses the ARM register frame as it is.
#include "../../../../../arch/arm/include/asm/ptrace.h"
