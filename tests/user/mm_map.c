/*
 * Building an address space from user mode: brk up and down, mmap with a
 * hint, MAP_FIXED and top-down placement, munmap holes, mremap growing in
 * place and moving, untouched memory reading as zero, and the calls' bad
 * input.
 */
#include "mm_calls.h"

#define P PAGE_SIZE

static void check_brk(void)
{
    unsigned long b0 = sys_brk(0);
    CHECK(1, b0 >= 0x10000 && !(b0 & (P - 1)));
    /* An unaligned end is returned as given. */
    CHECK(2, sys_brk(b0 + 10000) == (long)(b0 + 10000));
    CHECK(3, peek(b0 + 5000) == 0);
    poke(b0 + 9999, 0x11);
    poke(b0 + 2 * P, 0x22);
    /* Down: the pages above the new end are gone, and come back zeroed. */
    CHECK(4, sys_brk(b0 + P) == (long)(b0 + P));
    CHECK(5, sys_brk(b0 + 3 * P) == (long)(b0 + 3 * P));
    CHECK(6, peek(b0 + 2 * P) == 0);
    /* Below the start, or into another mapping: the old break. */
    CHECK(7, sys_brk(b0 - P) == (long)(b0 + 3 * P));
    unsigned long other = b0 + 16 * P;
    CHECK(8, anon_map(other, P, PROT_READ, MAP_FIXED) == (long)other);
    CHECK(9, sys_brk(b0 + 32 * P) == (long)(b0 + 3 * P));
    CHECK(10, sys_munmap(other, P) == 0);
    CHECK(11, sys_brk(b0) == (long)b0);
}

static void check_placement(void)
{
    /* A free, aligned hint is taken. */
    unsigned long hint = 0x40000000;
    CHECK(20, anon_map(hint, 4 * P, PROT_READ | PROT_WRITE, 0) == (long)hint);
    poke(hint + P, 0x33);
    /* An occupied one is not. */
    long other = anon_map(hint + P, P, PROT_READ, 0);
    CHECK(21, !is_err(other) && ((unsigned long)other + P <= hint || (unsigned long)other >= hint + 4 * P));
    CHECK(22, sys_munmap(other, P) == 0);
    /* MAP_FIXED replaces what was there with fresh memory. */
    CHECK(23, anon_map(hint + P, P, PROT_READ | PROT_WRITE, MAP_FIXED) == (long)(hint + P));
    CHECK(24, peek(hint + P) == 0);
    CHECK(25, anon_map(hint, P, PROT_READ, MAP_FIXED_NOREPLACE) == -17 /* EEXIST */);

    /* Without a hint, mappings go top-down below the stack; with an
     * unlimited stack (the launcher's parent has one) the legacy layout
     * goes bottom-up from 0x40000000. */
    long a1 = anon_map(0, 3 * P, PROT_READ, 0);
    long a2 = anon_map(0, 3 * P, PROT_READ, 0);
    CHECK(26, !is_err(a1) && !is_err(a2));
    if ((unsigned long)a1 >= 0x80000000ul) {
        CHECK(27, (unsigned long)a1 < STACK_START && (unsigned long)a2 < (unsigned long)a1);
    } else {
        CHECK(28, (unsigned long)a1 >= 0x40000000ul && (unsigned long)a2 > (unsigned long)a1);
        CHECK(29, (unsigned long)a1 >= hint + 4 * P || (unsigned long)a1 + 3 * P <= hint);
    }
    CHECK(19, sys_munmap(a1, 3 * P) == 0 && sys_munmap(a2, 3 * P) == 0);

    /* Punch a hole; the neighbours stay. */
    for (int i = 0; i < 4; i++)
        poke(hint + i * P, (unsigned char)(0x40 + i));
    CHECK(30, sys_munmap(hint + 2 * P, P) == 0);
    CHECK(31, peek(hint + P) == 0x41 && peek(hint + 3 * P) == 0x43);
    CHECK(32, anon_map(hint + 2 * P, P, PROT_READ, MAP_FIXED_NOREPLACE) == (long)(hint + 2 * P));
    CHECK(33, sys_munmap(hint + 2 * P, P) == 0);
    /* An unmap across the hole takes both sides. */
    CHECK(34, sys_munmap(hint + P, 3 * P) == 0);
    CHECK(35, anon_map(hint + P, 3 * P, PROT_READ, MAP_FIXED_NOREPLACE) == (long)(hint + P));
    CHECK(36, sys_munmap(hint, 4 * P) == 0);
}

