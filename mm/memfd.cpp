// memfd_create(2) and file seals: an unlinked tmpfs file reachable only
// through its descriptor, whose size, contents and mode bits its creator
// can freeze for the processes it hands the descriptor to.
#include <norix/memfd.h>
#include <norix/shmem_fs.h>
#include <norix/pagemap.h>
#include <norix/swap.h>
#include <norix/file.h>
#include <norix/fs.h>
#include <norix/uaccess.h>
#include <norix/slab.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/pid_namespace.h>
#include <norix/printk.h>
#include <norix/ratelimit.h>
#include <norix/timer.h>
#include <norix/xarray.h>
#include <norix/err.h>
#include <uapi/asm-generic/fcntl.h>

#define MEMFD_TAG_PINNED PAGECACHE_TAG_TOWRITE
#define LAST_SCAN 4 // about 150 ms of waiting in all
#define MFD_NAME_PREFIX "memfd:"
#define MFD_NAME_PREFIX_LEN (sizeof(MFD_NAME_PREFIX) - 1)
#define MFD_NAME_MAX_LEN (NAME_MAX - MFD_NAME_PREFIX_LEN)
#define MFD_ALL_FLAGS (MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_HUGETLB | MFD_NOEXEC_SEAL | MFD_EXEC)

// References beyond the cache's and the mappings' come from users of
// get_user_pages, which might still write into the page after a seal.
static bool memfd_folio_has_extra_refs(struct folio *folio)
{
    return folio_ref_count(folio) - folio_mapcount(folio) != folio_nr_pages(folio);
}

static void memfd_tag_pins(struct xa_state *xas)
{
    unsigned int tagged = 0;
    void *entry;

    lru_add_drain();
    xas_lock_irq(xas);
    xas_for_each(xas, entry, ULONG_MAX) {
        if (!xa_is_value(entry) && memfd_folio_has_extra_refs((struct folio *)entry))
            xas_set_mark(xas, MEMFD_TAG_PINNED);
        if (++tagged % 4096)
            continue;
        xas_pause(xas);
        xas_unlock_irq(xas);
        xas_lock_irq(xas);
    }
    xas_unlock_irq(xas);
}

int memfd_wait_for_pins(struct address_space *mapping)
{
    XA_STATE(xas, &mapping->i_pages, 0);
    int error = 0;

    memfd_tag_pins(&xas);
    for (int scan = 0; scan <= LAST_SCAN; scan++) {
        unsigned int tagged = 0;
        void *entry;

        if (!xa_marked(&mapping->i_pages, MEMFD_TAG_PINNED))
            break;
        if (!scan)
            lru_add_drain_all();
        else if (schedule_timeout_killable((HZ << scan) / 200))
            scan = LAST_SCAN;

        xas_set(&xas, 0);
        xas_lock_irq(&xas);
        xas_for_each_marked(&xas, entry, ULONG_MAX, MEMFD_TAG_PINNED) {
            bool clear = true;
            if (!xa_is_value(entry) && memfd_folio_has_extra_refs((struct folio *)entry)) {
                // The last scan clears every mark and reports the pin.
                if (scan == LAST_SCAN)
                    error = -EBUSY;
                else
                    clear = false;
            }
            if (clear)
                xas_clear_mark(&xas, MEMFD_TAG_PINNED);
            if (++tagged % 4096)
                continue;
            xas_pause(&xas);
            xas_unlock_irq(&xas);
                xas_lock_irq(&xas);
        }
        xas_unlock_irq(&xas);
    }
    return error;
}

unsigned int *memfd_file_seals_ptr(struct file *file)
{
    if (shmem_file(file))
        return &SHMEM_I(file_inode(file))->seals;
    return nullptr;
}

int memfd_add_seals(struct file *file, unsigned int seals)
{
    struct inode *inode = file_inode(file);
    unsigned int *file_seals;
    int error;

    if (!(file->f_mode & FMODE_WRITE))
        return -EPERM;
    if (seals & ~(unsigned int)F_ALL_SEALS)
        return -EINVAL;

    inode_lock(inode);
    file_seals = memfd_file_seals_ptr(file);
    if (!file_seals) {
        error = -EINVAL;
        goto unlock;
    }
    if (*file_seals & F_SEAL_SEAL) {
        error = -EPERM;
        goto unlock;
    }

    if ((seals & F_SEAL_WRITE) && !(*file_seals & F_SEAL_WRITE)) {
        error = mapping_deny_writable(file->f_mapping);
        if (error)
            goto unlock;
        error = memfd_wait_for_pins(file->f_mapping);
        if (error) {
            mapping_allow_writable(file->f_mapping);
            goto unlock;
        }
    }

    // An executable file is write-protected in every way before it can
    // be sealed against mode changes.
    if ((seals & F_SEAL_EXEC) && (inode->i_mode & 0111))
        seals |= F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_FUTURE_WRITE;

    *file_seals |= seals;
    error = 0;
unlock:
    inode_unlock(inode);
    return error;
}

