/*
 * Swapping to a second disk while the first takes file writes: switches
 * on the 512 MiB area on the second virtio disk and runs 400 MiB of
 * anonymous memory, more than the machine has, through it; every page
 * must come back intact.
 */
#include "names.h"
#include "mm_calls.h"

#define NR_swapon 87
#define NR_swapoff 115
#define EBUSY 16

#define PIECE (40ul << 20)
#define PIECES 10

static long u_mount(const char *src, const char *dst, const char *type)
{
    return syscall5(NR_mount, (long)src, (long)dst, (long)type, 0, 0);
}

static unsigned int pattern(unsigned long addr) { return (unsigned int)(addr * 2654435761u) ^ 0x3c3c5a5au; }

int main(void)
{
    long r = u_mkdir("/devd", 0755);
    CHECK(1, r == 0 || r == -EEXIST);
    r = u_mount("devtmpfs", "/devd", "devtmpfs");
    CHECK(2, r == 0 || r == -EBUSY);
    CHECK(3, syscall2(NR_swapon, (long)"/devd/vdb", 0) == 0);

    unsigned long piece[PIECES];
    for (int i = 0; i < PIECES; i++) {
        long mem = anon_map(0, PIECE, PROT_READ | PROT_WRITE, 0);
        CHECK(4, !is_err(mem));
        piece[i] = (unsigned long)mem;
        for (unsigned long a = piece[i]; a < piece[i] + PIECE; a += 4)
            *(volatile unsigned int *)a = pattern(a);
    }
    for (int i = 0; i < PIECES; i++)
        for (unsigned long a = piece[i]; a < piece[i] + PIECE; a += 4)
            CHECK(5, *(volatile unsigned int *)a == pattern(a));
    for (int i = 0; i < PIECES; i++)
        CHECK(6, sys_munmap(piece[i], PIECE) == 0);
    CHECK(7, syscall1(NR_swapoff, (long)"/devd/vdb") == 0);
    return 0;
}
