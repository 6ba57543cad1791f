// Debug files that outlive their entry: every operation runs between a
// file get and a file put on the file's active-user count, and removal
// waits for the count to drain. Ready-made files for common variables are
// built on top.
#include "internal.h"
#include <norix/atomic.h>
#include <norix/dcache.h>
#include <norix/device.h>
#include <norix/devres.h>
#include <norix/file.h>
#include <norix/fs.h>
#include <asm/io.h>
#include <norix/ctype.h>
#include <norix/kstrtox.h>
#include <norix/libfs.h>
#include <norix/poll.h>
#include <norix/rcupdate.h>
#include <norix/seq_file.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/sprintf.h>
#include <norix/uaccess.h>
#include <norix/bug.h>
#include <norix/err.h>

static ssize_t default_read_file(struct file *file, char *buf, size_t count, loff_t *ppos) { return 0; }

static ssize_t default_write_file(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
    return (ssize_t)count;
}

const struct file_operations debugfs_noop_file_operations = {
    .llseek = noop_llseek,
    .read = default_read_file,
    .write = default_write_file,
    .open = simple_open,
};

static struct dentry *file_dentry_of(const struct file *f) { return f->f_path.dentry; }

const struct file_operations *debugfs_real_fops(const struct file *filp)
{
    void *fsd = READ_ONCE(file_dentry_of(filp)->d_fsdata);
    if ((unsigned long)fsd & DEBUGFS_FSDATA_IS_REAL_FOPS_BIT) {
        // Only valid under a file get, which installs the state.
        WARN_ON(1);
        return nullptr;
    }
    return static_cast<struct debugfs_fsdata *>(fsd)->real_fops;
}

int debugfs_file_get(struct dentry *dentry)
{
    if (WARN_ON(!d_is_reg(dentry)))
        return -EINVAL;

    void *d_fsd = READ_ONCE(dentry->d_fsdata);
    struct debugfs_fsdata *fsd;
    if (!((unsigned long)d_fsd & DEBUGFS_FSDATA_IS_REAL_FOPS_BIT)) {
        fsd = static_cast<struct debugfs_fsdata *>(d_fsd);
    } else {
        fsd = static_cast<struct debugfs_fsdata *>(kmalloc(sizeof(*fsd), GFP_KERNEL));
        if (!fsd)
            return -ENOMEM;
        fsd->real_fops =
            reinterpret_cast<const struct file_operations *>((unsigned long)d_fsd & ~DEBUGFS_FSDATA_IS_REAL_FOPS_BIT);
        refcount_set(&fsd->active_users, 1);
        init_completion(&fsd->active_users_drained);
        void *old = cmpxchg(&dentry->d_fsdata, d_fsd, static_cast<void *>(fsd));
        if (old != d_fsd) {
            kfree(fsd);
            fsd = static_cast<struct debugfs_fsdata *>(READ_ONCE(dentry->d_fsdata));
        }
    }

    // Checked after the exchange: pairs with the barrier in removal, so
    // either the getter sees the entry gone or the remover sees the state.
    if (d_unlinked(dentry))
        return -EIO;
    if (!refcount_inc_not_zero(&fsd->active_users))
        return -EIO;
    return 0;
}

void debugfs_file_put(struct dentry *dentry)
{
    auto *fsd = static_cast<struct debugfs_fsdata *>(READ_ONCE(dentry->d_fsdata));
    if (refcount_dec_and_test(&fsd->active_users))
        complete(&fsd->active_users_drained);
}

void __debugfs_file_removed(struct dentry *dentry)
{
    smp_mb();
    void *d_fsd = READ_ONCE(dentry->d_fsdata);
    if ((unsigned long)d_fsd & DEBUGFS_FSDATA_IS_REAL_FOPS_BIT)
        return; // never used: nobody can be inside
    auto *fsd = static_cast<struct debugfs_fsdata *>(d_fsd);
    if (!refcount_dec_and_test(&fsd->active_users))
        wait_for_completion(&fsd->active_users_drained);
}

// ---- the proxies ----

static int open_proxy_open(struct inode *inode, struct file *filp)
{
    struct dentry *dentry = file_dentry_of(filp);
    int r = debugfs_file_get(dentry);
    if (r)
        return r == -EIO ? -ENOENT : r;

    const struct file_operations *real_fops = debugfs_real_fops(filp);
    filp->f_op = real_fops;
    if (real_fops->open)
        r = real_fops->open(inode, filp);
    debugfs_file_put(dentry);
    return r;
}

