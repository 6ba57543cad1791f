/*
 * SEEK_DATA and SEEK_HOLE over files of a read-only ext4 volume that
 * /ext4/run.sh mounts on /mnt: "sparse" has 4 KiB of data, a 1 MiB hole
 * and 4 KiB of data; "dense" has no hole; "prealloc" has two unwritten
 * blocks between written ones; "inline" keeps
 * its bytes in the inode. /ext4/done.sh unmounts. Exits with the first
 * failing check.
 */
#include "check.h"
#include "exec.h"

#define NR_lseek 19
#define SEEK_DATA 3
#define SEEK_HOLE 4
#define ENXIO 6

static long seek(long fd, long off, int whence) { return syscall3(NR_lseek, fd, off, whence); }

static int run_script(const char *path)
{
    pid_t pid = sys_fork_exec();
    if (pid == 0) {
        char *argv[] = { "sh", (char *)path, 0 };
        char *envp[] = { "PATH=/bin", "HOME=/", 0 };
        long ret = sys_execve("/bin/busybox", argv, envp);
        sys_exit_group(100 + (int)-ret);
    }
    int status = -1;
    if (sys_wait4(pid, &status, 0, 0) != pid)
        return -1;
    return status;
}

int main(void)
{
    CHECK(1, run_script("/ext4/run.sh") == 0);
    const long mib = 1 << 20, size = 4096 + mib + 4096;

    long fd = sys_open("/mnt/sparse", O_RDONLY, 0);
    CHECK(2, fd >= 0);
    CHECK(3, seek(fd, 0, SEEK_DATA) == 0);
    CHECK(4, seek(fd, 0, SEEK_HOLE) == 4096);
    CHECK(5, seek(fd, 100, SEEK_HOLE) == 4096);
    CHECK(6, seek(fd, 4096, SEEK_DATA) == 4096 + mib);
    CHECK(7, seek(fd, 4096 + mib + 10, SEEK_DATA) == 4096 + mib + 10);
    /* The end of the file is a hole of its own. */
    CHECK(8, seek(fd, 4096 + mib, SEEK_HOLE) == size);
    CHECK(9, seek(fd, size, SEEK_DATA) == -ENXIO);
    CHECK(10, seek(fd, size, SEEK_HOLE) == -ENXIO);
    CHECK(11, seek(fd, -1, SEEK_DATA) == -ENXIO);
    /* The position stays where the last good seek put it. */
    CHECK(12, seek(fd, 0, 1) == size);
    sys_close(fd);

    fd = sys_open("/mnt/dense", O_RDONLY, 0);
    CHECK(20, fd >= 0);
    CHECK(21, seek(fd, 5000, SEEK_DATA) == 5000);
    CHECK(22, seek(fd, 0, SEEK_HOLE) == 3 * 4096);
    sys_close(fd);

    fd = sys_open("/mnt/inline", O_RDONLY, 0);
    CHECK(30, fd >= 0);
    CHECK(31, seek(fd, 3, SEEK_DATA) == 3);
    CHECK(32, seek(fd, 0, SEEK_HOLE) == 20);
    sys_close(fd);

    /* Unwritten blocks with nothing cached read as a hole. */
    fd = sys_open("/mnt/prealloc", O_RDONLY, 0);
    CHECK(35, fd >= 0);
    CHECK(36, seek(fd, 0, SEEK_HOLE) == 4096);
    CHECK(37, seek(fd, 4096, SEEK_DATA) == 3 * 4096);
    CHECK(38, seek(fd, 5000, SEEK_HOLE) == 5000);
    sys_close(fd);

    CHECK(40, run_script("/ext4/done.sh") == 0);
    return 0;
}
