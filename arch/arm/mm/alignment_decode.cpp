// Decoding for the alignment fix-up: 16-bit Thumb loads and stores as
// their ARM equivalents, and the IT-block state after an instruction.
#include "alignment.h"

u32 thumb2arm(u16 tinstr)
{
    u32 L = (tinstr & (1u << 11)) >> 11;

    if (tinstr < 0x4800 || tinstr > 0xcfff)
        return BAD_INSTR;
    switch ((tinstr & 0xf800) >> 11) {
    case 9: // LDR Rd, [pc, #imm8 * 4]
        return 0xe59f0000 | ((tinstr & 0x0700) << 4) | ((tinstr & 0xff) << 2);
    case 10:
    case 11: { // register offset
        static const u32 subset[8] = {
            0xe7800000, // STR
            0xe18000b0, // STRH
            0xe7c00000, // STRB
            0xe19000d0, // LDRSB
            0xe7900000, // LDR
            0xe19000b0, // LDRH
            0xe7d00000, // LDRB
            0xe19000f0, // LDRSH
        };
        return subset[(tinstr & 0x0e00) >> 9] | ((tinstr & 0x0007) << 12) | ((tinstr & 0x0038) << 13) |
               ((tinstr & 0x01c0) >> 6);
    }
    case 12:
    case 13:
    case 14:
    case 15: // STR/LDR (word or byte) immediate
        return 0xe5800000 | ((tinstr & 0x1000) << 10) | (L << 20) | ((tinstr & 0x0038) << 13) |
               ((tinstr & 0x0007) << 12) | (((tinstr & 0x07c0) >> 6) << ((tinstr & 0x1000) ? 0 : 2));
    case 16:
    case 17: { // STRH/LDRH immediate
        u32 off = ((tinstr & 0x07c0) >> 6) << 1;
        return 0xe1c000b0 | (L << 20) | ((tinstr & 0x0038) << 13) | ((tinstr & 0x0007) << 12) |
               ((off & 0xf0) << 4) | (off & 0x0f);
    }
    case 18:
    case 19: // STR/LDR Rd, [sp, #imm8 * 4]
        return 0xe58d0000 | (L << 20) | ((tinstr & 0x0700) << 4) | ((tinstr & 0x00ff) << 2);
    case 20:
    case 21: // ADD Rd, pc/sp
        break;
    case 22:
    case 23: // PUSH/POP
        if ((tinstr & 0x0600) == 0x0400) {
            static const u32 subset[4] = { 0xe92d0000, 0xe92d4000, 0xe8bd0000, 0xe8bd8000 };
            return subset[(L << 1) | ((tinstr & 0x0100) >> 8)] | (tinstr & 0x00ff);
        }
        break;
    case 24:
    case 25: { // STMIA/LDMIA Rn!
        u32 rn = (tinstr & 0x0700) >> 8;
        u32 writeback = (L && (tinstr & (1u << rn))) ? 0 : (1u << 21);
        return 0xe8800000 | writeback | (L << 20) | (rn << 16) | (tinstr & 0x00ff);
    }
    }
    return BAD_INSTR;
}

// The next state of an IT block after one of its instructions.
unsigned long it_advance(unsigned long cpsr)
{
    if ((cpsr & 0x06000400) == 0) // the last instruction of the block
        return cpsr & ~PSR_IT_MASK;
    const unsigned long mask = 0x06001c00; // ITSTATE<4:0>
    unsigned long it = cpsr & mask;
    it <<= 1;
    it |= it >> (27 - 10); // bit 2 of ITSTATE moves from CPSR bit 12 to 25
    it &= mask;
    return (cpsr & ~mask) | it;
}
