// Path names from the tree: a (mount, dentry) position turned back into
// text, built from the leaf towards the root into the end of a buffer.
// No lock is taken on the first pass: RCU keeps dentries and mounts alive
// and the rename and mount sequence counts reject a torn result, after
// which the pass repeats holding rename_lock, then mount_lock as well.
#include "dcache_internal.h"
#include "mount.h"
#include <norix/dcache.h>
#include <norix/d_path.h>
#include <norix/fs_struct.h>
#include <norix/namei.h>
#include <norix/maccess.h>
#include <norix/rcupdate.h>
#include <norix/sprintf.h>
#include <norix/string.h>
#include <norix/uaccess.h>
#include <norix/slab.h>
#include <norix/sched.h>
#include <norix/err.h>
#include <norix/syscalls.h>

// The text grows towards lower addresses from buf; len is the room left
// before it, -1 once something did not fit.
struct prepend_buffer {
    char *buf;
    int len;
};

static inline struct prepend_buffer make_buffer(char *buf, int len) { return { buf + len, len }; }

static char *extract_string(struct prepend_buffer *p)
{
    if (likely(p->len >= 0))
        return p->buf;
    return (char *)ERR_PTR(-ENAMETOOLONG);
}

static bool prepend_char(struct prepend_buffer *p, unsigned char c)
{
    if (likely(p->len > 0)) {
        p->len--;
        *--p->buf = (char)c;
        return true;
    }
    p->len = -1;
    return false;
}

// A name read while a rename replaces it may be stale or freed memory:
// copy it without faulting; what could not be read reads "x".
static bool prepend_copy(void *dst, const void *src, int len)
{
    if (unlikely(copy_from_kernel_nofault(dst, src, (size_t)len))) {
        memset(dst, 'x', (size_t)len);
        return false;
    }
    return true;
}

static bool prepend(struct prepend_buffer *p, const char *str, int namelen)
{
    if (p->len < 0)
        return false;
    if (p->len < namelen) {
        // As much of the end of the name as fits.
        str += namelen - p->len;
        p->buf -= p->len;
        prepend_copy(p->buf, str, p->len);
        p->len = -1;
        return false;
    }
    p->len -= namelen;
    p->buf -= namelen;
    return prepend_copy(p->buf, str, namelen);
}

// The name pointer is read with acquire ordering: a rename publishes the
// new text before the pointer.
static bool prepend_name(struct prepend_buffer *p, const struct qstr *name)
{
    const char *dname = (const char *)__atomic_load_n(&name->name, __ATOMIC_ACQUIRE);
    u32 dlen = READ_ONCE(name->len);
    return prepend(p, dname, (int)dlen) && prepend_char(p, '/');
}

enum {
    PATH_AT_ROOT = 0,      // reached the given root (or stopped, out of room)
    PATH_GLOBAL_ROOT = 1,  // reached the root of a namespace's tree instead
    PATH_DETACHED = 2,     // reached the root of a detached mount
    PATH_ESCAPED = 3,      // reached a file-system root that is no mount root
};

static int __prepend_path(const struct dentry *dentry, const struct mount *mnt, const struct path *root,
                          struct prepend_buffer *p)
{
    while (dentry != root->dentry || &mnt->mnt != root->mnt) {
        const struct dentry *parent = READ_ONCE(dentry->d_parent);

        if (dentry == mnt->mnt.mnt_root) {
            struct mount *m = READ_ONCE(mnt->mnt_parent);
            if (likely(mnt != m)) {
                dentry = READ_ONCE(mnt->mnt_mountpoint);
                mnt = m;
                continue;
            }
            struct mnt_namespace *mnt_ns = READ_ONCE(mnt->mnt_ns);
            if (!IS_ERR_OR_NULL(mnt_ns) && !is_anon_ns(mnt_ns))
                return PATH_GLOBAL_ROOT;
            return PATH_DETACHED;
        }
        if (unlikely(dentry == parent))
            return PATH_ESCAPED;
        if (!prepend_name(p, &dentry->d_name))
            break;
        dentry = parent;
    }
    return PATH_AT_ROOT;
}

static int prepend_path(const struct path *path, const struct path *root, struct prepend_buffer *p)
{
    unsigned seq, m_seq = 0;
    struct prepend_buffer b;
    int error;

    rcu_read_lock();
    for (;;) {
        read_seqbegin_or_lock(&mount_lock, &m_seq);
        seq = 0;
        for (;;) {
            b = *p;
            read_seqbegin_or_lock(&rename_lock, &seq);
            error = __prepend_path(path->dentry, real_mount(path->mnt), root, &b);
            if (!need_seqretry(&rename_lock, seq))
                break;
            seq = 1;
        }
        done_seqretry(&rename_lock, seq);
        if (!need_seqretry(&mount_lock, m_seq))
            break;
        m_seq = 1;
    }
    done_seqretry(&mount_lock, m_seq);
    rcu_read_unlock();

    if (unlikely(error == PATH_ESCAPED))
        b = *p;
    // The root itself is "/".
    if (b.len == p->len)
        prepend_char(&b, '/');
    *p = b;
    return error;
}

char *__d_path(const struct path *path, const struct path *root, char *buf, int buflen)
{
    struct prepend_buffer b = make_buffer(buf, buflen);
    prepend_char(&b, 0);
    if (unlikely(prepend_path(path, root, &b) > 0))
        return nullptr;
    return extract_string(&b);
}