const struct file_operations debugfs_open_proxy_file_operations = {
    .open = open_proxy_open,
};

// The proxy's private table is reached from the file's operations pointer.
struct full_proxy_fops {
    struct file_operations fops;
};

static ssize_t full_proxy_read(struct file *filp, char *buf, size_t size, loff_t *ppos)
{
    struct dentry *dentry = file_dentry_of(filp);
    int r = debugfs_file_get(dentry);
    if (r)
        return r;
    ssize_t ret = debugfs_real_fops(filp)->read(filp, buf, size, ppos);
    debugfs_file_put(dentry);
    return ret;
}

static ssize_t full_proxy_write(struct file *filp, const char *buf, size_t size, loff_t *ppos)
{
    struct dentry *dentry = file_dentry_of(filp);
    int r = debugfs_file_get(dentry);
    if (r)
        return r;
    ssize_t ret = debugfs_real_fops(filp)->write(filp, buf, size, ppos);
    debugfs_file_put(dentry);
    return ret;
}

static loff_t full_proxy_llseek(struct file *filp, loff_t offset, int whence)
{
    struct dentry *dentry = file_dentry_of(filp);
    int r = debugfs_file_get(dentry);
    if (r)
        return r;
    loff_t ret = debugfs_real_fops(filp)->llseek(filp, offset, whence);
    debugfs_file_put(dentry);
    return ret;
}

static unsigned int full_proxy_poll(struct file *filp, struct poll_table_struct *wait)
{
    struct dentry *dentry = file_dentry_of(filp);
    if (debugfs_file_get(dentry))
        return EPOLLHUP;
    unsigned int ret = debugfs_real_fops(filp)->poll(filp, wait);
    debugfs_file_put(dentry);
    return ret;
}

static long full_proxy_unlocked_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
    struct dentry *dentry = file_dentry_of(filp);
    int r = debugfs_file_get(dentry);
    if (r)
        return r;
    long ret = debugfs_real_fops(filp)->unlocked_ioctl(filp, cmd, arg);
    debugfs_file_put(dentry);
    return ret;
}

static int full_proxy_release(struct inode *inode, struct file *filp)
{
    const struct file_operations *proxy_fops = filp->f_op;
    const struct file_operations *real_fops = debugfs_real_fops(filp);
    int r = 0;

    // No file get here: the release runs even after removal.
    if (real_fops && real_fops->release)
        r = real_fops->release(inode, filp);

    filp->f_op = inode->i_fop;
    kfree(const_cast<struct file_operations *>(proxy_fops));
    return r;
}

static void __full_proxy_fops_init(struct file_operations *proxy_fops, const struct file_operations *real_fops)
{
    proxy_fops->release = full_proxy_release;
    if (real_fops->llseek)
        proxy_fops->llseek = full_proxy_llseek;
    if (real_fops->read)
        proxy_fops->read = full_proxy_read;
    if (real_fops->write)
        proxy_fops->write = full_proxy_write;
    if (real_fops->poll)
        proxy_fops->poll = full_proxy_poll;
    if (real_fops->unlocked_ioctl)
        proxy_fops->unlocked_ioctl = full_proxy_unlocked_ioctl;
}

static int full_proxy_open(struct inode *inode, struct file *filp)
{
    struct dentry *dentry = file_dentry_of(filp);
    int r = debugfs_file_get(dentry);
    if (r)
        return r == -EIO ? -ENOENT : r;

    const struct file_operations *real_fops = debugfs_real_fops(filp);
    auto *proxy_fops = static_cast<struct file_operations *>(kzalloc(sizeof(struct file_operations), GFP_KERNEL));
    if (!proxy_fops) {
        r = -ENOMEM;
        goto out;
    }
    __full_proxy_fops_init(proxy_fops, real_fops);
    filp->f_op = proxy_fops;

    if (real_fops->open) {
        r = real_fops->open(inode, filp);
        if (r) {
            filp->f_op = inode->i_fop;
            kfree(proxy_fops);
        } else if (filp->f_op != proxy_fops) {
            WARN(1, "debugfs file owner replaced proxy fops: %pd", dentry);
            kfree(proxy_fops);
        }
    }
out:
    debugfs_file_put(dentry);
    return r;
}

const struct file_operations debugfs_full_proxy_file_operations = {
    .open = full_proxy_open,
};

// ---- number files ----

