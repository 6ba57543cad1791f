// The alignment fix-up's decoding: 16-bit Thumb loads and stores turned
// into their ARM equivalents (every row of the conversion, and the
// encodings it refuses), and the IT-block state after one instruction.
#include "../../../arch/arm/mm/alignment.h"

#include <gtest/gtest.h>

TEST(Alignment, ThumbToArm)
{
    struct {
        u16 thumb;
        u32 arm;
    } cases[] = {
        { 0x47ff, BAD_INSTR },  // below the loads and stores
        { 0xd000, BAD_INSTR },  // above them
        { 0x4f01, 0xe59f7004 }, // LDR r7, [pc, #4]
        { 0x5000, 0xe7800000 }, // STR r0, [r0, r0]
        { 0x5e8a, 0xe19120f2 }, // LDRSH r2, [r1, r2]
        { 0x6048, 0xe5810004 }, // STR r0, [r1, #4]
        { 0x7c48, 0xe5d10011 }, // LDRB r0, [r1, #17]
        { 0x8048, 0xe1c100b2 }, // STRH r0, [r1, #2]
        { 0x8fff, 0xe1d773be }, // LDRH r7, [r7, #62]: the offset split over two fields
        { 0x9a03, 0xe59d200c }, // LDR r2, [sp, #12]
        { 0xa000, BAD_INSTR },  // ADD r0, pc, #0
        { 0xb501, 0xe92d4001 }, // PUSH {r0, lr}
        { 0xb402, 0xe92d0002 }, // PUSH {r1}
        { 0xbd02, 0xe8bd8002 }, // POP {r1, pc}
        { 0xbc80, 0xe8bd0080 }, // POP {r7}
        { 0xb000, BAD_INSTR },  // ADD sp, #0: not a push or pop
        { 0xc105, 0xe8a10005 }, // STMIA r1!, {r0, r2}
        { 0xc906, 0xe8910006 }, // LDMIA r1, {r1, r2}: the base is loaded, no write-back
        { 0xc904, 0xe8b10004 }, // LDMIA r1!, {r2}
    };
    for (const auto &c : cases)
        EXPECT_EQ(thumb2arm(c.thumb), c.arm) << std::hex << c.thumb;
}

// ITSTATE<7:2> sits in CPSR bits 15:10, ITSTATE<1:0> in bits 26:25.
static unsigned long itstate(unsigned int it)
{
    return ((unsigned long)(it >> 2) << 10) | ((unsigned long)(it & 3) << 25);
}

TEST(Alignment, ItBlockAdvance)
{
    const unsigned long other = 0x80000030; // N, T and a mode bit stay as they are
    struct {
        unsigned int before, after;
    } cases[] = {
        { 0x00, 0x00 }, // no IT block
        { 0x08, 0x00 }, // the block's last instruction: the state clears
        { 0xa8, 0x00 },
        { 0x0c, 0x18 }, // ITSTATE<4:0> shifts left, the base condition stays
        { 0x04, 0x08 },
        { 0x13, 0x06 },
        { 0xe3, 0xe6 },
    };
    for (const auto &c : cases)
        EXPECT_EQ(it_advance(other | itstate(c.before)), other | itstate(c.after)) << std::hex << c.before;
}
