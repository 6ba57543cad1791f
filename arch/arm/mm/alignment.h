#pragma once
// Instruction decoding of the alignment fix-up (alignment.cpp), kept apart
// from the fault handling so that it can be checked on its own.
#include <norix/types.h>

#define BAD_INSTR 0xdeadc0de
#define PSR_IT_MASK 0x0600fc00u

// The ARM equivalent of a 16-bit Thumb load or store, or BAD_INSTR.
u32 thumb2arm(u16 tinstr);
// The CPSR after one instruction of an IT block has run.
unsigned long it_advance(unsigned long cpsr);
