/*
 * I/O errors of the first virtio disk, injected by the host at sector
 * 2048 for reads and sector 8192 for writes: a read through busybox dd
 * fails with EIO (the kernel logs the request and buffer errors), a
 * synchronous write over the bad sector reports EIO once, and a later
 * synchronous write elsewhere succeeds.
 */
#include "check.h"
#include "exec.h"
#include "uapi.h"

#define NR_pwrite64 181
#define BW_O_RDWR 2
#define BW_O_SYNC 0x101000

static unsigned char buf[8192];

static long pwrite64(int fd, const void *p, unsigned long n, long long pos)
{
    return syscall6(NR_pwrite64, fd, (long)p, (long)n, 0, (long)(pos & 0xffffffff), (long)(pos >> 32));
}

int main(void)
{
    CHECK(1, run_sh("mkdir -p /dev && mount -t devtmpfs devtmpfs /dev") == 0);
    /* dd reports the failed read and exits with status 1. */
    CHECK(2, run_sh("dd if=/dev/vda of=/dev/null bs=4096 skip=256 count=1") == 0x100);

    int fd = sys_open("/dev/vda", BW_O_RDWR | BW_O_SYNC, 0);
    CHECK(3, fd >= 0);
    memset(buf, 0x3c, sizeof(buf));
    CHECK(4, pwrite64(fd, buf, 4096, 8192LL * 512) == -EIO);
    CHECK(5, pwrite64(fd, buf, 4096, 16384LL * 512) == 4096);
    CHECK(6, sys_close(fd) == 0);
    return 0;
}
