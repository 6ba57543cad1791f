#pragma once
// The ARM register frame, so that code reading it builds on the host (and
// never picks up the build machine's own register-frame header).
#ifndef PSR_I_BIT
#define PSR_I_BIT 0x00000080u
#define PSR_F_BIT 0x00000040u
#endif
#include "../../../../../arch/arm/include/asm/ptrace.h"
