// Reading directories: iterate_dir and the two getdents record formats.
#include <norix/file.h>
#include <norix/dcache.h>
#include <norix/uaccess.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/string.h>
#include <norix/syscalls.h>

int iterate_dir(struct file *file, struct dir_context *ctx)
{
    struct inode *inode = file_inode(file);
    if (!file->f_op->iterate_shared)
        return -ENOTDIR;
    int res = down_read_killable(&inode->i_rwsem);
    if (res)
        return res;
    res = -ENOENT;
    if (!IS_DEADDIR(inode)) {
        ctx->pos = file->f_pos;
        res = file->f_op->iterate_shared(file, ctx);
        file->f_pos = ctx->pos;
        if (!(file->f_flags & O_NOATIME))
            touch_atime(&file->f_path);
    }
    up_read(&inode->i_rwsem);
    return res;
}

// For iterators that need the directory to themselves: entered and left
// with the lock held shared.
int wrap_directory_iterator(struct file *file, struct dir_context *ctx,
                            int (*iter)(struct file *, struct dir_context *))
{
    struct inode *inode = file_inode(file);
    up_read(&inode->i_rwsem);
    int ret = down_write_killable(&inode->i_rwsem);
    if (ret) {
        // iterate_dir releases a shared lock: take one back.
        down_read(&inode->i_rwsem);
        return ret;
    }
    ret = -ENOENT;
    if (!IS_DEADDIR(inode))
        ret = iter(file, ctx);
    downgrade_write(&inode->i_rwsem);
    return ret;
}

// A name from a file system: 1 to 4095 bytes and no '/'.
static int verify_dirent_name(const char *name, int len)
{
    if (len <= 0 || len >= PATH_MAX)
        return -EIO;
    if (memchr(name, '/', len))
        return -EIO;
    return 0;
}

struct getdents_callback {
    struct dir_context ctx;
    char *current_dir; // user pointer for the next record
    int prev_reclen;
    int count;
    int error;
};

// The user records: native byte order, the getdents form with the type in
// the record's last byte.
struct norix_dirent {
    u32 d_ino; // the ABI's unsigned long
    u32 d_off;
    unsigned short d_reclen;
    char d_name[1];
};
struct norix_dirent64 {
    u64 d_ino;
    s64 d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

// Writes the record's name and its NUL, then the fixed fields; false on a
// fault.
template <typename T> static bool put_name(T *rec, const char *name, int namlen)
{
    char zero = 0;
    return !copy_to_user(rec->d_name, name, namlen) && !copy_to_user(rec->d_name + namlen, &zero, 1);
}

static bool filldir64(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino,
                      unsigned int d_type)
{
    auto *buf = container_of(ctx, struct getdents_callback, ctx);
    int reclen = (namlen + 27) & ~7; // 19 + name + NUL, in 8-byte units
    int prev_reclen;

    buf->error = verify_dirent_name(name, namlen);
    if (unlikely(buf->error))
        return false;
    buf->error = -EINVAL; // the record does not fit
    if (reclen > buf->count)
        return false;
    prev_reclen = buf->prev_reclen;
    if (prev_reclen && signal_pending(current))
        return false;
    auto *dirent = (struct norix_dirent64 *)buf->current_dir;
    auto *prev = (struct norix_dirent64 *)((char *)dirent - prev_reclen);
    buf->error = -EFAULT;
    if (!access_ok(prev, reclen + prev_reclen))
        return false;
    s64 off = offset;
    u16 rl = (u16)reclen;
    u8 type = (u8)d_type;
    if (copy_to_user(&prev->d_off, &off, sizeof(off)) || copy_to_user(&dirent->d_ino, &ino, sizeof(ino)) ||
        copy_to_user(&dirent->d_reclen, &rl, sizeof(rl)) || copy_to_user(&dirent->d_type, &type, 1) ||
        !put_name(dirent, name, namlen))
        return false;
    buf->error = 0;
    buf->prev_reclen = reclen;
    buf->current_dir = (char *)dirent + reclen;
    buf->count -= reclen;
    return true;
}

static bool filldir(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino,
                    unsigned int d_type)
{
    auto *buf = container_of(ctx, struct getdents_callback, ctx);
    int reclen = (namlen + 15) & ~3; // 10 + name + NUL + type, in 4-byte units
    int prev_reclen;

    buf->error = verify_dirent_name(name, namlen);
    if (unlikely(buf->error))
        return false;
    buf->error = -EINVAL;
    if (reclen > buf->count)
        return false;
    u32 d_ino = (u32)ino;
    if (d_ino != ino) {
        buf->error = -EOVERFLOW;
        return false;
    }
    prev_reclen = buf->prev_reclen;
    if (prev_reclen && signal_pending(current))
        return false;
    auto *dirent = (struct norix_dirent *)buf->current_dir;
    auto *prev = (struct norix_dirent *)((char *)dirent - prev_reclen);
    buf->error = -EFAULT;
    if (!access_ok(prev, reclen + prev_reclen))
        return false;
    u32 off = (u32)offset; // cut to 32 bits unchecked
    u16 rl = (u16)reclen;
    u8 type = (u8)d_type;
    if (copy_to_user(&prev->d_off, &off, sizeof(off)) || copy_to_user(&dirent->d_ino, &d_ino, sizeof(d_ino)) ||
        copy_to_user(&dirent->d_reclen, &rl, sizeof(rl)) || copy_to_user((char *)dirent + reclen - 1, &type, 1) ||
        !put_name(dirent, name, namlen))
        return false;
    buf->error = 0;
    buf->prev_reclen = reclen;
    buf->current_dir = (char *)dirent + reclen;
    buf->count -= reclen;
    return true;
}

template <typename Rec>
static long do_getdents(unsigned int fd, void *dirent, unsigned int count, filldir_t actor)
{
    struct getdents_callback buf = {
        .ctx = { .actor = actor, .pos = 0 },
        .current_dir = (char *)dirent,
        .prev_reclen = 0,
        .count = (int)count,
        .error = 0,
    };
    struct fd f = fdget_pos(fd);
    if (!fd_file(f))
        return -EBADF;
    long error = iterate_dir(fd_file(f), &buf.ctx);
    if (error >= 0)
        error = buf.error;
    if (buf.prev_reclen) {
        auto *lastdirent = (Rec *)(buf.current_dir - buf.prev_reclen);
        auto d_off = (decltype(lastdirent->d_off))buf.ctx.pos;
        if (copy_to_user(&lastdirent->d_off, &d_off, sizeof(d_off)))
            error = -EFAULT;
        else
            error = count - buf.count;
    }
    fdput_pos(f);
    return error;
}

long sys_getdents(unsigned int fd, void *dirent, unsigned int count)
{
    return do_getdents<struct norix_dirent>(fd, dirent, count, filldir);
}

long sys_getdents64(unsigned int fd, void *dirent, unsigned int count)
{
    return do_getdents<struct norix_dirent64>(fd, dirent, count, filldir64);
}