ssize_t debugfs_attr_read(struct file *file, char *buf, size_t len, loff_t *ppos)
{
    struct dentry *dentry = file_dentry_of(file);
    int ret = debugfs_file_get(dentry);
    if (ret)
        return ret;
    ssize_t r = simple_attr_read(file, buf, len, ppos);
    debugfs_file_put(dentry);
    return r;
}

static ssize_t debugfs_attr_write_xsigned(struct file *file, const char *buf, size_t len, loff_t *ppos,
                                          bool is_signed)
{
    struct dentry *dentry = file_dentry_of(file);
    int ret = debugfs_file_get(dentry);
    if (ret)
        return ret;
    ssize_t r = is_signed ? simple_attr_write_signed(file, buf, len, ppos) : simple_attr_write(file, buf, len, ppos);
    debugfs_file_put(dentry);
    return r;
}

ssize_t debugfs_attr_write(struct file *file, const char *buf, size_t len, loff_t *ppos)
{
    return debugfs_attr_write_xsigned(file, buf, len, ppos, false);
}

ssize_t debugfs_attr_write_signed(struct file *file, const char *buf, size_t len, loff_t *ppos)
{
    return debugfs_attr_write_xsigned(file, buf, len, ppos, true);
}

// Three tables per type: read-write, read-only and write-only. Each file
// opens the attribute engine over its variable with that type's get and
// set and a format.
#define DEBUGFS_NUMBER_FOPS(name, get, set, fmt, write_op)                                 \
    static int name##_open(struct inode *inode, struct file *file)                         \
    {                                                                                      \
        return simple_attr_open(inode, file, get, set, fmt);                               \
    }                                                                                      \
    static int name##_ro_open(struct inode *inode, struct file *file)                      \
    {                                                                                      \
        return simple_attr_open(inode, file, get, nullptr, fmt);                           \
    }                                                                                      \
    static int name##_wo_open(struct inode *inode, struct file *file)                      \
    {                                                                                      \
        return simple_attr_open(inode, file, nullptr, set, fmt);                           \
    }                                                                                      \
    static const struct file_operations name = {                                           \
        .llseek = noop_llseek,                                                               \
        .read = debugfs_attr_read,                                                         \
        .write = write_op,                                                                 \
        .open = name##_open,                                                               \
        .release = simple_attr_release,                                                    \
    };                                                                                     \
    static const struct file_operations name##_ro = {                                      \
        .llseek = noop_llseek,                                                               \
        .read = debugfs_attr_read,                                                         \
        .write = write_op,                                                                 \
        .open = name##_ro_open,                                                            \
        .release = simple_attr_release,                                                    \
    };                                                                                     \
    static const struct file_operations name##_wo = {                                      \
        .llseek = noop_llseek,                                                               \
        .read = debugfs_attr_read,                                                         \
        .write = write_op,                                                                 \
        .open = name##_wo_open,                                                            \
        .release = simple_attr_release,                                                    \
    };

template <typename T> static int debugfs_u_get(void *data, u64 *val)
{
    *val = *static_cast<T *>(data);
    return 0;
}
template <typename T> static int debugfs_u_set(void *data, u64 val)
{
    *static_cast<T *>(data) = (T)val;
    return 0;
}

static int debugfs_atomic_t_get(void *data, u64 *val)
{
    *val = (u64)(s64)atomic_read(static_cast<atomic_t *>(data));
    return 0;
}
static int debugfs_atomic_t_set(void *data, u64 val)
{
    atomic_set(static_cast<atomic_t *>(data), (int)val);
    return 0;
}

DEBUGFS_NUMBER_FOPS(fops_u8, debugfs_u_get<u8>, debugfs_u_set<u8>, "%llu\n", debugfs_attr_write)
DEBUGFS_NUMBER_FOPS(fops_u16, debugfs_u_get<u16>, debugfs_u_set<u16>, "%llu\n", debugfs_attr_write)
DEBUGFS_NUMBER_FOPS(fops_u32, debugfs_u_get<u32>, debugfs_u_set<u32>, "%llu\n", debugfs_attr_write)
DEBUGFS_NUMBER_FOPS(fops_u64, debugfs_u_get<u64>, debugfs_u_set<u64>, "%llu\n", debugfs_attr_write)
DEBUGFS_NUMBER_FOPS(fops_ulong, debugfs_u_get<unsigned long>, debugfs_u_set<unsigned long>, "%llu\n",
                    debugfs_attr_write)
