// Unpacking of the initial RAM file system: the archive built into the
// image, then the boot loader's region (newc cpio archives, plain or
// compressed, concatenated with zero padding) into rootfs. A region that
// is no archive is kept as /initrd.image. Unpacking runs as an
// asynchronous call; whoever needs its files waits for it.
#include <norix/init.h>
#include <norix/initrd.h>
#include <norix/init_syscalls.h>
#include <norix/async.h>
#include <norix/kernel.h>
#include <norix/printk.h>
#include <norix/string.h>
#include <norix/slab.h>
#include <norix/err.h>
#include <norix/errno.h>
#include <norix/fs.h>
#include <norix/fs_struct.h>
#include <norix/sched/task.h>
#include <norix/file.h>
#include <norix/namei.h>
#include <norix/kdev_t.h>
#include <norix/kstrtox.h>
#include <norix/list.h>
#include <norix/memblock.h>
#include <norix/mm.h>
#include <norix/task_work.h>
#include <norix/time64.h>
#include <norix/fcntl.h>
#include <norix/sprintf.h>
#include <norix/decompress/generic.h>
#include <norix/init_syscalls.h>
#include <asm/memory.h>

// The built-in archive (generated at build time).
extern "C" char __initramfs_start[];
extern "C" const unsigned long __initramfs_size;

void show_mem(void);
void free_initrd_mem(unsigned long start, unsigned long end);
#include <norix/umh.h>


static ssize_t __init xwrite(struct file *file, const unsigned char *p, size_t count, loff_t *pos);

// ---- The unpacker's state (one unpacking at a time) ----

static char *message __initdata;
static __initdata bool csum_present;
static __initdata u32 io_csum;

static void __init error(const char *x)
{
    if (!message)
        message = (char *)x;
}

static void __init panic_show_mem(const char *fmt, const char *what)
{
    show_mem();
    panic(fmt, what);
}

// The hard-link table: the first name seen for each (major, minor, ino,
// type) with more than one link.
#define N_ALIGN(len) ((((len) + 1) & ~3UL) + 2)

static struct link_hash {
    int ino, minor, major;
    umode_t mode;
    struct link_hash *next;
    char name[N_ALIGN(PATH_MAX)];
} *head[32] __initdata;

static inline unsigned int __init hash(int major, int minor, int ino)
{
    unsigned long tmp = (unsigned long)ino + (unsigned long)minor + ((unsigned long)major << 3);
    tmp += tmp >> 5;
    return tmp & 31;
}

static char __init *find_link(int major, int minor, int ino, umode_t mode, char *name)
{
    struct link_hash **p, *q;
    for (p = head + hash(major, minor, ino); *p; p = &(*p)->next) {
        if ((*p)->ino != ino || (*p)->minor != minor || (*p)->major != major)
            continue;
        if (((*p)->mode ^ mode) & S_IFMT)
            continue;
        return (*p)->name;
    }
    q = static_cast<struct link_hash *>(kmalloc(sizeof(struct link_hash), GFP_KERNEL));
    if (!q)
        panic_show_mem("%s", "can't allocate link hash entry");
    q->major = major;
    q->minor = minor;
    q->ino = ino;
    q->mode = mode;
    strcpy(q->name, name);
    q->next = nullptr;
    *p = q;
    return nullptr;
}

static void __init free_hash(void)
{
    for (auto &bucket : head) {
        while (bucket) {
            struct link_hash *q = bucket;
            bucket = q->next;
            kfree(q);
        }
    }
}

static long __init do_utime(char *filename, time64_t mtime)
{
    struct timespec64 t[2] = { { .tv_sec = mtime, .tv_nsec = 0 }, { .tv_sec = mtime, .tv_nsec = 0 } };
    return init_utimes(filename, t);
}

static void __init do_utime_path(const struct path *path, time64_t mtime)
{
    struct timespec64 t[2] = { { .tv_sec = mtime, .tv_nsec = 0 }, { .tv_sec = mtime, .tv_nsec = 0 } };
    vfs_utimes(path, t);
}

// Directory times are set once everything inside has been created.
static __initdata LIST_HEAD(dir_list);
struct dir_entry {
    struct list_head list;
    time64_t mtime;
    char name[];
};

