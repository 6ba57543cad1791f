// The memory character devices of major 1: physical memory, I/O ports,
// null, zero and full, and the random nodes that share the major. One table
// indexed by minor drives both the nodes and the open dispatch.
#include <norix/fs.h>
#include <norix/file.h>
#include <norix/cdev.h>
#include <norix/init.h>
#include <norix/mm.h>
#include <norix/mm_remap.h>
#include <norix/slab.h>
#include <norix/uaccess.h>
#include <norix/maccess.h>
#include <norix/uio.h>
#include <norix/capability.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/printk.h>
#include <norix/memdev.h>
#include <norix/device.h>
#include <norix/device/class.h>
#include <norix/tty.h>
#include <asm/io.h>

#define MEM_MAJOR 1

// Borrowed: shared anonymous memory (tmpfs) and the architecture's page
// protection for physical mappings.
int shmem_zero_setup(struct vm_area_struct *vma);
pgprot_t phys_mem_access_prot(struct file *file, unsigned long pfn, unsigned long size, pgprot_t vma_prot);

static inline bool should_stop_iteration(void)
{
    // The kernel is preemptive: a due reschedule happens on its own.
    return signal_pending(current);
}

static ssize_t read_mem(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    phys_addr_t p = *ppos;
    ssize_t read = 0;

    if (p != (u64)*ppos)
        return 0;
    if (!valid_phys_addr_range(p, count))
        return -EFAULT;

    char *bounce = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!bounce)
        return -ENOMEM;
    while (count > 0) {
        size_t sz = min_t(size_t, PAGE_SIZE - offset_in_page(p), count);
        if (copy_from_kernel_nofault(bounce, __va(p), sz) || copy_to_user(buf, bounce, sz)) {
            kfree(bounce);
            return -EFAULT;
        }
        buf += sz;
        p += sz;
        count -= sz;
        read += sz;
        if (should_stop_iteration())
            break;
    }
    kfree(bounce);
    *ppos += read;
    return read;
}

static ssize_t write_mem(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
    phys_addr_t p = *ppos;
    ssize_t written = 0;

    if (p != (u64)*ppos)
        return -EFBIG;
    if (!valid_phys_addr_range(p, count))
        return -EFAULT;

    while (count > 0) {
        size_t sz = min_t(size_t, PAGE_SIZE - offset_in_page(p), count);
        unsigned long left = copy_from_user(__va(p), buf, sz);
        if (left) {
            written += sz - left;
            if (written)
                break;
            return -EFAULT;
        }
        buf += sz;
        p += sz;
        count -= sz;
        written += sz;
        if (should_stop_iteration())
            break;
    }
    *ppos += written;
    return written;
}

static const struct vm_operations_struct mmap_mem_ops = {};

int __weak phys_mem_access_prot_allowed(struct file *file, unsigned long pfn, unsigned long size, pgprot_t *vma_prot)
{
    return 1;
}

static int mmap_mem(struct file *file, struct vm_area_struct *vma)
{
    size_t size = vma->vm_end - vma->vm_start;
    phys_addr_t offset = (phys_addr_t)vma->vm_pgoff << PAGE_SHIFT;

    // The offset must fit a 32-bit physical address and must not wrap.
    if (vma->vm_pgoff >= (1UL << (32 - PAGE_SHIFT)))
        return -EINVAL;
    if (offset + (phys_addr_t)size - 1 < offset)
        return -EINVAL;
    if (!valid_mmap_phys_addr_range(vma->vm_pgoff, size))
        return -EINVAL;
    if (!phys_mem_access_prot_allowed(file, vma->vm_pgoff, size, &vma->vm_page_prot))
        return -EINVAL;
    vma->vm_page_prot = phys_mem_access_prot(file, vma->vm_pgoff, size, vma->vm_page_prot);
    vma->vm_ops = &mmap_mem_ops;
    if (remap_pfn_range(vma, vma->vm_start, vma->vm_pgoff, size, vma->vm_page_prot))
        return -EAGAIN;
    return 0;
}

