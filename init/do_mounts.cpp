// The real root, mounted when the initial RAM file system brings no init
// program: its options, the wait for its device and the mount that makes
// it PID 1's root.
#include "do_mounts.h"

#include <norix/blkdev.h>
#include <norix/fs.h>
#include <norix/fs_context.h>
#include <norix/fs_struct.h>
#include <norix/ramfs.h>
#include <norix/shmem_fs.h>
#include <norix/string.h>
#include <norix/init.h>
#include <norix/init_syscalls.h>
#include <norix/kstrtox.h>
#include <norix/mount.h>
#include <norix/printk.h>
#include <norix/kernel.h>
#include <norix/gfp.h>
#include <norix/mm.h>
#include <norix/async.h>
#include <norix/timer.h>
#include <norix/timekeeping.h>
#include <norix/device.h>
#include <norix/device/driver.h>
#include <norix/sched.h>
#include <norix/err.h>
#include <norix/namei.h>
#include <norix/sprintf.h>

dev_t ROOT_DEV;

static char *__initdata root_mount_data;
static int root_mountflags = MS_RDONLY | MS_SILENT;
static int __initdata root_delay;
static int __initdata root_wait;

static int __init root_data_setup(char *str)
{
    root_mount_data = str;
    return 1;
}
__setup("rootflags=", root_data_setup);

// "ro" and "rw" alone: longer words with the same start are not theirs.
static int __init readonly(char *str)
{
    if (*str)
        return 0;
    root_mountflags |= MS_RDONLY;
    return 1;
}
__setup("ro", readonly);

static int __init readwrite(char *str)
{
    if (*str)
        return 0;
    root_mountflags &= ~MS_RDONLY;
    return 1;
}
__setup("rw", readwrite);

static int __init root_delay_setup(char *str)
{
    unsigned int seconds;
    if (!kstrtouint(str, 0, &seconds))
        root_delay = (int)seconds;
    return 1;
}
__setup("rootdelay=", root_delay_setup);

// "rootwait" waits without a limit, "rootwait=N" at most N seconds.
static int __init rootwait_setup(char *str)
{
    if (*str)
        return 0;
    root_wait = -1;
    return 1;
}
__setup("rootwait", rootwait_setup);

static int __init rootwait_timeout_setup(char *str)
{
    int seconds;
    if (kstrtoint(str, 0, &seconds) || seconds < 0) {
        pr_warn("ignoring invalid rootwait value\n");
        root_wait = -1;
        return 1;
    }
    if (__builtin_mul_overflow(seconds, 1000, &root_wait)) {
        pr_warn("ignoring excessive rootwait value\n");
        root_wait = -1;
        return 1;
    }
    return 1;
}
__setup("rootwait=", rootwait_timeout_setup);

// Copies the "rootfstype=" list into page and cuts it at the commas.
static int __init split_fs_names(char *page, size_t size)
{
    int count = 1;
    strscpy(page, root_fs_names, size);
    for (char *p = page; *p; p++) {
        if (*p == ',') {
            *p = '\0';
            count++;
        }
    }
    return count;
}

static int __init do_mount_root(const char *name, const char *fs, const int flags, const void *data)
{
    struct page *p = nullptr;
    if (data) {
        p = alloc_page(GFP_KERNEL | __GFP_ZERO);
        if (!p)
            return -ENOMEM;
        strscpy(static_cast<char *>(page_address(p)), static_cast<const char *>(data), PAGE_SIZE);
    }

    int ret = init_mount(name, "/root", fs, flags, p ? page_address(p) : nullptr);
    if (ret)
        goto out;

    init_chdir("/root");
    {
        struct path pwd;
        get_fs_pwd(current->fs, &pwd);
        struct super_block *s = pwd.dentry->d_sb;
        ROOT_DEV = s->s_dev;
        pr_info("VFS: Mounted root (%s filesystem)%s on device %u:%u.\n", s->s_type->name,
                sb_rdonly(s) ? " readonly" : "", MAJOR(ROOT_DEV), MINOR(ROOT_DEV));
        path_put(&pwd);
    }
out:
    if (p)
        __free_page(p);
    return ret;
}

static void __init list_bdev_types(const char *fs_names)
{
    if (!*fs_names) {
        pr_err("Can't find any bdev filesystem to be used for mount!\n");
        return;
    }
    pr_err("List of all bdev filesystems:\n");
    for (const char *p = fs_names; *p; p += strlen(p) + 1)
        pr_err(" %s", p);
    pr_err("\n");
}