static void __init dir_add(const char *name, size_t nlen, time64_t mtime)
{
    auto *de = static_cast<struct dir_entry *>(kmalloc(sizeof(struct dir_entry) + nlen, GFP_KERNEL));
    if (!de)
        panic_show_mem("%s", "can't allocate dir_entry buffer");
    INIT_LIST_HEAD(&de->list);
    strscpy(de->name, name, nlen);
    de->mtime = mtime;
    list_add(&de->list, &dir_list);
}

static void __init dir_utime(void)
{
    struct dir_entry *de, *tmp;
    list_for_each_entry_safe(de, tmp, &dir_list, list) {
        list_del(&de->list);
        do_utime(de->name, de->mtime);
        kfree(de);
    }
}

static __initdata time64_t mtime;

// The parsed header.
static __initdata unsigned long ino, major, minor, nlink;
static __initdata umode_t mode;
static __initdata unsigned long body_len, name_len;
static __initdata uid_t uid;
static __initdata gid_t gid;
static __initdata unsigned rdev;
static __initdata u32 hdr_csum;

static void __init parse_header(char *s)
{
    unsigned long parsed[13];
    for (int i = 0; i < 13; i++, s += 8) {
        char buf[9];
        memcpy(buf, s, 8);
        buf[8] = '\0';
        unsigned long long v = 0;
        // Hex digits up to the first character that is not one.
        _parse_integer(buf, 16, &v);
        parsed[i] = (unsigned long)v;
    }
    ino = parsed[0];
    mode = (umode_t)parsed[1];
    uid = (uid_t)parsed[2];
    gid = (gid_t)parsed[3];
    nlink = parsed[4];
    mtime = parsed[5];
    body_len = parsed[6];
    major = parsed[7];
    minor = parsed[8];
    // The standard 32-bit encoding: the minor's low 8 bits, the 12-bit
    // major, then the rest of the minor.
    unsigned long rmajor = parsed[9] & 0xfff, rminor = parsed[10] & 0xfffff;
    rdev = (unsigned)((rminor & 0xff) | (rmajor << 8) | ((rminor & ~0xffUL) << 12));
    name_len = parsed[11];
    hdr_csum = (u32)parsed[12];
}

// ---- The state machine ----

static __initdata enum state {
    Start,
    Collect,
    GotHeader,
    SkipIt,
    GotName,
    CopyFile,
    GotSymlink,
    Reset
} state, next_state;

static __initdata char *victim;
static unsigned long byte_count __initdata;
static __initdata loff_t this_header, next_header;

static inline void __init eat(unsigned n)
{
    victim += n;
    this_header += n;
    byte_count -= n;
}

static __initdata char *collected;
static long remains __initdata;
static __initdata char *collect;

static void __init read_into(char *buf, unsigned size, enum state next)
{
    if (byte_count >= size) {
        collected = victim;
        eat(size);
        state = next;
    } else {
        collect = collected = buf;
        remains = size;
        next_state = next;
        state = Collect;
    }
}

static __initdata char *header_buf, *symlink_buf, *name_buf;

static int __init do_start(void)
{
    read_into(header_buf, 110, GotHeader);
    return 0;
}

static int __init do_collect(void)
{
    unsigned long n = remains;
    if (byte_count < n)
        n = byte_count;
    memcpy(collect, victim, n);
    eat((unsigned)n);
    collect += n;
    if ((remains -= n) != 0)
        return 1;
    state = next_state;
    return 0;
}

static int __init do_header(void)
{
    if (!memcmp(collected, "070701", 6)) {
        csum_present = false;
    } else if (!memcmp(collected, "070702", 6)) {
        csum_present = true;
    } else {
        if (memcmp(collected, "070707", 6) == 0)
            error("incorrect cpio method used: use -H newc option");
        else
            error("no cpio magic");
        return 1;
    }
    parse_header(collected + 6);
    next_header = this_header + N_ALIGN(name_len) + body_len;
    next_header = (next_header + 3) & ~3;
    state = SkipIt;
    if (name_len <= 0 || name_len > PATH_MAX)
        return 0;
    if (S_ISLNK(mode)) {
        if (body_len > PATH_MAX)
            return 0;
        collect = collected = symlink_buf;
        remains = N_ALIGN(name_len) + body_len;
        next_state = GotSymlink;
        state = Collect;
        return 0;
    }
    if (S_ISREG(mode) || !body_len)
        read_into(name_buf, N_ALIGN(name_len), GotName);
    return 0;
}

