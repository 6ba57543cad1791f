/*
 * The unmount call from user mode: an undefined flag is refused before the
 * name is looked up, a name that is not a mount's root and the locked root
 * mount are refused, and a bad name pointer faults.
 */
#include "check.h"
#include "uapi.h"

#define NR_UMOUNT 52
#define MNT_FORCE 0x1
#define MNT_DETACH 0x2
#define UMOUNT_NOFOLLOW 0x8

static long sys_umount(const char *name, int flags) { return syscall2(NR_UMOUNT, (long)name, flags); }

int main(void)
{
    /* Flags are checked first: even a bad pointer is not read. */
    CHECK(1, sys_umount((const char *)1, 0x10) == -EINVAL);
    CHECK(2, sys_umount("/", 0x80000000) == -EINVAL);

    CHECK(3, sys_umount((const char *)1, 0) == -EFAULT);
    CHECK(4, sys_umount("/no-such-name", 0) == -ENOENT);
    CHECK(5, sys_umount("/no-such-name", UMOUNT_NOFOLLOW) == -ENOENT);

    /* The root mount is locked in the initial namespace. */
    CHECK(6, sys_umount("/", 0) == -EINVAL);
    CHECK(7, sys_umount("/", MNT_DETACH) == -EINVAL);
    CHECK(8, sys_umount("/", MNT_FORCE) == -EINVAL);
    return 0;
}
