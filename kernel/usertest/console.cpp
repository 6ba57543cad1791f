// Descriptors 1 and 2 of a launched test program: a write-only file whose
// writes go to the kernel log, one record per write, so that every line a
// program prints carries the log's time stamp and cannot be torn by kernel
// messages printed meanwhile.
#include <norix/usertest.h>
#include <norix/file.h>
#include <norix/cred.h>
#include <norix/sched.h>
#include <norix/sched/task.h>
#include <norix/printk.h>
#include <norix/uaccess.h>
#include <norix/namei.h>
#include <norix/fs_struct.h>

// Whole lines go out as they come; the program writes lines.
static ssize_t usertest_console_write(struct file *file, const char *buf, size_t count, loff_t *pos)
{
    char chunk[128];
    size_t done = 0;
    while (done < count) {
        size_t n = count - done < sizeof(chunk) ? count - done : sizeof(chunk);
        n -= copy_from_user(chunk, buf + done, n);
        if (!n)
            return done ? (ssize_t)done : -EFAULT;
        printk(KERN_INFO "%.*s", (int)n, chunk);
        done += n;
    }
    return done;
}

static const struct file_operations usertest_console_fops = { .write = usertest_console_write };

int usertest_open_console(void)
{
    struct file *f = alloc_empty_file(O_WRONLY, current_cred());
    if (IS_ERR(f))
        return PTR_ERR(f);
    f->f_op = &usertest_console_fops;
    f->f_mode |= FMODE_OPENED | FMODE_CAN_WRITE | FMODE_STREAM;
    // The file stands for the console: it carries the console's node (from
    // the built-in archive), so that status calls on the descriptor see a
    // character device rather than a file without a path.
    struct path console;
    if (!kern_path("/dev/console", LOOKUP_FOLLOW, &console)) {
        f->f_path = console;
        f->f_inode = d_inode(console.dentry);
    }
    // The program's own table: the one it inherited is PID 1's.
    struct files_struct *files = nullptr;
    int err = unshare_fd(CLONE_FILES, 0, &files);
    if (!err && files) {
        struct files_struct *old = current->files;
        task_lock(current);
        current->files = files;
        task_unlock(current);
        put_files_struct(old);
    }
    // PID 1's descriptors are on /dev/console; a program starts with 0
    // free and 1 and 2 on the log.
    if (!err)
        close_fd(0);
    if (!err) {
        err = replace_fd(1, f, 0);
        if (err >= 0)
            err = replace_fd(2, f, 0);
    }
    fput(f);
    return err < 0 ? err : 0;
}