static int __init do_skip(void)
{
    if (this_header + byte_count < next_header) {
        eat((unsigned)byte_count);
        return 1;
    }
    eat((unsigned)(next_header - this_header));
    state = next_state;
    return 0;
}

static int __init do_reset(void)
{
    while (byte_count && *victim == '\0')
        eat(1);
    if (byte_count && (this_header & 3))
        error("broken padding");
    return 1;
}

// The name must end with its zero byte within name_len bytes: everything
// below compares, creates and records it as a string.
static bool __init name_terminated(const char *name)
{
    if (name[name_len - 1] == '\0')
        return true;
    error("name without its terminating zero byte");
    return false;
}

static void __init clean_path(char *path, umode_t fmode)
{
    struct path p;
    if (kern_path(path, 0, &p))
        return;
    umode_t cur = d_inode(p.dentry)->i_mode;
    path_put(&p);
    if ((cur ^ fmode) & S_IFMT) {
        if (S_ISDIR(cur))
            init_rmdir(path);
        else
            init_unlink(path);
    }
}

static int __init maybe_link(void)
{
    if (nlink >= 2) {
        char *old = find_link((int)major, (int)minor, (int)ino, mode, collected);
        if (old) {
            clean_path(collected, 0);
            return (init_link(old, collected) < 0) ? -1 : 1;
        }
    }
    return 0;
}

static __initdata struct file *wfile;
static __initdata loff_t wfile_pos;

static int __init do_name(void)
{
    state = SkipIt;
    next_state = Reset;
    if (!name_terminated(collected))
        return 1;
    if (strcmp(collected, "TRAILER!!!") == 0) {
        free_hash();
        return 0;
    }
    clean_path(collected, mode);
    if (S_ISREG(mode)) {
        int ml = maybe_link();
        if (ml >= 0) {
            int openflags = O_WRONLY | O_CREAT;
            if (ml != 1)
                openflags |= O_TRUNC;
            wfile = filp_open(collected, openflags, mode);
            if (IS_ERR(wfile))
                return 0;
            wfile_pos = 0;
            io_csum = 0;
            vfs_fchown(wfile, uid, gid);
            vfs_fchmod(wfile, mode);
            if (body_len)
                vfs_truncate(&wfile->f_path, body_len);
            state = CopyFile;
        }
    } else if (S_ISDIR(mode)) {
        init_mkdir(collected, mode);
        init_chown(collected, uid, gid, 0);
        init_chmod(collected, mode);
        dir_add(collected, name_len, mtime);
    } else if (S_ISBLK(mode) || S_ISCHR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) {
        if (maybe_link() == 0) {
            init_mknod(collected, mode, rdev);
            init_chown(collected, uid, gid, 0);
            init_chmod(collected, mode);
            do_utime(collected, mtime);
        }
    }
    return 0;
}

static int __init do_copy(void)
{
    if (byte_count >= body_len) {
        if (xwrite(wfile, (unsigned char *)victim, body_len, &wfile_pos) != (ssize_t)body_len)
            error("write error");
        do_utime_path(&wfile->f_path, mtime);
        fput(wfile);
        if (csum_present && io_csum != hdr_csum)
            error("bad data checksum");
        eat((unsigned)body_len);
        state = SkipIt;
        return 0;
    }
    if (xwrite(wfile, (unsigned char *)victim, byte_count, &wfile_pos) != (ssize_t)byte_count)
        error("write error");
    body_len -= byte_count;
    eat((unsigned)byte_count);
    return 1;
}

static int __init do_symlink(void)
{
    state = SkipIt;
    next_state = Reset;
    if (!name_terminated(collected))
        return 1;
    collected[N_ALIGN(name_len) + body_len] = '\0';
    clean_path(collected, 0);
    init_symlink(collected + N_ALIGN(name_len), collected);
    init_chown(collected, uid, gid, AT_SYMLINK_NOFOLLOW);
    do_utime(collected, mtime);
    return 0;
}