static void check_mremap(void)
{
    unsigned long a = 0x50000000;
    CHECK(40, anon_map(a, 2 * P, PROT_READ | PROT_WRITE, MAP_FIXED) == (long)a);
    poke(a, 0x51);
    poke(a + P, 0x52);
    /* Grows in place when the room after it is free. */
    CHECK(41, sys_mremap(a, 2 * P, 4 * P, 0, 0) == (long)a);
    CHECK(42, peek(a + P) == 0x52 && peek(a + 3 * P) == 0);
    /* Blocked: refused without MREMAP_MAYMOVE, moved with it. */
    CHECK(43, anon_map(a + 4 * P, P, PROT_READ, MAP_FIXED) == (long)(a + 4 * P));
    CHECK(44, sys_mremap(a, 4 * P, 8 * P, 0, 0) == -ENOMEM);
    long b = sys_mremap(a, 4 * P, 8 * P, MREMAP_MAYMOVE, 0);
    CHECK(45, !is_err(b) && b != (long)a);
    CHECK(46, peek(b) == 0x51 && peek(b + P) == 0x52 && peek(b + 7 * P) == 0);
    CHECK(47, anon_map(a, 4 * P, PROT_READ, MAP_FIXED_NOREPLACE) == (long)a);
    /* Shrinking keeps the address. */
    CHECK(48, sys_mremap(b, 8 * P, 2 * P, 0, 0) == b);
    CHECK(49, sys_munmap(a, 5 * P) == 0 && sys_munmap(b, 2 * P) == 0);
}

static void check_zero_reads(void)
{
    long a = anon_map(0, 16 * P, PROT_READ | PROT_WRITE, 0);
    CHECK(50, !is_err(a));
    unsigned int sum = 0;
    for (int i = 0; i < 16; i++)
        sum += peek(a + i * P) + peek(a + i * P + P - 1);
    CHECK(51, sum == 0);
    /* A write after the read gets a page of its own. */
    poke(a + 3 * P + 7, 0x77);
    CHECK(52, peek(a + 3 * P + 7) == 0x77 && peek(a + 4 * P + 7) == 0 && peek(a + 2 * P + 7) == 0);
    CHECK(53, sys_munmap(a, 16 * P) == 0);
}

static void check_bad_input(void)
{
    unsigned long a = 0x60000000;
    CHECK(60, anon_map(a, 2 * P, PROT_READ, MAP_FIXED) == (long)a);
    CHECK(61, sys_munmap(a + 1, P) == -EINVAL);
    CHECK(62, sys_munmap(a, 0) == -EINVAL);
    CHECK(63, sys_munmap(a, 0xfffff000ul) == -EINVAL);
    CHECK(64, anon_map(0, 0, PROT_READ, 0) == -EINVAL);
    CHECK(65, sys_mmap(0, P, PROT_READ, MAP_ANONYMOUS, -1, 0) == -EINVAL);
    CHECK(66, anon_map(4096, P, PROT_READ, MAP_FIXED) == -EINVAL);
    CHECK(67, sys_mmap(0, 16 * P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0xfffffff8ul) == -EOVERFLOW);
    /* mprotect over a hole, with unknown bits, growing down a plain area. */
    CHECK(68, sys_mprotect(a, 3 * P, PROT_READ | PROT_WRITE) == -ENOMEM);
    CHECK(69, sys_mprotect(a, P, 0x100) == -EINVAL);
    CHECK(70, sys_mprotect(a, P, PROT_READ | PROT_GROWSDOWN) == -EINVAL);
    /* Nothing was changed by the failures. */
    CHECK(71, sys_mprotect(a, 2 * P, PROT_READ | PROT_WRITE) == 0);
    poke(a + P, 1);
    CHECK(72, sys_munmap(a, 2 * P) == 0);
}

int main(void)
{
    check_brk();
    check_placement();
    check_mremap();
    check_zero_reads();
    check_bad_input();
    return 0;
}
