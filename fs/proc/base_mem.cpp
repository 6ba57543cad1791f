// The process files that read or write user memory: mem, environ, auxv
// and cmdline.
#include "internal.h"
#include <norix/mm.h>
#include <norix/gup.h>
#include <norix/ptrace.h>
#include <norix/slab.h>
#include <norix/err.h>
#include <norix/uaccess.h>
#include <norix/file.h>
#include <norix/string.h>

struct mm_struct *proc_mem_open(struct inode *inode, unsigned int mode)
{
    struct task_struct *task = get_proc_task(inode);
    if (!task)
        return (struct mm_struct *)ERR_PTR(-ESRCH);
    struct mm_struct *mm = mm_access(task, mode | PTRACE_MODE_FSCREDS);
    put_task_struct(task);
    if (!IS_ERR_OR_NULL(mm)) {
        // Keep the structure, not the address space: the process may exit.
        mmgrab(mm);
        mmput(mm);
    }
    return mm;
}

static int __mem_open(struct inode *inode, struct file *file, unsigned int mode)
{
    struct mm_struct *mm = proc_mem_open(inode, mode);
    if (IS_ERR(mm))
        return (int)PTR_ERR(mm);
    file->private_data = mm;
    return 0;
}

static int mem_open(struct inode *inode, struct file *file)
{
    int ret = __mem_open(inode, file, PTRACE_MODE_ATTACH);
    // Positions are addresses, which may have the top bit set.
    file->f_mode |= FMODE_UNSIGNED_OFFSET;
    return ret;
}

static ssize_t mem_rw(struct file *file, char *buf, size_t count, loff_t *ppos, bool write)
{
    auto *mm = (struct mm_struct *)file->private_data;
    unsigned long addr = (unsigned long)*ppos;
    ssize_t copied = 0;
    unsigned int flags = FOLL_FORCE | (write ? FOLL_WRITE : 0);

    if (!mm)
        return 0;
    char *page = (char *)__get_free_page(GFP_KERNEL);
    if (!page)
        return -ENOMEM;
    if (!mmget_not_zero(mm))
        goto free;

    while (count > 0) {
        size_t this_len = count < PAGE_SIZE ? count : PAGE_SIZE;
        if (write && copy_from_user(page, buf, this_len)) {
            copied = -EFAULT;
            break;
        }
        int got = access_remote_vm(mm, addr, page, (int)this_len, flags);
        if (got <= 0) {
            if (!copied)
                copied = -EIO;
            break;
        }
        this_len = (size_t)got;
        if (!write && copy_to_user(buf, page, this_len)) {
            copied = -EFAULT;
            break;
        }
        buf += this_len;
        addr += this_len;
        copied += (ssize_t)this_len;
        count -= this_len;
    }
    *ppos = (loff_t)addr;
    mmput(mm);
free:
    free_page((unsigned long)page);
    return copied;
}

static ssize_t mem_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    return mem_rw(file, buf, count, ppos, false);
}

static ssize_t mem_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
    return mem_rw(file, (char *)buf, count, ppos, true);
}

static loff_t mem_lseek(struct file *file, loff_t offset, int orig)
{
    switch (orig) {
    case SEEK_SET:
        file->f_pos = offset;
        break;
    case SEEK_CUR:
        file->f_pos = (loff_t)((unsigned long long)file->f_pos + (unsigned long long)offset);
        break;
    default:
        return -EINVAL;
    }
    return file->f_pos;
}

static int mem_release(struct inode *inode, struct file *file)
{
    auto *mm = (struct mm_struct *)file->private_data;
    if (mm)
        mmdrop(mm);
    return 0;
}

const struct file_operations proc_mem_operations = {
    .llseek = mem_lseek,
    .read = mem_read,
    .write = mem_write,
    .open = mem_open,
    .release = mem_release,
};

static int environ_open(struct inode *inode, struct file *file)
{
    return __mem_open(inode, file, PTRACE_MODE_READ);
}

static ssize_t environ_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    auto *mm = (struct mm_struct *)file->private_data;
    unsigned long src = (unsigned long)*ppos;
    ssize_t ret = 0;

    if (!mm || !mm->env_end)
        return 0;
    char *page = (char *)__get_free_page(GFP_KERNEL);
    if (!page)
        return -ENOMEM;
    if (!mmget_not_zero(mm))
        goto free;

    unsigned long env_start, env_end;
    spin_lock(&mm->arg_lock);
    env_start = mm->env_start;
    env_end = mm->env_end;
    spin_unlock(&mm->arg_lock);

    while (count > 0) {
        if (src >= env_end - env_start)
            break;
        size_t this_len = PAGE_SIZE;
        if (this_len > count)
            this_len = count;
        if (this_len > env_end - (env_start + src))
            this_len = env_end - (env_start + src);
        int retval = access_remote_vm(mm, env_start + src, page, (int)this_len, FOLL_ANON);
        if (retval <= 0) {
            if (!ret)
                ret = retval;
            break;
        }
        if (copy_to_user(buf, page, (size_t)retval)) {
            ret = -EFAULT;
            break;
        }
        ret += retval;
        src += (unsigned long)retval;
        buf += retval;
        count -= (size_t)retval;
    }
    *ppos = (loff_t)src;
    mmput(mm);
free:
    free_page((unsigned long)page);
    return ret;
}

const struct file_operations proc_environ_operations = {
    .llseek = generic_file_llseek,
    .read = environ_read,
    .open = environ_open,
    .release = mem_release,
};