static __initdata int (*actions[])(void) = {
    [Start] = do_start,   [Collect] = do_collect, [GotHeader] = do_header,   [SkipIt] = do_skip,
    [GotName] = do_name,  [CopyFile] = do_copy,   [GotSymlink] = do_symlink, [Reset] = do_reset,
};

static long __init write_buffer(char *buf, unsigned long len)
{
    byte_count = len;
    victim = buf;
    while (!actions[state]())
        ;
    return len - byte_count;
}

static long __init flush_buffer(void *bufv, unsigned long len)
{
    char *buf = static_cast<char *>(bufv);
    long origLen = len;
    if (message)
        return -1;
    long written;
    while ((written = write_buffer(buf, len)) < (long)len && !message) {
        char c = buf[written];
        if (c == '0') {
            buf += written;
            len -= written;
            state = Start;
        } else if (c == 0) {
            buf += written;
            len -= written;
            state = Reset;
        } else {
            error("junk within compressed archive");
        }
    }
    return origLen;
}

static unsigned long my_inptr __initdata;

char *__init unpack_to_rootfs(char *buf, unsigned long len)
{
    const char *compress_name;
    static __initdata char msg_buf[64];

    header_buf = static_cast<char *>(kmalloc(110, GFP_KERNEL));
    symlink_buf = static_cast<char *>(kmalloc(PATH_MAX + N_ALIGN(PATH_MAX) + 1, GFP_KERNEL));
    name_buf = static_cast<char *>(kmalloc(N_ALIGN(PATH_MAX), GFP_KERNEL));
    if (!header_buf || !symlink_buf || !name_buf)
        panic_show_mem("%s", "can't allocate buffers");

    state = Start;
    this_header = 0;
    message = nullptr;
    while (!message && len) {
        loff_t saved_offset = this_header;
        if (*buf == '0' && !(this_header & 3)) {
            state = Start;
            long written = write_buffer(buf, len);
            buf += written;
            len -= written;
            continue;
        }
        if (!*buf) {
            buf++;
            len--;
            this_header++;
            continue;
        }
        this_header = 0;
        decompress_fn decompress = decompress_method((unsigned char *)buf, (long)len, &compress_name);
        pr_debug("Detected %s compressed data\n", compress_name);
        if (decompress) {
            long pos = 0;
            int res = decompress((unsigned char *)buf, (long)len, nullptr, flush_buffer, nullptr, &pos, error);
            my_inptr = pos;
            if (res)
                error("decompressor failed");
        } else if (compress_name) {
            snprintf(msg_buf, sizeof(msg_buf), "compression method %s not configured", compress_name);
            message = msg_buf;
        } else {
            error("invalid magic at start of compressed archive");
        }
        if (state != Reset)
            error("junk at the end of compressed archive");
        this_header = saved_offset + my_inptr;
        buf += my_inptr;
        len -= my_inptr;
    }
    dir_utime();
    kfree(name_buf);
    kfree(symlink_buf);
    kfree(header_buf);
    return message;
}

static ssize_t __init xwrite(struct file *file, const unsigned char *p, size_t count, loff_t *pos)
{
    ssize_t out = 0;
    while (count) {
        ssize_t rv = kernel_write(file, p, count, pos);
        if (rv < 0) {
            if (rv == -EINTR || rv == -EAGAIN)
                continue;
            return out ? out : rv;
        } else if (rv == 0) {
            break;
        }
        if (csum_present) {
            for (ssize_t i = 0; i < rv; i++)
                io_csum += p[i];
        }
        p += rv;
        out += rv;
        count -= rv;
    }
    return out;
}

// ---- Options ----

static bool initramfs_async __initdata = true;
static bool do_retain_initrd __initdata;

static int __init initramfs_async_setup(char *str)
{
    return kstrtobool(str, &initramfs_async) == 0;
}
__setup("initramfs_async=", initramfs_async_setup);

static int __init retain_initrd_param(char *str)
{
    if (*str)
        return 0;
    do_retain_initrd = true;
    return 1;
}
__setup("retain_initrd", retain_initrd_param);

static int __init keepinitrd_setup(char *str)
{
    do_retain_initrd = true;
    return 1;
}
__setup("keepinitrd", keepinitrd_setup);

// ---- The boot loader's region ----