DEBUGFS_NUMBER_FOPS(fops_size_t, debugfs_u_get<size_t>, debugfs_u_set<size_t>, "%llu\n", debugfs_attr_write)
DEBUGFS_NUMBER_FOPS(fops_x8, debugfs_u_get<u8>, debugfs_u_set<u8>, "0x%02llx\n", debugfs_attr_write)
DEBUGFS_NUMBER_FOPS(fops_x16, debugfs_u_get<u16>, debugfs_u_set<u16>, "0x%04llx\n", debugfs_attr_write)
DEBUGFS_NUMBER_FOPS(fops_x32, debugfs_u_get<u32>, debugfs_u_set<u32>, "0x%08llx\n", debugfs_attr_write)
DEBUGFS_NUMBER_FOPS(fops_x64, debugfs_u_get<u64>, debugfs_u_set<u64>, "0x%016llx\n", debugfs_attr_write)
DEBUGFS_NUMBER_FOPS(fops_atomic_t, debugfs_atomic_t_get, debugfs_atomic_t_set, "%lld\n", debugfs_attr_write_signed)

// The mode picks the table: no write bit, read-only; else no read bit,
// write-only; else both.
static void debugfs_create_mode_unsafe(const char *name, umode_t mode, struct dentry *parent, void *value,
                                       const struct file_operations *fops, const struct file_operations *fops_ro,
                                       const struct file_operations *fops_wo)
{
    if (!(mode & S_IWUGO))
        (void)debugfs_create_file_unsafe(name, mode, parent, value, fops_ro);
    else if (!(mode & S_IRUGO))
        (void)debugfs_create_file_unsafe(name, mode, parent, value, fops_wo);
    else
        (void)debugfs_create_file_unsafe(name, mode, parent, value, fops);
}

