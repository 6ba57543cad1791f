/*
 * Swapping to a disk: the first virtio disk is a blank area formatted by
 * the host's formatting tool. Switches it on, fills more anonymous memory
 * than the machine has with a pattern, reads it all back, checks that
 * /proc/swaps shows the area in use, and switches it off again with part
 * of the memory still out, which must all come back intact.
 */
#include "names.h"
#include "mm_calls.h"

#define NR_swapon 87
#define NR_swapoff 115
// Discard the whole area at swapon and each cluster as it empties.
#define SWAP_FLAG_DISCARD 0x10000
#define EBUSY 16

/* In pieces: one mapping may not be larger than memory. */
#define PIECE (40ul << 20)
#define PIECES 8
#define FILL (PIECE * PIECES)

static char buf[4096];

static long u_mount(const char *src, const char *dst, const char *type)
{
    return syscall5(NR_mount, (long)src, (long)dst, (long)type, 0, 0);
}

/* The Used column of the area's line in /proc/swaps, -1 without a line. */
static long swaps_used(const char *name)
{
    long fd = u_open("/proc/swaps", O_RDONLY, 0);
    if (fd < 0)
        return -2;
    long n = u_read(fd, buf, sizeof(buf) - 1);
    u_close(fd);
    if (n < 0)
        return -3;
    buf[n] = 0;
    sys_write(1, buf, n);
    size_t len = strlen(name);
    for (char *line = buf; *line; ) {
        char *end = line;
        while (*end && *end != '\n')
            end++;
        if (!memcmp(line, name, len) && (line[len] == ' ' || line[len] == '\t')) {
            /* name, type, size, used */
            char *p = line + len;
            for (int field = 0; field < 2; field++) {
                while (*p == ' ' || *p == '\t')
                    p++;
                while (*p && *p != ' ' && *p != '\t')
                    p++;
            }
            while (*p == ' ' || *p == '\t')
                p++;
            long used = 0;
            while (*p >= '0' && *p <= '9')
                used = used * 10 + (*p++ - '0');
            return used;
        }
        line = *end ? end + 1 : end;
    }
    return -1;
}

static unsigned int pattern(unsigned long addr) { return (unsigned int)(addr * 2654435761u) ^ 0x5a5a1234u; }

static void fill(unsigned long from, unsigned long len)
{
    for (unsigned long a = from; a < from + len; a += 4)
        *(volatile unsigned int *)a = pattern(a);
}

static int intact(unsigned long from, unsigned long len)
{
    for (unsigned long a = from; a < from + len; a += 4)
        if (*(volatile unsigned int *)a != pattern(a))
            return 0;
    return 1;
}

int main(void)
{
    long r = u_mkdir("/proc", 0755);
    CHECK(1, r == 0 || r == -EEXIST);
    r = u_mount("proc", "/proc", "proc");
    CHECK(2, r == 0 || r == -EBUSY);
    r = u_mkdir("/devd", 0755);
    CHECK(3, r == 0 || r == -EEXIST);
    r = u_mount("devtmpfs", "/devd", "devtmpfs");
    CHECK(4, r == 0 || r == -EBUSY);

    CHECK(5, syscall2(NR_swapon, (long)"/devd/vda", SWAP_FLAG_DISCARD) == 0);
    CHECK(6, syscall2(NR_swapon, (long)"/devd/vda", 0) == -EBUSY);
    CHECK(7, swaps_used("/devd/vda") == 0);

    unsigned long piece[PIECES];
    for (int i = 0; i < PIECES; i++) {
        long mem = anon_map(0, PIECE, PROT_READ | PROT_WRITE, 0);
        CHECK(8, !is_err(mem));
        piece[i] = (unsigned long)mem;
        fill(piece[i], PIECE);
    }
    for (int i = 0; i < PIECES; i++)
        CHECK(9, intact(piece[i], PIECE));
    CHECK(10, swaps_used("/devd/vda") > 0);

    /* The first piece fits in memory and is partly out: swapoff must
     * bring every page of it back. */
    for (int i = 1; i < PIECES; i++)
        CHECK(11, sys_munmap(piece[i], PIECE) == 0);
    CHECK(12, swaps_used("/devd/vda") > 0);
    CHECK(13, syscall1(NR_swapoff, (long)"/devd/vda") == 0);
    CHECK(14, swaps_used("/devd/vda") == -1);
    CHECK(15, intact(piece[0], PIECE));
    CHECK(16, syscall1(NR_swapoff, (long)"/devd/vda") == -EINVAL);
    CHECK(17, sys_munmap(piece[0], PIECE) == 0);
    return 0;
}
