#pragma once
// The capability bits are plain constants: the architecture's own header.
#include "../../../../../arch/arm/include/asm/hwcap.h"