void __init reserve_initrd_mem(void)
{
    // Addresses computed from the device tree are recomputed here, once
    // the region is known to be usable memory.
    initrd_start = 0;
    initrd_end = 0;
    if (!phys_initrd_size)
        return;

    phys_addr_t start = phys_initrd_start & PAGE_MASK;
    unsigned long size = phys_initrd_size + (unsigned long)(phys_initrd_start - start);
    size = PAGE_ALIGN(size);

    if (!memblock_is_region_memory(start, size)) {
        pr_err("INITRD: 0x%08llx+0x%08lx is not a memory region", (unsigned long long)start, size);
        goto disable;
    }
    if (memblock_is_region_reserved(start, size)) {
        pr_err("INITRD: 0x%08llx+0x%08lx overlaps in-use memory region\n", (unsigned long long)start, size);
        goto disable;
    }
    memblock_reserve(start, size);
    initrd_start = (unsigned long)__va(phys_initrd_start);
    initrd_end = initrd_start + phys_initrd_size;
    initrd_below_start_ok = 1;
    return;
disable:
    pr_cont(" - disabling initrd\n");
    initrd_start = 0;
    initrd_end = 0;
}

// ---- Unpacking at start-up ----

static void __init populate_initrd_image(char *err)
{
    ssize_t written;
    loff_t pos = 0;

    unpack_to_rootfs(__initramfs_start, __initramfs_size);
    pr_info("rootfs image is not initramfs (%s); looks like an initrd\n", err);
    struct file *file = filp_open("/initrd.image", O_WRONLY | O_CREAT | O_LARGEFILE, 0700);
    if (IS_ERR(file))
        return;
    written = xwrite(file, (unsigned char *)initrd_start, initrd_end - initrd_start, &pos);
    if (written != (ssize_t)(initrd_end - initrd_start))
        pr_err("/initrd.image: incomplete write (%zd != %ld)\n", written, (long)(initrd_end - initrd_start));
    fput(file);
}

// Names in the archives are relative: the unpacking resolves them from the
// root with a file-system context of its own, whatever directory start-up
// code running meanwhile (and sharing the kernel threads' context) moves to.
static struct fs_struct *__init unpack_fs_enter(void)
{
    struct fs_struct *fs = copy_fs_struct(current->fs);
    if (!fs)
        return nullptr;
    set_fs_pwd(fs, &fs->root);
    task_lock(current);
    struct fs_struct *old = current->fs;
    current->fs = fs;
    task_unlock(current);
    return old;
}

static void __init unpack_fs_leave(struct fs_struct *old)
{
    if (!old)
        return;
    task_lock(current);
    struct fs_struct *fs = current->fs;
    current->fs = old;
    task_unlock(current);
    free_fs_struct(fs);
}

static void __init do_populate_rootfs(void *unused, async_cookie_t cookie)
{
    struct fs_struct *saved_fs = unpack_fs_enter();
    char *err = unpack_to_rootfs(__initramfs_start, __initramfs_size);
    if (err)
        panic_show_mem("%s", err);

    if (initrd_start) {
        pr_info("Trying to unpack rootfs image as initramfs...\n");
        err = unpack_to_rootfs((char *)initrd_start, initrd_end - initrd_start);
        if (err)
            populate_initrd_image(err);
    }

    if (initrd_start && !do_retain_initrd)
        free_initrd_mem(initrd_start, initrd_end);
    initrd_start = 0;
    initrd_end = 0;

    // Every file written is closed before anyone waiting sees the tree.
    flush_delayed_fput();
    task_work_run();
    unpack_fs_leave(saved_fs);
}

static ASYNC_DOMAIN_EXCLUSIVE(initramfs_domain);
static async_cookie_t initramfs_cookie;

void wait_for_initramfs(void)
{
    if (!initramfs_cookie) {
        pr_warn_once("wait_for_initramfs() called before rootfs_initcalls\n");
        return;
    }
    async_synchronize_cookie_domain(initramfs_cookie + 1, &initramfs_domain);
}

static int __init populate_rootfs(void)
{
    initramfs_cookie = async_schedule_node_domain(do_populate_rootfs, nullptr, -1, &initramfs_domain);
    __usermodehelper_set_disable_depth(UMH_ENABLED);
    if (!initramfs_async)
        wait_for_initramfs();
    return 0;
}
rootfs_initcall(populate_rootfs);