// The logical port space: this configuration maps no I/O window (the port
// space ends at 0), so every port is absent. Reads and writes fail rather
// than touch whatever the first byte of a missing window would be.
static constexpr unsigned long io_space_limit = 0;
static bool ioport_window_present(void) { return io_space_limit != 0; }
static u8 inb(unsigned long port) { return readb(ioport_map(port, 1)); }
static void outb(u8 value, unsigned long port) { writeb(value, ioport_map(port, 1)); }

static ssize_t read_port(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    if (!access_ok(buf, count))
        return -EFAULT;
    if (!ioport_window_present())
        return -ENXIO;
    unsigned long i = *ppos;
    char *tmp = buf;
    while (count-- > 0 && i < 65536) {
        if (put_user(inb(i), tmp) < 0)
            return -EFAULT;
        i++;
        tmp++;
    }
    *ppos = i;
    return tmp - buf;
}

static ssize_t write_port(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
    if (!access_ok(buf, count))
        return -EFAULT;
    if (!ioport_window_present())
        return -ENXIO;
    unsigned long i = *ppos;
    const char *tmp = buf;
    while (count-- > 0 && i < 65536) {
        char c;
        if (get_user(c, tmp)) {
            if (tmp > buf)
                break;
            return -EFAULT;
        }
        outb(c, i);
        i++;
        tmp++;
    }
    *ppos = i;
    return tmp - buf;
}

static ssize_t read_null(struct file *file, char *buf, size_t count, loff_t *ppos) { return 0; }

static ssize_t write_null(struct file *file, const char *buf, size_t count, loff_t *ppos) { return count; }

static ssize_t read_iter_null(struct kiocb *iocb, struct iov_iter *to) { return 0; }

static ssize_t write_iter_null(struct kiocb *iocb, struct iov_iter *from)
{
    size_t count = iov_iter_count(from);
    iov_iter_advance(from, count);
    return count;
}

static ssize_t read_iter_zero(struct kiocb *iocb, struct iov_iter *iter)
{
    size_t written = 0;

    while (iov_iter_count(iter)) {
        size_t chunk = iov_iter_count(iter), n;
        if (chunk > PAGE_SIZE)
            chunk = PAGE_SIZE;
        n = iov_iter_zero(chunk, iter);
        if (!n && iov_iter_count(iter))
            return written ? (ssize_t)written : -EFAULT;
        written += n;
        if (signal_pending(current))
            return written ? (ssize_t)written : -ERESTARTSYS;
        if (need_resched() && (iocb->ki_flags & IOCB_NOWAIT))
            return written ? (ssize_t)written : -EAGAIN;
    }
    return written;
}

static ssize_t read_zero(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    size_t cleared = 0;

    while (count) {
        size_t chunk = min_t(size_t, count, PAGE_SIZE);
        size_t left = clear_user(buf + cleared, chunk);
        if (unlikely(left)) {
            cleared += (chunk - left);
            if (!cleared)
                return -EFAULT;
            break;
        }
        cleared += chunk;
        count -= chunk;
        if (should_stop_iteration())
            break;
    }
    return cleared;
}

static int mmap_zero(struct file *file, struct vm_area_struct *vma)
{
    if (vma->vm_flags & VM_SHARED)
        return shmem_zero_setup(vma);
    vma_set_anonymous(vma);
    return 0;
}

static ssize_t write_full(struct file *file, const char *buf, size_t count, loff_t *ppos) { return -ENOSPC; }

// Seeking /dev/null, /dev/zero and /dev/full always lands at 0.
static loff_t null_lseek(struct file *file, loff_t offset, int orig) { return file->f_pos = 0; }