static int auxv_open(struct inode *inode, struct file *file)
{
    return __mem_open(inode, file, PTRACE_MODE_READ);
}

// The saved auxiliary vector, when the program loader keeps one.
template <typename MM> static const unsigned long *saved_auxv_of(MM *mm, size_t *words)
{
    if constexpr (requires { mm->saved_auxv; }) {
        *words = sizeof(mm->saved_auxv) / sizeof(mm->saved_auxv[0]);
        return mm->saved_auxv;
    } else {
        // Without a loader the vector is just its terminating pair.
        static const unsigned long empty[2] = { 0, 0 };
        *words = 2;
        return empty;
    }
}

static ssize_t read_from_buffer(char *to, size_t count, loff_t *ppos, const void *from, size_t available)
{
    loff_t pos = *ppos;
    if (pos < 0)
        return -EINVAL;
    if ((size_t)pos >= available || !count)
        return 0;
    if (count > available - (size_t)pos)
        count = available - (size_t)pos;
    size_t left = copy_to_user(to, (const char *)from + pos, count);
    if (left == count)
        return -EFAULT;
    count -= left;
    *ppos = pos + (loff_t)count;
    return (ssize_t)count;
}

static ssize_t auxv_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    auto *mm = (struct mm_struct *)file->private_data;
    if (!mm)
        return 0;
    size_t words;
    const unsigned long *auxv = saved_auxv_of(mm, &words);
    size_t nwords = 0;
    do {
        nwords += 2;
    } while (nwords < words && auxv[nwords - 2] != 0);
    return read_from_buffer(buf, count, ppos, auxv, nwords * sizeof(auxv[0]));
}

const struct file_operations proc_auxv_operations = {
    .llseek = generic_file_llseek,
    .read = auxv_read,
    .open = auxv_open,
    .release = mem_release,
};

// The title a program wrote over its arguments: the text up to its first
// NUL within one page from arg_start.
static ssize_t get_mm_proctitle(struct mm_struct *mm, char *buf, size_t count, unsigned long pos,
                                unsigned long arg_start)
{
    if (pos >= PAGE_SIZE)
        return 0;
    char *page = (char *)__get_free_page(GFP_KERNEL);
    if (!page)
        return -ENOMEM;
    ssize_t ret = 0;
    int got = access_remote_vm(mm, arg_start, page, PAGE_SIZE, FOLL_ANON);
    if (got > 0) {
        size_t len = strnlen(page, (size_t)got);
        if (len < (size_t)got)
            len++; // the NUL belongs to the title
        if (len > pos) {
            len -= pos;
            if (len > count)
                len = count;
            len -= copy_to_user(buf, page + pos, len);
            if (!len)
                len = (size_t)-EFAULT;
            ret = (ssize_t)len;
        }
    }
    free_page((unsigned long)page);
    return ret;
}

static ssize_t get_mm_cmdline(struct mm_struct *mm, char *buf, size_t count, loff_t *ppos)
{
    unsigned long arg_start, arg_end, env_start, env_end;
    unsigned long pos = (unsigned long)*ppos;

    if (!mm->env_end)
        return 0;
    spin_lock(&mm->arg_lock);
    arg_start = mm->arg_start;
    arg_end = mm->arg_end;
    env_start = mm->env_start;
    env_end = mm->env_end;
    spin_unlock(&mm->arg_lock);

    if (arg_start >= arg_end)
        return 0;
    // A title may run on into the environment when that follows directly.
    if (env_start != arg_end || env_end < env_start)
        env_start = env_end = arg_end;
    unsigned long len = env_end - arg_start;
    if (pos >= len)
        return 0;
    if (count > len - pos)
        count = len - pos;
    if (!count)
        return 0;

    char c;
    if (access_remote_vm(mm, arg_end - 1, &c, 1, FOLL_ANON) == 1 && c)
        return get_mm_proctitle(mm, buf, count, pos, arg_start);

    if (pos >= arg_end - arg_start)
        return 0;
    pos += arg_start;
    if (count > arg_end - pos)
        count = arg_end - pos;

    char *page = (char *)__get_free_page(GFP_KERNEL);
    if (!page)
        return -ENOMEM;
    ssize_t len_done = 0;
    while (count) {
        size_t size = count < PAGE_SIZE ? count : PAGE_SIZE;
        int got = access_remote_vm(mm, pos, page, (int)size, FOLL_ANON);
        if (got <= 0)
            break;
        size_t uncopied = copy_to_user(buf, page, (size_t)got);
        if (uncopied) {
            if (!len_done)
                len_done = -EFAULT;
            break;
        }
        pos += (unsigned long)got;
        buf += got;
        len_done += got;
        count -= (size_t)got;
    }
    free_page((unsigned long)page);
    return len_done;
}

static ssize_t proc_pid_cmdline_read(struct file *file, char *buf, size_t count, loff_t *pos)
{
    struct task_struct *tsk = get_proc_task(file_inode(file));
    if (!tsk)
        return -ESRCH;
    struct mm_struct *mm = get_task_mm(tsk);
    put_task_struct(tsk);
    if (!mm)
        return 0; // kernel threads and zombies have an empty command line
    ssize_t ret = get_mm_cmdline(mm, buf, count, pos);
    mmput(mm);
    if (ret > 0)
        *pos += ret;
    return ret;
}

const struct file_operations proc_pid_cmdline_ops = {
    .llseek = generic_file_llseek,
    .read = proc_pid_cmdline_read,
};