#define DEBUGFS_CREATE_NUMBER(fn, type, fops)                                               \
    void fn(const char *name, umode_t mode, struct dentry *parent, type *value)            \
    {                                                                                      \
        debugfs_create_mode_unsafe(name, mode, parent, value, &fops, &fops##_ro, &fops##_wo); \
    }

DEBUGFS_CREATE_NUMBER(debugfs_create_u8, u8, fops_u8)
DEBUGFS_CREATE_NUMBER(debugfs_create_u16, u16, fops_u16)
DEBUGFS_CREATE_NUMBER(debugfs_create_u32, u32, fops_u32)
DEBUGFS_CREATE_NUMBER(debugfs_create_u64, u64, fops_u64)
DEBUGFS_CREATE_NUMBER(debugfs_create_ulong, unsigned long, fops_ulong)
DEBUGFS_CREATE_NUMBER(debugfs_create_size_t, size_t, fops_size_t)
DEBUGFS_CREATE_NUMBER(debugfs_create_x8, u8, fops_x8)
DEBUGFS_CREATE_NUMBER(debugfs_create_x16, u16, fops_x16)
DEBUGFS_CREATE_NUMBER(debugfs_create_x32, u32, fops_x32)
DEBUGFS_CREATE_NUMBER(debugfs_create_x64, u64, fops_x64)
DEBUGFS_CREATE_NUMBER(debugfs_create_atomic_t, atomic_t, fops_atomic_t)

// ---- booleans ----

static ssize_t debugfs_read_file_bool(struct file *file, char *user_buf, size_t count, loff_t *ppos)
{
    struct dentry *dentry = file_dentry_of(file);
    int r = debugfs_file_get(dentry);
    if (r)
        return r;
    bool val = *static_cast<bool *>(file->private_data);
    debugfs_file_put(dentry);

    char buf[2] = {val ? 'Y' : 'N', '\n'};
    return simple_read_from_buffer(user_buf, count, ppos, buf, 2);
}

static ssize_t debugfs_write_file_bool(struct file *file, const char *user_buf, size_t count, loff_t *ppos)
{
    char text[4] = {};
    size_t n = count < 3 ? count : 3;
    if (copy_from_user(text, user_buf, n))
        return -EFAULT;

    bool bv;
    // Text that is no boolean changes nothing but still counts as written.
    if (!kstrtobool(text, &bv)) {
        struct dentry *dentry = file_dentry_of(file);
        int r = debugfs_file_get(dentry);
        if (r)
            return r;
        *static_cast<bool *>(file->private_data) = bv;
        debugfs_file_put(dentry);
    }
    return (ssize_t)count;
}

static const struct file_operations fops_bool = {
    .llseek = default_llseek,
    .read = debugfs_read_file_bool,
    .write = debugfs_write_file_bool,
    .open = simple_open,
};
static const struct file_operations fops_bool_ro = {
    .llseek = default_llseek,
    .read = debugfs_read_file_bool,
    .open = simple_open,
};
static const struct file_operations fops_bool_wo = {
    .llseek = default_llseek,
    .write = debugfs_write_file_bool,
    .open = simple_open,
};

void debugfs_create_bool(const char *name, umode_t mode, struct dentry *parent, bool *value)
{
    debugfs_create_mode_unsafe(name, mode, parent, value, &fops_bool, &fops_bool_ro, &fops_bool_wo);
}

// ---- strings ----

#define DEBUGFS_STR_MAX 4096

static DEFINE_MUTEX(debugfs_str_lock);

static ssize_t debugfs_read_file_str(struct file *file, char *user_buf, size_t count, loff_t *ppos)
{
    struct dentry *dentry = file_dentry_of(file);
    int r = debugfs_file_get(dentry);
    if (r)
        return r;

    rcu_read_lock();
    const char *str = rcu_dereference(*static_cast<char **>(file->private_data));
    size_t len = str ? strlen(str) : 0;
    char *copy = static_cast<char *>(kmalloc(len + 1, GFP_ATOMIC));
    if (copy) {
        if (len)
            memcpy(copy, str, len);
        copy[len] = '\n';
    }
    rcu_read_unlock();
    debugfs_file_put(dentry);
    if (!copy)
        return -ENOMEM;

    ssize_t ret = simple_read_from_buffer(user_buf, count, ppos, copy, len + 1);
    kfree(copy);
    return ret;
}

static ssize_t debugfs_write_file_str(struct file *file, const char *user_buf, size_t count, loff_t *ppos)
{
    struct dentry *dentry = file_dentry_of(file);
    auto **slot = static_cast<char **>(file->private_data);
    loff_t pos = *ppos;

    int r = debugfs_file_get(dentry);
    if (r)
        return r;

    // Each write frees the string it replaces: writers take turns.
    mutex_lock(&debugfs_str_lock);
    char *old = *slot;
    size_t old_len = old ? strlen(old) : 0;
    ssize_t ret;
    char *new_str;
    if (pos && (size_t)pos != old_len) {
        ret = -EINVAL;
        goto out;
    }
    if ((size_t)pos + count + 1 > DEBUGFS_STR_MAX) {
        ret = -E2BIG;
        goto out;
    }
    new_str = static_cast<char *>(kmalloc((size_t)pos + count + 1, GFP_KERNEL));
    if (!new_str) {
        ret = -ENOMEM;
        goto out;
    }
    if (pos)
        memcpy(new_str, old, (size_t)pos);
    if (copy_from_user(new_str + pos, user_buf, count)) {
        kfree(new_str);
        ret = -EFAULT;
        goto out;
    }
    new_str[pos + (loff_t)count] = '\0';
    // Trailing blanks (the newline of echo) go; leading ones stay.
    for (size_t end = strlen(new_str); end && isspace((unsigned char)new_str[end - 1]); end--)
        new_str[end - 1] = '\0';

    rcu_assign_pointer(*slot, new_str);
    synchronize_rcu();
    kfree(old);
    ret = (ssize_t)count;
out:
    mutex_unlock(&debugfs_str_lock);
    debugfs_file_put(dentry);
    return ret;
}

static const struct file_operations fops_str = {
    .llseek = default_llseek,
    .read = debugfs_read_file_str,
    .write = debugfs_write_file_str,
    .open = simple_open,
};
static const struct file_operations fops_str_ro = {
    .llseek = default_llseek,
    .read = debugfs_read_file_str,
    .open = simple_open,
};
static const struct file_operations fops_str_wo = {
    .llseek = default_llseek,
    .write = debugfs_write_file_str,
    .open = simple_open,
};

void debugfs_create_str(const char *name, umode_t mode, struct dentry *parent, char **value)
{
    debugfs_create_mode_unsafe(name, mode, parent, value, &fops_str, &fops_str_ro, &fops_str_wo);
}

// ---- blobs and arrays ----

static ssize_t read_file_blob(struct file *file, char *user_buf, size_t count, loff_t *ppos)
{
    auto *blob = static_cast<struct debugfs_blob_wrapper *>(file->private_data);
    struct dentry *dentry = file_dentry_of(file);
    int r = debugfs_file_get(dentry);
    if (r)
        return r;
    ssize_t ret = simple_read_from_buffer(user_buf, count, ppos, blob->data, blob->size);
    debugfs_file_put(dentry);
    return ret;
}

static const struct file_operations fops_blob = {
    .llseek = default_llseek,
    .read = read_file_blob,
    .open = simple_open,
};

struct dentry *debugfs_create_blob(const char *name, umode_t mode, struct dentry *parent,
                                   struct debugfs_blob_wrapper *blob)
{
    return debugfs_create_file_unsafe(name, mode & 0444, parent, blob, &fops_blob);
}

struct array_data {
    char *text;
    size_t len;
};

static int u32_array_open(struct inode *inode, struct file *file)
{
    auto *data = static_cast<struct debugfs_u32_array *>(inode->i_private);
    u32 n = data->n_elements;
    size_t size = (size_t)n * 11 + 1; // "4294967295 " per element
    auto *ad = static_cast<struct array_data *>(kzalloc(sizeof(struct array_data), GFP_KERNEL));
    if (!ad)
        return -ENOMEM;
    ad->text = static_cast<char *>(kmalloc(size, GFP_KERNEL));
    if (!ad->text) {
        kfree(ad);
        return -ENOMEM;
    }
    size_t len = 0;
    for (u32 i = 0; i < n; i++)
        len += (size_t)scnprintf(ad->text + len, size - len, "%u%c", data->array[i], i + 1 < n ? ' ' : '\n');
    ad->len = len;
    file->private_data = ad;
    return nonseekable_open(inode, file);
}

static ssize_t u32_array_read(struct file *file, char *buf, size_t len, loff_t *ppos)
{
    auto *ad = static_cast<struct array_data *>(file->private_data);
    return simple_read_from_buffer(buf, len, ppos, ad->text, ad->len);
}

static int u32_array_release(struct inode *inode, struct file *file)
{
    auto *ad = static_cast<struct array_data *>(file->private_data);
    kfree(ad->text);
    kfree(ad);
    return 0;
}

static const struct file_operations u32_array_fops = {
    .llseek = noop_llseek,
    .read = u32_array_read,
    .open = u32_array_open,
    .release = u32_array_release,
};

void debugfs_create_u32_array(const char *name, umode_t mode, struct dentry *parent,
                              struct debugfs_u32_array *array)
{
    (void)debugfs_create_file_unsafe(name, mode, parent, array, &u32_array_fops);
}

// ---- register sets ----

void debugfs_print_regs32(struct seq_file *s, const struct debugfs_reg32 *regs, int nregs, void *base,
                          const char *prefix)
{
    for (int i = 0; i < nregs; i++, regs++) {
        if (prefix)
            seq_printf(s, "%s", prefix);
        seq_printf(s, "%s = 0x%08x\n", regs->name, readl(static_cast<char *>(base) + regs->offset));
        if (seq_has_overflowed(s))
            break;
    }
}

static int debugfs_regset32_show(struct seq_file *s, void *data)
{
    auto *regset = static_cast<struct debugfs_regset32 *>(s->private_);
    debugfs_print_regs32(s, regset->regs, regset->nregs, regset->base, "");
    return 0;
}

static int debugfs_regset32_open(struct inode *inode, struct file *file)
{
    return single_open(file, debugfs_regset32_show, inode->i_private);
}

static const struct file_operations fops_regset32 = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = debugfs_regset32_open,
    .release = single_release,
};

