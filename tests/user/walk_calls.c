/*
 * The root, working-directory and umask calls from user mode: umask
 * returns the old mask and keeps only permission bits; the name-taking
 * calls refuse bad pointers, empty names and names of 4096 bytes or more
 * before walking anything; chdir and chroot through the root file system;
 * fchdir refuses a descriptor that is not open.
 */
#include "check.h"
#include "uapi.h"

#define __NR_chdir 12
#define __NR_umask 60
#define __NR_chroot 61
#define __NR_fchdir 133
#define ENAMETOOLONG 36
#define EBADF 9

static char long_name[4200];

int main(void)
{
    /* PID 1 starts with umask 022, and its children inherit it. */
    CHECK(1, syscall1(__NR_umask, 027) == 022);
    CHECK(2, syscall1(__NR_umask, 0177777) == 027);
    CHECK(3, syscall1(__NR_umask, 022) == 0777);

    CHECK(10, syscall1(__NR_chdir, 0) == -EFAULT);
    CHECK(11, syscall1(__NR_chdir, 0xc0000000) == -EFAULT);
    CHECK(12, syscall1(__NR_chdir, (long)"") == -ENOENT);
    memset(long_name, 'a', 4096);
    long_name[4096] = 0;
    CHECK(13, syscall1(__NR_chdir, (long)long_name) == -ENAMETOOLONG);
    CHECK(14, syscall1(__NR_chroot, (long)long_name) == -ENAMETOOLONG);
    CHECK(15, syscall1(__NR_chroot, 0) == -EFAULT);

    /* Through the tree: rootfs is the root, ".." at the root stays there. */
    CHECK(16, syscall1(__NR_chdir, (long)"/") == 0);
    CHECK(17, syscall1(__NR_chdir, (long)"/../..//.") == 0);
    CHECK(18, syscall1(__NR_chdir, (long)"/not-there") == -ENOENT);
    CHECK(19, syscall1(__NR_chdir, (long)"..") == 0);
    CHECK(22, syscall1(__NR_chroot, (long)"/") == 0);
    CHECK(23, syscall1(__NR_chroot, (long)"/not-there/x") == -ENOENT);
    /* 4095 bytes with the NUL is not too long; its component is. */
    long_name[0] = '/';
    long_name[4095] = 0;
    CHECK(24, syscall1(__NR_chdir, (long)long_name) == -ENAMETOOLONG);

    CHECK(20, syscall1(__NR_fchdir, 1000) == -EBADF);
    CHECK(21, syscall1(__NR_fchdir, -1) == -EBADF);
    return 0;
}
