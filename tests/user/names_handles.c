/*
 * File handles: a handle made for a tmpfs file opens that file again (also
 * after its dentry is gone from the path), a short buffer reports the size
 * needed, a deleted file's handle is stale, decoding needs the read-search
 * capability, bad flags and sizes are refused, and a file system without
 * handle support (ramfs) says so.
 */
#include "names.h"

#define NR_mount 21
#define NR_umount2 52
#define NR_name_to_handle_at 370
#define NR_open_by_handle_at 371
#define AT_SYMLINK_FOLLOW 0x400
#define AT_EMPTY_PATH 0x1000
#define AT_HANDLE_FID 0x200
#define ESTALE 116
#define ELOOP 40
#define MAX_HANDLE_SZ 128

struct handle {
    u32 handle_bytes;
    int handle_type;
    unsigned char f_handle[MAX_HANDLE_SZ];
};

static long u_mount(const char *src, const char *dst, const char *type, unsigned long flags, const void *data)
{
    return syscall5(NR_mount, (long)src, (long)dst, (long)type, flags, (long)data);
}
static long u_umount(const char *dst) { return syscall2(NR_umount2, (long)dst, 0); }
static long name_to_handle(int dfd, const char *name, struct handle *h, int *mnt_id, int flags)
{
    return syscall5(NR_name_to_handle_at, dfd, (long)name, (long)h, (long)mnt_id, flags);
}
static long open_by_handle(int mfd, struct handle *h, int flags)
{
    return syscall3(NR_open_by_handle_at, mfd, (long)h, flags);
}

static struct handle file_h;

/* Without the capability even a valid handle is refused. */
static int unprivileged(void)
{
    CHECK(1, open_by_handle(AT_FDCWD, &file_h, O_RDONLY) == -EPERM);
    return 0;
}

int main(void)
{
    struct handle h;
    int mnt_id = -1, mnt_id2 = -1;
    char buf[16];

    u_mkdir("/fh-tmp", 0755);
    u_mkdir("/fh-ram", 0755);
    CHECK(1, u_mount("none", "/fh-tmp", "tmpfs", 0, 0) == 0);
    CHECK(2, u_mount("none", "/fh-ram", "ramfs", 0, 0) == 0);
    CHECK(3, make_file("/fh-tmp/f", "handle data", 11) == 0);
    CHECK(4, u_symlink("f", "/fh-tmp/l") == 0);

    /* Round trip: name to handle, handle to an open file with the data. */
    file_h.handle_bytes = MAX_HANDLE_SZ;
    CHECK(10, name_to_handle(AT_FDCWD, "/fh-tmp/f", &file_h, &mnt_id, 0) == 0);
    CHECK(11, file_h.handle_bytes == 12 && file_h.handle_type == 1);
    long dfd = u_open("/fh-tmp", O_RDONLY | O_DIRECTORY, 0);
    CHECK(12, dfd >= 0);
    h.handle_bytes = MAX_HANDLE_SZ;
    CHECK(13, name_to_handle(dfd, "", &h, &mnt_id2, AT_EMPTY_PATH) == 0);
    CHECK(14, mnt_id2 == mnt_id);
    long fd = open_by_handle(dfd, &file_h, O_RDONLY);
    CHECK(15, fd >= 0);
    CHECK(16, u_read(fd, buf, sizeof(buf)) == 11 && !memcmp(buf, "handle data", 11));
    u_close(fd);
    /* The directory's own handle opens the directory. */
    fd = open_by_handle(dfd, &h, O_RDONLY | O_DIRECTORY);
    CHECK(17, fd >= 0);
    u_close(fd);

    /* A symbolic link: its own handle without AT_SYMLINK_FOLLOW (and it
     * cannot be opened), the target's with it. */
    h.handle_bytes = MAX_HANDLE_SZ;
    CHECK(20, name_to_handle(AT_FDCWD, "/fh-tmp/l", &h, &mnt_id2, 0) == 0);
    CHECK(21, open_by_handle(dfd, &h, O_RDONLY) == -ELOOP);
    h.handle_bytes = MAX_HANDLE_SZ;
    CHECK(22, name_to_handle(AT_FDCWD, "/fh-tmp/l", &h, &mnt_id2, AT_SYMLINK_FOLLOW) == 0);
    CHECK(23, !memcmp(h.f_handle, file_h.f_handle, 12));

    /* Too small: the size needed comes back with the invalid type. */
    static const u32 short_sizes[] = { 0, 4, 11 };
    for (unsigned i = 0; i < sizeof(short_sizes) / sizeof(short_sizes[0]); i++) {
        h.handle_bytes = short_sizes[i];
        h.handle_type = 0;
        CHECK(30, name_to_handle(AT_FDCWD, "/fh-tmp/f", &h, &mnt_id2, 0) == -EOVERFLOW);
        CHECK(31, h.handle_bytes == 12 && h.handle_type == 255);
    }

    /* Bad flags and sizes. */
    h.handle_bytes = MAX_HANDLE_SZ;
    CHECK(40, name_to_handle(AT_FDCWD, "/fh-tmp/f", &h, &mnt_id2, 0x1) == -EINVAL);
    CHECK(41, name_to_handle(AT_FDCWD, "/fh-tmp/f", &h, &mnt_id2, 0x100) == -EINVAL);
    h.handle_bytes = MAX_HANDLE_SZ + 1;
    CHECK(42, name_to_handle(AT_FDCWD, "/fh-tmp/f", &h, &mnt_id2, 0) == -EINVAL);
    CHECK(43, open_by_handle(dfd, &h, O_RDONLY) == -EINVAL);
    h.handle_bytes = 0;
    CHECK(44, open_by_handle(dfd, &h, O_RDONLY) == -EINVAL);
    CHECK(45, open_by_handle(999, &file_h, O_RDONLY) == -EBADF);
    CHECK(46, name_to_handle(AT_FDCWD, "/fh-tmp/f", (struct handle *)1, &mnt_id2, 0) == -EFAULT);
    h.handle_bytes = MAX_HANDLE_SZ;
    CHECK(47, name_to_handle(AT_FDCWD, "/fh-tmp/f", &h, (int *)1, 0) == -EFAULT);
    CHECK(48, open_by_handle(dfd, (struct handle *)1, O_RDONLY) == -EFAULT);

    /* A handle of a garbage body, or of a deleted file, is stale. */
    memcpy(&h, &file_h, sizeof(h));
    h.f_handle[0] ^= 0xff;
    CHECK(50, open_by_handle(dfd, &h, O_RDONLY) == -ESTALE);
    CHECK(52, as_user(unprivileged) == 0);
    CHECK(53, u_unlink("/fh-tmp/f") == 0);
    CHECK(54, open_by_handle(dfd, &file_h, O_RDONLY) == -ESTALE);

    /* ramfs makes no handles, not even identifiers. */
    CHECK(60, make_file("/fh-ram/f", "x", 1) == 0);
    h.handle_bytes = MAX_HANDLE_SZ;
    CHECK(61, name_to_handle(AT_FDCWD, "/fh-ram/f", &h, &mnt_id2, 0) == -EOPNOTSUPP);
    CHECK(62, name_to_handle(AT_FDCWD, "/fh-ram/f", &h, &mnt_id2, AT_HANDLE_FID) == -EOPNOTSUPP);

    u_close(dfd);
    u_unlink("/fh-tmp/l");
    u_unlink("/fh-ram/f");
    CHECK(70, u_umount("/fh-tmp") == 0);
    CHECK(71, u_umount("/fh-ram") == 0);
    u_rmdir("/fh-tmp");
    u_rmdir("/fh-ram");
    return 0;
}
