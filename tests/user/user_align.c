/*
 * Misaligned transfers from user mode: plain LDR/STR/LDRH (done by the
 * hardware once alignment checking is off) and the ones the kernel
 * emulates: LDM/STM with and without write-back, LDRD/STRD, in ARM and in
 * Thumb-2 encodings (the build decides which).
 */
#include "check.h"

static u8 buf[64] __attribute__((aligned(8)));

static u32 le32(const u8 *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((u32)p[3] << 24); }

int main(void)
{
    for (int i = 0; i < 64; i++)
        buf[i] = (u8)(i + 1);

    /* Handled by the hardware. */
    volatile u32 *w = (volatile u32 *)(buf + 1);
    CHECK(1, *w == le32(buf + 1));
    *w = 0xa1b2c3d4;
    CHECK(2, le32(buf + 1) == 0xa1b2c3d4);
    volatile u16 *h = (volatile u16 *)(buf + 5);
    CHECK(3, *h == (buf[5] | (buf[6] << 8)));

    /* LDM from an address ending in 2. */
    unsigned long a = 0, b = 0, c = 0;
    u8 *p = buf + 10;
    __asm__ __volatile__("ldm %3, {r4, r5, r6}\n\t"
                         "mov %0, r4\n\t"
                         "mov %1, r5\n\t"
                         "mov %2, r6"
                         : "=r"(a), "=r"(b), "=r"(c)
                         : "r"(p)
                         : "r4", "r5", "r6", "memory");
    CHECK(10, a == le32(buf + 10) && b == le32(buf + 14) && c == le32(buf + 18));

    /* LDM with write-back. */
    u8 *q = buf + 22;
    __asm__ __volatile__("ldm %2!, {r4, r5}\n\t"
                         "mov %0, r4\n\t"
                         "mov %1, r5"
                         : "=r"(a), "=r"(b), "+r"(q)
                         :
                         : "r4", "r5", "memory");
    CHECK(11, a == le32(buf + 22) && b == le32(buf + 26) && q == buf + 30);

    /* STM to an odd address. */
    p = buf + 33;
    __asm__ __volatile__("mov r4, %1\n\t"
                         "mov r5, %2\n\t"
                         "stm %0, {r4, r5}"
                         :
                         : "r"(p), "r"(0x11223344), "r"(0x55667788)
                         : "r4", "r5", "memory");
    CHECK(12, le32(buf + 33) == 0x11223344 && le32(buf + 37) == 0x55667788);

    /* LDRD and STRD at a misaligned address. */
    p = buf + 42;
    __asm__ __volatile__("ldrd r4, r5, [%2]\n\t"
                         "mov %0, r4\n\t"
                         "mov %1, r5"
                         : "=r"(a), "=r"(b)
                         : "r"(p)
                         : "r4", "r5", "memory");
    CHECK(20, a == le32(buf + 42) && b == le32(buf + 46));
    p = buf + 51;
    __asm__ __volatile__("mov r4, %1\n\t"
                         "mov r5, %2\n\t"
                         "strd r4, r5, [%0]"
                         :
                         : "r"(p), "r"(0xcafef00d), "r"(0x0badf00d)
                         : "r4", "r5", "memory");
    CHECK(21, le32(buf + 51) == 0xcafef00d && le32(buf + 55) == 0x0badf00d);
    /* The bytes around the stores are untouched. */
    CHECK(22, buf[50] == 51 && buf[59] == 60);
    return 0;
}
