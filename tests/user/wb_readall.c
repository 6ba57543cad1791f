/*
 * Reading a whole disk larger than memory through its page cache: 1 GiB
 * of a sparse virtio disk on a 256 MiB machine, 1 MiB per read, as cat
 * does. The clean cached blocks must be reclaimed as the read goes on.
 */
#include "names.h"

#define EBUSY 16
#define MiB (1ul << 20)
#define TOTAL (1024 * MiB)

static char chunk[MiB];

static long u_mount(const char *src, const char *dst, const char *type)
{
    return syscall5(NR_mount, (long)src, (long)dst, (long)type, 0, 0);
}

int main(void)
{
    long r = u_mkdir("/devd", 0755);
    CHECK(1, r == 0 || r == -EEXIST);
    r = u_mount("devtmpfs", "/devd", "devtmpfs");
    CHECK(2, r == 0 || r == -EBUSY);

    long fd = u_open("/devd/vda", O_RDONLY, 0);
    CHECK(3, fd >= 0);
    unsigned long total = 0;
    for (;;) {
        long n = u_read(fd, chunk, MiB);
        CHECK(4, n >= 0);
        if (n == 0)
            break;
        CHECK(5, chunk[0] == 0 && chunk[n - 1] == 0);
        total += (unsigned long)n;
    }
    CHECK(6, total == TOTAL);
    u_close(fd);
    return 0;
}
