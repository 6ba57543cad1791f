// Copying between two open files in the kernel: sendfile through the
// splice machinery and copy_file_range with its fallbacks.
#include <norix/file.h>
#include <norix/fs.h>
#include <norix/splice.h>
#include <norix/pipe_fs_i.h>
#include <norix/uio.h>
#include <norix/uaccess.h>
#include <norix/syscalls.h>

#define COPY_FILE_SPLICE 1
#define REMAP_FILE_CAN_SHORTEN 2

static ssize_t do_sendfile(int out_fd, int in_fd, loff_t *ppos, size_t count, loff_t max)
{
    struct inode *in_inode, *out_inode;
    struct pipe_inode_info *opipe;
    loff_t pos, out_pos;
    ssize_t retval;
    int fl;

    retval = -EBADF;
    struct fd in = fdget(in_fd);
    if (fd_empty(in))
        goto out;
    if (!(fd_file(in)->f_mode & FMODE_READ))
        goto fput_in;
    retval = -ESPIPE;
    if (!ppos) {
        pos = fd_file(in)->f_pos;
    } else {
        pos = *ppos;
        if (!(fd_file(in)->f_mode & FMODE_PREAD))
            goto fput_in;
    }
    retval = rw_verify_area(READ, fd_file(in), &pos, count);
    if (retval < 0)
        goto fput_in;
    if (count > MAX_RW_COUNT)
        count = MAX_RW_COUNT;

    {
        retval = -EBADF;
        struct fd out = fdget(out_fd);
        if (fd_empty(out))
            goto fput_in;
        if (!(fd_file(out)->f_mode & FMODE_WRITE))
            goto fput_out;
        in_inode = file_inode(fd_file(in));
        out_inode = file_inode(fd_file(out));
        out_pos = fd_file(out)->f_pos;

        if (!max)
            max = min(in_inode->i_sb->s_maxbytes, out_inode->i_sb->s_maxbytes);

        if (unlikely(pos + (loff_t)count > max)) {
            retval = -EOVERFLOW;
            if (pos >= max)
                goto fput_out;
            count = max - pos;
        }

        fl = 0;
        opipe = get_pipe_info(fd_file(out), true);
        if (!opipe) {
            retval = rw_verify_area(WRITE, fd_file(out), &out_pos, count);
            if (retval < 0)
                goto fput_out;
            bool regular = S_ISREG(out_inode->i_mode);
            if (regular)
                sb_start_write(out_inode->i_sb);
            retval = do_splice_direct(fd_file(in), &pos, fd_file(out), &out_pos, count, fl);
            if (regular)
                sb_end_write(out_inode->i_sb);
        } else {
            if (fd_file(out)->f_flags & O_NONBLOCK)
                fl |= SPLICE_F_NONBLOCK;
            retval = splice_file_to_pipe(fd_file(in), opipe, &pos, count, fl);
        }

        if (retval > 0) {
            fd_file(out)->f_pos = out_pos;
            if (ppos)
                *ppos = pos;
            else
                fd_file(in)->f_pos = pos;
        }

        if (pos > max)
            retval = -EOVERFLOW;

    fput_out:
        fdput(out);
    }
fput_in:
    fdput(in);
out:
    return retval;
}

long sys_sendfile(int out_fd, int in_fd, long *offset, size_t count)
{
    if (offset) {
        long off;
        if (unlikely(get_user(off, offset)))
            return -EFAULT;
        loff_t pos = off;
        ssize_t ret = do_sendfile(out_fd, in_fd, &pos, count, MAX_NON_LFS);
        // A failed write-back is reported even though data moved.
        if (unlikely(put_user((long)pos, offset)))
            return -EFAULT;
        return ret;
    }
    return do_sendfile(out_fd, in_fd, nullptr, count, 0);
}

long sys_sendfile64(int out_fd, int in_fd, loff_t *offset, size_t count)
{
    if (offset) {
        loff_t pos;
        if (unlikely(copy_from_user(&pos, offset, sizeof(loff_t))))
            return -EFAULT;
        ssize_t ret = do_sendfile(out_fd, in_fd, &pos, count, 0);
        if (unlikely(copy_to_user(offset, &pos, sizeof(loff_t))))
            return -EFAULT;
        return ret;
    }
    return do_sendfile(out_fd, in_fd, nullptr, count, 0);
}

ssize_t generic_copy_file_range(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
                                size_t len, unsigned int flags)
{
    return do_splice_direct(file_in, &pos_in, file_out, &pos_out, min_t(size_t, len, MAX_RW_COUNT), 0);
}