// The top 4095 positions are kept free: a successful seek there would read
// as an error number.
static loff_t memory_lseek(struct file *file, loff_t offset, int orig)
{
    loff_t ret;
    struct inode *inode = file_inode(file);

    inode_lock(inode);
    switch (orig) {
    case SEEK_CUR:
        offset += file->f_pos;
        fallthrough;
    case SEEK_SET:
        if ((unsigned long long)offset >= -MAX_ERRNO) {
            ret = -EOVERFLOW;
            break;
        }
        file->f_pos = offset;
        ret = file->f_pos;
        break;
    default:
        ret = -EINVAL;
    }
    inode_unlock(inode);
    return ret;
}

static int open_port(struct inode *inode, struct file *filp)
{
    if (!capable(CAP_SYS_RAWIO))
        return -EPERM;
    return 0;
}

static const struct file_operations mem_fops = {
    .llseek = memory_lseek,
    .read = read_mem,
    .write = write_mem,
    .mmap = mmap_mem,
    .open = open_port,
};

static const struct file_operations port_fops = {
    .llseek = memory_lseek,
    .read = read_port,
    .write = write_port,
    .open = open_port,
};

static const struct file_operations null_fops = {
    .llseek = null_lseek,
    .read = read_null,
    .write = write_null,
    .read_iter = read_iter_null,
    .write_iter = write_iter_null,
};

static const struct file_operations zero_fops = {
    .llseek = null_lseek,
    .read = read_zero,
    .write = write_null,
    .read_iter = read_iter_zero,
    .write_iter = write_iter_null,
    .mmap = mmap_zero,
};

static const struct file_operations full_fops = {
    .llseek = null_lseek,
    .write = write_full,
    .read_iter = read_iter_zero,
};

const struct memdev devlist[MEMDEV_MINORS] = {
    [1] = {"mem", &mem_fops, FMODE_UNSIGNED_OFFSET, 0},
    [3] = {"null", &null_fops, FMODE_NOWAIT, 0666},
    [4] = {"port", &port_fops, 0, 0},
    [5] = {"zero", &zero_fops, FMODE_NOWAIT, 0666},
    [7] = {"full", &full_fops, 0, 0666},
    [8] = {"random", &random_fops, FMODE_NOWAIT, 0666},
    [9] = {"urandom", &urandom_fops, FMODE_NOWAIT, 0666},
    [11] = {"kmsg", &kmsg_fops, 0, 0644},
};

int memory_open(struct inode *inode, struct file *filp)
{
    unsigned int minor = iminor(inode);

    if (minor >= ARRAY_SIZE(devlist))
        return -ENXIO;
    const struct memdev *dev = &devlist[minor];
    if (!dev->fops)
        return -ENXIO;
    filp->f_op = dev->fops;
    filp->f_mode |= dev->fmode;
    if (dev->fops->open)
        return dev->fops->open(inode, filp);
    return 0;
}

static char *mem_devnode(const struct device *dev, umode_t *mode)
{
    if (mode && devlist[MINOR(dev->devt)].mode)
        *mode = devlist[MINOR(dev->devt)].mode;
    return nullptr;
}

static const struct class_ mem_class = {
    .name = "mem",
    .devnode = mem_devnode,
};

static const struct file_operations memory_fops = {
    .llseek = noop_llseek,
    .open = memory_open,
};

static int __init chr_dev_init(void)
{
    if (__register_chrdev(MEM_MAJOR, 0, 256, "mem", &memory_fops) < 0)
        pr_err("unable to get major %d for memory devs\n", MEM_MAJOR);

    int err = class_register(&mem_class);
    if (err)
        return err;
    for (unsigned int minor = 1; minor < ARRAY_SIZE(devlist); minor++) {
        if (devlist[minor].name)
            (void)device_create(&mem_class, nullptr, MKDEV(MEM_MAJOR, minor), nullptr, "%s", devlist[minor].name);
    }
    return tty_init();
}
fs_initcall(chr_dev_init);