void debugfs_create_regset32(const char *name, umode_t mode, struct dentry *parent,
                             struct debugfs_regset32 *regset)
{
    (void)debugfs_create_file(name, mode, parent, regset, &fops_regset32);
}

// ---- device-managed seq files ----

struct debugfs_devm_entry {
    int (*read)(struct seq_file *seq, void *data);
    struct device *dev;
};

static int debugfs_devm_entry_open(struct inode *inode, struct file *f)
{
    auto *entry = static_cast<struct debugfs_devm_entry *>(inode->i_private);
    return single_open(f, entry->read, entry->dev);
}

static const struct file_operations debugfs_devm_entry_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = debugfs_devm_entry_open,
    .release = single_release,
};

void debugfs_create_devm_seqfile(struct device *dev, const char *name, struct dentry *parent,
                                 int (*read_fn)(struct seq_file *s, void *data))
{
    if (IS_ERR(parent))
        return;
    auto *entry = static_cast<struct debugfs_devm_entry *>(
        devm_kzalloc(dev, sizeof(struct debugfs_devm_entry), GFP_KERNEL));
    if (!entry)
        return;
    entry->read = read_fn;
    entry->dev = dev;
    (void)debugfs_create_file(name, S_IRUGO, parent, entry, &debugfs_devm_entry_ops);
}