// The checks of one copy, in the order that decides which error a caller
// sees; len may be shortened to the input's end or the output's limits.
static int generic_copy_file_checks(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
                                    size_t *req_count, unsigned int flags)
{
    struct inode *inode_in = file_inode(file_in);
    struct inode *inode_out = file_inode(file_out);
    u64 count = *req_count;
    loff_t size_in;
    int ret;

    ret = generic_file_rw_checks(file_in, file_out);
    if (ret)
        return ret;

    // Without the splice flag the two tables decide whether a copy across
    // file systems is possible.
    if (!(flags & COPY_FILE_SPLICE)) {
        if (file_out->f_op->copy_file_range) {
            if (file_in->f_op->copy_file_range != file_out->f_op->copy_file_range)
                return -EXDEV;
        } else if (file_inode(file_in)->i_sb != file_inode(file_out)->i_sb) {
            return -EXDEV;
        }
    }

    if (IS_IMMUTABLE(inode_out))
        return -EPERM;
    if (IS_SWAPFILE(inode_in) || IS_SWAPFILE(inode_out))
        return -ETXTBSY;

    if ((u64)pos_in + count < (u64)pos_in || (u64)pos_out + count < (u64)pos_out)
        return -EOVERFLOW;

    size_in = i_size_read(inode_in);
    if (pos_in >= size_in)
        count = 0;
    else
        count = min(count, (u64)(size_in - pos_in));

    loff_t lcount = (loff_t)count;
    ret = generic_write_check_limits(file_out, pos_out, &lcount);
    if (ret)
        return ret;
    count = lcount;

    // Overlapping ranges of one file would read what the copy wrote.
    if (inode_in == inode_out && (u64)pos_out + count > (u64)pos_in && (u64)pos_out < (u64)pos_in + count)
        return -EINVAL;

    *req_count = count;
    return 0;
}

ssize_t vfs_copy_file_range(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out, size_t len,
                            unsigned int flags)
{
    ssize_t ret;
    bool splice = flags & COPY_FILE_SPLICE;

    if (flags & ~COPY_FILE_SPLICE)
        return -EINVAL;

    ret = generic_copy_file_checks(file_in, pos_in, file_out, pos_out, &len, flags);
    if (unlikely(ret))
        return ret;

    ret = rw_verify_area(READ, file_in, &pos_in, len);
    if (unlikely(ret))
        return ret;
    ret = rw_verify_area(WRITE, file_out, &pos_out, len);
    if (unlikely(ret))
        return ret;

    if (len == 0)
        return 0;

    struct inode *inode_out = file_inode(file_out);
    bool regular = S_ISREG(inode_out->i_mode);
    if (regular)
        sb_start_write(inode_out->i_sb);

    if (!splice && file_out->f_op->copy_file_range) {
        ret = file_out->f_op->copy_file_range(file_in, pos_in, file_out, pos_out, len, flags);
        goto done;
    }
    if (!splice && file_in->f_op->remap_file_range && file_inode(file_in)->i_sb == inode_out->i_sb) {
        ret = file_in->f_op->remap_file_range(file_in, pos_in, file_out, pos_out, min_t(loff_t, MAX_RW_COUNT, len),
                                              REMAP_FILE_CAN_SHORTEN);
        if (ret > 0)
            goto done;
    }
    ret = generic_copy_file_range(file_in, pos_in, file_out, pos_out, len, flags);

done:
    if (regular)
        sb_end_write(inode_out->i_sb);
    return ret;
}

long sys_copy_file_range(int fd_in, loff_t *off_in, int fd_out, loff_t *off_out, size_t len, unsigned int flags)
{
    loff_t pos_in, pos_out;
    ssize_t ret = -EBADF;

    struct fd f_in = fdget(fd_in);
    if (fd_empty(f_in))
        return -EBADF;
    struct fd f_out = fdget(fd_out);
    if (fd_empty(f_out))
        goto out1;

    ret = -EFAULT;
    if (off_in) {
        if (copy_from_user(&pos_in, off_in, sizeof(loff_t)))
            goto out;
    } else {
        pos_in = fd_file(f_in)->f_pos;
    }
    if (off_out) {
        if (copy_from_user(&pos_out, off_out, sizeof(loff_t)))
            goto out;
    } else {
        pos_out = fd_file(f_out)->f_pos;
    }

    ret = -EINVAL;
    if (flags != 0)
        goto out;

    ret = vfs_copy_file_range(fd_file(f_in), pos_in, fd_file(f_out), pos_out, len, flags);
    if (ret > 0) {
        pos_in += ret;
        pos_out += ret;
        // A failed store makes the result -EFAULT, the copy having happened.
        if (off_in) {
            if (copy_to_user(off_in, &pos_in, sizeof(loff_t)))
                ret = -EFAULT;
        } else {
            fd_file(f_in)->f_pos = pos_in;
        }
        if (off_out) {
            if (copy_to_user(off_out, &pos_out, sizeof(loff_t)))
                ret = -EFAULT;
        } else {
            fd_file(f_out)->f_pos = pos_out;
        }
    }
out:
    fdput(f_out);
out1:
    fdput(f_in);
    return ret;
}