char *d_absolute_path(const struct path *path, char *buf, int buflen)
{
    struct path root = {};
    struct prepend_buffer b = make_buffer(buf, buflen);
    prepend_char(&b, 0);
    if (unlikely(prepend_path(path, &root, &b) > 1))
        return (char *)ERR_PTR(-EINVAL);
    return extract_string(&b);
}

// The task's root and working directory, consistent with each other,
// under RCU and without references.
static void get_fs_root_and_pwd_rcu(struct fs_struct *fs, struct path *root, struct path *pwd)
{
    unsigned seq;
    do {
        seq = read_seqcount_begin(&fs->seq);
        *root = fs->root;
        if (pwd)
            *pwd = fs->pwd;
    } while (read_seqcount_retry(&fs->seq, seq));
}

char *d_path(const struct path *path, char *buf, int buflen)
{
    struct prepend_buffer b = make_buffer(buf, buflen);
    struct path root;

    // A pseudo file system's own name, unless it is mounted somewhere
    // and this is the mount's root: then the mount's path names it.
    if (path->dentry->d_op && path->dentry->d_op->d_dname &&
        (!IS_ROOT(path->dentry) || path->dentry != path->mnt->mnt_root))
        return path->dentry->d_op->d_dname(path->dentry, buf, buflen);

    rcu_read_lock();
    get_fs_root_and_pwd_rcu(current->fs, &root, nullptr);
    if (unlikely(d_unlinked(path->dentry)))
        prepend(&b, " (deleted)", 11);
    else
        prepend_char(&b, 0);
    // Outside the task's root, the path runs up to the global root.
    prepend_path(path, &root, &b);
    rcu_read_unlock();
    return extract_string(&b);
}

char *file_path(struct file *file, char *buf, int buflen) { return d_path(&file->f_path, buf, buflen); }

char *dynamic_dname(char *buffer, int buflen, const char *fmt, ...)
{
    va_list args;
    char temp[64];
    int sz;

    va_start(args, fmt);
    sz = vsnprintf(temp, sizeof(temp), fmt, args) + 1;
    va_end(args);
    if (sz > (int)sizeof(temp) || sz > buflen)
        return (char *)ERR_PTR(-ENAMETOOLONG);
    buffer += buflen - sz;
    return (char *)memcpy(buffer, temp, (size_t)sz);
}

char *simple_dname(struct dentry *dentry, char *buffer, int buflen)
{
    struct prepend_buffer b = make_buffer(buffer, buflen);
    // The dentries of these objects never change their names.
    prepend(&b, " (deleted)", 11);
    prepend(&b, (const char *)dentry->d_name.name, (int)dentry->d_name.len);
    prepend_char(&b, '/');
    return extract_string(&b);
}

static char *__dentry_path(const struct dentry *d, struct prepend_buffer *p)
{
    const struct dentry *dentry;
    struct prepend_buffer b;
    unsigned seq = 0;

    rcu_read_lock();
    for (;;) {
        dentry = d;
        b = *p;
        read_seqbegin_or_lock(&rename_lock, &seq);
        while (!IS_ROOT(dentry)) {
            const struct dentry *parent = dentry->d_parent;
            if (!prepend_name(&b, &dentry->d_name))
                break;
            dentry = parent;
        }
        if (!need_seqretry(&rename_lock, seq))
            break;
        seq = 1;
    }
    done_seqretry(&rename_lock, seq);
    rcu_read_unlock();
    if (b.len == p->len)
        prepend_char(&b, '/');
    return extract_string(&b);
}

char *dentry_path_raw(const struct dentry *dentry, char *buf, int buflen)
{
    struct prepend_buffer b = make_buffer(buf, buflen);
    prepend_char(&b, 0);
    return __dentry_path(dentry, &b);
}

char *dentry_path(const struct dentry *dentry, char *buf, int buflen)
{
    struct prepend_buffer b = make_buffer(buf, buflen);
    if (unlikely(d_unlinked(dentry)))
        prepend(&b, "//deleted", 10);
    else
        prepend_char(&b, 0);
    return __dentry_path(dentry, &b);
}

long sys_getcwd(char *buf, unsigned long size)
{
    struct path pwd, root;
    char *page = (char *)kmem_cache_alloc(names_cachep, GFP_KERNEL);
    int error;

    if (!page)
        return -ENOMEM;

    rcu_read_lock();
    get_fs_root_and_pwd_rcu(current->fs, &root, &pwd);

    if (unlikely(d_unlinked(pwd.dentry))) {
        rcu_read_unlock();
        error = -ENOENT;
    } else {
        struct prepend_buffer b = make_buffer(page, PATH_MAX);
        prepend_char(&b, 0);
        // A working directory outside the root (after a chroot below it)
        // is shown from the global root, marked as such.
        if (unlikely(prepend_path(&pwd, &root, &b) > 0))
            prepend(&b, "(unreachable)", 13);
        rcu_read_unlock();

        int len = PATH_MAX - b.len;
        if (unlikely(len > PATH_MAX))
            error = -ENAMETOOLONG;
        else if ((unsigned long)len > size)
            error = -ERANGE;
        else if (copy_to_user(buf, b.buf, (unsigned long)len))
            error = -EFAULT;
        else
            error = len;
    }
    kmem_cache_free(names_cachep, page);
    return error;
}