void __init mount_root_generic(char *name, char *pretty_name, int flags)
{
    struct page *page = alloc_page(GFP_KERNEL);
    char *fs_names = static_cast<char *>(page_address(page));
    char b[32];
    snprintf(b, sizeof(b), "unknown-block(%u,%u)", MAJOR(ROOT_DEV), MINOR(ROOT_DEV));

    int num_fs;
    if (root_fs_names)
        num_fs = split_fs_names(fs_names, PAGE_SIZE);
    else
        num_fs = list_bdev_fs_names(fs_names, PAGE_SIZE);

    for (int pass = 0; pass < 2; pass++) {
        const char *p = fs_names;
        for (int i = 0; i < num_fs; i++, p += strlen(p) + 1) {
            if (!*p)
                continue;
            int err = do_mount_root(name, p, flags, root_mount_data);
            if (!err)
                goto out;
            if (err == -EACCES || err == -EINVAL)
                continue;
            // Neither the wrong type nor a protected medium: the device
            // itself is the fault.
            printk("VFS: Cannot open root device \"%s\" or %s: error %d\n", pretty_name, b, err);
            printk("Please append a correct \"root=\" boot option; here are the available partitions:\n");
            printk_all_partitions();
            if (root_fs_names)
                num_fs = list_bdev_fs_names(fs_names, PAGE_SIZE);
            list_bdev_types(num_fs ? fs_names : "");
            panic("VFS: Unable to mount root fs on %s", b);
        }
        if (flags & MS_RDONLY)
            break;
        flags |= MS_RDONLY;
    }

    printk("List of all partitions:\n");
    printk_all_partitions();
    {
        char line[256];
        size_t len = scnprintf(line, sizeof(line), "No filesystem could mount root, tried: ");
        const char *p = fs_names;
        for (int i = 0; i < num_fs; i++, p += strlen(p) + 1)
            len += scnprintf(line + len, sizeof(line) - len, " %s", p);
        printk("%s\n", line);
    }
    panic("VFS: Unable to mount root fs on %s", b);
out:
    __free_page(page);
}

static int __init create_dev(const char *name, dev_t dev)
{
    init_unlink(name);
    return init_mknod(name, S_IFBLK | 0600, new_encode_dev(dev));
}

// Types that mount without a device, named by text (tmpfs, a flash file
// system): tried on the root name itself.
static int __init try_mount_nodev(char *root_device_name)
{
    struct page *page = alloc_page(GFP_KERNEL);
    if (!page)
        return -ENOMEM;
    char *fs_names = static_cast<char *>(page_address(page));
    int num_fs = split_fs_names(fs_names, PAGE_SIZE);
    int err = -EINVAL;
    const char *p = fs_names;
    for (int i = 0; i < num_fs; i++, p += strlen(p) + 1) {
        if (!*p)
            continue;
        struct file_system_type *type = get_fs_type(p);
        if (!type || (type->fs_flags & FS_REQUIRES_DEV))
            continue;
        err = do_mount_root(root_device_name, p, root_mountflags, root_mount_data);
        if (!err)
            break;
    }
    __free_page(page);
    return err;
}

void __init mount_root(char *root_device_name)
{
    switch (ROOT_DEV) {
    case Root_NFS:
        // No NFS client in this configuration: the root server cannot be
        // asked, so the boot goes on without a root mount.
        pr_err("VFS: Unable to mount root fs via NFS.\n");
        return;
    case Root_CIFS:
        return;
    case Root_Generic:
        mount_root_generic(root_device_name, root_device_name, root_mountflags);
        return;
    case 0:
        if (root_device_name && root_fs_names && !try_mount_nodev(root_device_name))
            return;
        fallthrough;
    default: {
        int err = create_dev("/dev/root", ROOT_DEV);
        if (err < 0)
            pr_emerg("Failed to create /dev/root: %d\n", err);
        char dev_root[] = "/dev/root";
        mount_root_generic(dev_root, root_device_name, root_mountflags);
        return;
    }
    }
}

static dev_t __init parse_root_device(char *root_device_name)
{
    if (!strncmp(root_device_name, "mtd", 3) || !strncmp(root_device_name, "ubi", 3))
        return Root_Generic;
    if (!strcmp(root_device_name, "/dev/nfs"))
        return Root_NFS;
    if (!strcmp(root_device_name, "/dev/cifs"))
        return Root_CIFS;
    if (!strcmp(root_device_name, "/dev/ram"))
        return Root_RAM0;

    dev_t dev;
    int error = early_lookup_bdev(root_device_name, &dev);
    if (error) {
        if (error == -EINVAL && root_wait) {
            pr_err("Disabling rootwait; root= is invalid.\n");
            root_wait = 0;
        }
        return 0;
    }
    return dev;
}

// Polls every 5 ms until the device shows up or the wait runs out.
static void __init wait_for_root(char *root_device_name)
{
    pr_info("Waiting for root device %s...\n", root_device_name);
    ktime_t start = ktime_get_raw();
    while (!driver_probe_done() || early_lookup_bdev(root_device_name, &ROOT_DEV) < 0) {
        msleep(5);
        if (root_wait > 0 && ktime_to_ms(ktime_get_raw() - start) > root_wait)
            break;
    }
    async_synchronize_full();
}

void __init prepare_namespace(void)
{
    if (root_delay) {
        pr_info("Waiting %d sec before mounting root device...\n", root_delay);
        msleep(root_delay * 1000);
    }

    wait_for_device_probe();

    if (saved_root_name[0])
        ROOT_DEV = parse_root_device(saved_root_name);

    // An old initrd would be run here; this configuration loads none.
    if (root_wait && !ROOT_DEV)
        wait_for_root(saved_root_name);
    mount_root(saved_root_name);

    devtmpfs_mount();
    init_mount(".", "/", nullptr, MS_MOVE, nullptr);
    init_chroot(".");
}