int memfd_get_seals(struct file *file)
{
    unsigned int *seals = memfd_file_seals_ptr(file);
    return seals ? (int)*seals : -EINVAL;
}

long memfd_fcntl(struct file *file, unsigned int cmd, unsigned int arg)
{
    switch (cmd) {
    case F_ADD_SEALS:
        return memfd_add_seals(file, arg);
    case F_GET_SEALS:
        return memfd_get_seals(file);
    default:
        return -EINVAL;
    }
}

// The effective vm.memfd_noexec: the strictest along the namespace chain.
static int pidns_memfd_noexec_scope(struct pid_namespace *ns)
{
    int scope = 0;
    for (; ns; ns = ns->parent)
        scope = max(scope, READ_ONCE(ns->memfd_noexec_scope));
    return scope;
}

static int check_sysctl_memfd_noexec(unsigned int *flags)
{
    struct pid_namespace *ns = task_active_pid_ns(current);
    int sysctl = ns ? pidns_memfd_noexec_scope(ns) : 0;

    if (!(*flags & (MFD_EXEC | MFD_NOEXEC_SEAL))) {
        if (sysctl >= MEMFD_NOEXEC_SCOPE_NOEXEC_SEAL)
            *flags |= MFD_NOEXEC_SEAL;
        else
            *flags |= MFD_EXEC;
    }
    if (!(*flags & MFD_NOEXEC_SEAL) && sysctl >= MEMFD_NOEXEC_SCOPE_NOEXEC_ENFORCED) {
        static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
        if (__ratelimit(&rs))
            pr_err("%s[%d]: memfd_create() requires MFD_NOEXEC_SEAL with vm.memfd_noexec=%d\n", current->comm,
                   task_pid_nr(current), sysctl);
        return -EACCES;
    }
    return 0;
}

long sys_memfd_create(const char *uname, unsigned int flags)
{
    char *name;
    struct file *file;
    int fd, error;
    long len;

    if (!(flags & MFD_HUGETLB)) {
        if (flags & ~MFD_ALL_FLAGS)
            return -EINVAL;
    } else {
        // Bits 26-31 may carry a page-size code.
        if (flags & ~(MFD_ALL_FLAGS | (MFD_HUGE_MASK << MFD_HUGE_SHIFT)))
            return -EINVAL;
    }
    if ((flags & MFD_EXEC) && (flags & MFD_NOEXEC_SEAL))
        return -EINVAL;
    if (!(flags & (MFD_EXEC | MFD_NOEXEC_SEAL)))
        pr_warn_once("%s[%d]: memfd_create() called without MFD_EXEC or MFD_NOEXEC_SEAL set\n", current->comm,
                     task_pid_nr(current));

    error = check_sysctl_memfd_noexec(&flags);
    if (error < 0)
        return error;

    name = (char *)kmalloc(MFD_NAME_PREFIX_LEN + MFD_NAME_MAX_LEN + 1, GFP_KERNEL);
    if (!name)
        return -ENOMEM;
    strcpy(name, MFD_NAME_PREFIX);
    // One copy, bounded by the longest name plus its NUL: what is copied
    // is what is checked.
    len = strncpy_from_user(name + MFD_NAME_PREFIX_LEN, uname, MFD_NAME_MAX_LEN + 1);
    if (len < 0) {
        error = -EFAULT;
        goto err_name;
    }
    if (len > (long)MFD_NAME_MAX_LEN) {
        error = -EINVAL;
        goto err_name;
    }

    fd = get_unused_fd_flags((flags & MFD_CLOEXEC) ? O_CLOEXEC : 0);
    if (fd < 0) {
        error = fd;
        goto err_name;
    }

    if (flags & MFD_HUGETLB) {
        error = -ENOSYS;
        goto err_fd;
    }
    file = shmem_file_setup(name, 0, VM_NORESERVE);
    if (IS_ERR(file)) {
        error = (int)PTR_ERR(file);
        goto err_fd;
    }
    file->f_mode |= FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
    file->f_flags |= O_LARGEFILE;

    if (flags & MFD_NOEXEC_SEAL) {
        struct inode *inode = file_inode(file);
        inode->i_mode &= ~0111;
        unsigned int *file_seals = memfd_file_seals_ptr(file);
        *file_seals &= ~F_SEAL_SEAL;
        *file_seals |= F_SEAL_EXEC;
    } else if (flags & MFD_ALLOW_SEALING) {
        unsigned int *file_seals = memfd_file_seals_ptr(file);
        *file_seals &= ~F_SEAL_SEAL;
    }

    fd_install((unsigned int)fd, file);
    kfree(name);
    return fd;

err_fd:
    put_unused_fd((unsigned int)fd);
err_name:
    kfree(name);
    return error;
}
