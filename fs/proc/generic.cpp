// The tree of registered /proc entries: creation with the name rules,
// inode numbers, lookup and listing in name order, removal, and the small
// attribute and write helpers entries share.
#include "internal.h"
#include <norix/file.h>
#include <norix/rculist.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/idr.h>
#include <norix/bug.h>
#include <norix/printk.h>
#include <norix/err.h>
#include <norix/uaccess.h>
#include <norix/namei.h>
#include <norix/mnt_idmapping.h>
#include <norix/libfs.h>

DEFINE_RWLOCK(proc_subdir_lock);
struct kmem_cache *proc_dir_entry_cache;

static int proc_match(const char *name, struct proc_dir_entry *de, unsigned int len)
{
    if (len < de->namelen)
        return -1;
    if (len > de->namelen)
        return 1;
    return memcmp(name, de->name, len);
}

static struct proc_dir_entry *pde_subdir_first(struct proc_dir_entry *dir)
{
    return rb_entry_safe(rb_first(&dir->subdir), struct proc_dir_entry, subdir_node);
}

static struct proc_dir_entry *pde_subdir_next(struct proc_dir_entry *dir)
{
    return rb_entry_safe(rb_next(&dir->subdir_node), struct proc_dir_entry, subdir_node);
}

static struct proc_dir_entry *pde_subdir_find(struct proc_dir_entry *dir, const char *name, unsigned int len)
{
    struct rb_node *node = dir->subdir.rb_node;
    while (node) {
        struct proc_dir_entry *de = rb_entry(node, struct proc_dir_entry, subdir_node);
        int result = proc_match(name, de, len);
        if (result < 0)
            node = node->rb_left;
        else if (result > 0)
            node = node->rb_right;
        else
            return de;
    }
    return nullptr;
}

static bool pde_subdir_insert(struct proc_dir_entry *dir, struct proc_dir_entry *de)
{
    struct rb_root *root = &dir->subdir;
    struct rb_node **link = &root->rb_node, *parent = nullptr;
    while (*link) {
        struct proc_dir_entry *here = rb_entry(*link, struct proc_dir_entry, subdir_node);
        int result = proc_match(de->name, here, de->namelen);
        parent = *link;
        if (result < 0)
            link = &(*link)->rb_left;
        else if (result > 0)
            link = &(*link)->rb_right;
        else
            return false;
    }
    rb_link_node(&de->subdir_node, parent, link);
    rb_insert_color(&de->subdir_node, root);
    return true;
}

static bool pde_is_empty_dir(const struct proc_dir_entry *pde)
{
    return S_ISDIR(pde->mode) && !pde->proc_iops;
}

// Walks every component but the last; the caller holds proc_subdir_lock.
static int __xlate_proc_name(const char *name, struct proc_dir_entry **ret, const char **residual)
{
    const char *cp = name, *next;
    struct proc_dir_entry *de = *ret ? *ret : &proc_root;
    while ((next = strchr(cp, '/')) != nullptr) {
        unsigned int len = (unsigned int)(next - cp);
        de = pde_subdir_find(de, cp, len);
        if (!de) {
            WARN(1, "name '%s'\n", name);
            return -ENOENT;
        }
        cp = next + 1;
    }
    *residual = cp;
    *ret = de;
    return 0;
}

static int xlate_proc_name(const char *name, struct proc_dir_entry **ret, const char **residual)
{
    read_lock(&proc_subdir_lock);
    int rv = __xlate_proc_name(name, ret, residual);
    read_unlock(&proc_subdir_lock);
    return rv;
}

// Whether a name is a process number: only decimal digits, no leading
// zero, below 4294967280; the all-ones value otherwise.
unsigned int name_to_int(const struct qstr *qstr)
{
    const char *name = (const char *)qstr->name;
    unsigned int len = qstr->len;
    unsigned int n = 0;

    if (len > 1 && *name == '0')
        goto out;
    if (!len)
        goto out;
    do {
        unsigned int c = (unsigned char)*name++ - '0';
        if (c > 9)
            goto out;
        if (n >= (~0U - 9) / 10)
            goto out;
        n *= 10;
        n += c;
    } while (--len > 0);
    return n;
out:
    return ~0U;
}

// ---- Inode numbers ----

#define PROC_DYNAMIC_FIRST 0xF0000000U
static DEFINE_IDA(proc_inum_ida);

int proc_alloc_inum(unsigned int *inum)
{
    int i = ida_alloc_range(&proc_inum_ida, 0, 0x0FFFFFFF, GFP_KERNEL);
    if (i < 0)
        return i;
    *inum = PROC_DYNAMIC_FIRST + (unsigned int)i;
    return 0;
}

void proc_free_inum(unsigned int inum) { ida_free(&proc_inum_ida, inum - PROC_DYNAMIC_FIRST); }

// ---- Dentry operations ----

static int proc_misc_d_revalidate(struct dentry *dentry, unsigned int flags)
{
    if (flags & LOOKUP_RCU)
        return -ECHILD;
    if (atomic_read(&PDE(d_inode(dentry))->in_use) < 0)
        return 0; // removal has begun
    return 1;
}

static int proc_misc_d_delete(const struct dentry *dentry)
{
    return atomic_read(&PDE(d_inode(dentry))->in_use) < 0;
}

const struct dentry_operations proc_misc_dentry_ops = {
    .d_revalidate = proc_misc_d_revalidate,
    .d_delete = proc_misc_d_delete,
};

static int proc_net_d_revalidate(struct dentry *dentry, unsigned int flags) { return 0; }

const struct dentry_operations proc_net_dentry_ops = {
    .d_revalidate = proc_net_d_revalidate,
    .d_delete = always_delete_dentry,
};

void pde_force_lookup(struct proc_dir_entry *pde) { pde->proc_dops = &proc_net_dentry_ops; }

// ---- Attributes ----

int proc_notify_change(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *iattr)
{
    struct inode *inode = d_inode(dentry);
    struct proc_dir_entry *de = PDE(inode);
    // /proc is never mounted idmapped: the mount's mapping is the identity.
    int error = setattr_prepare(idmap, dentry, iattr);
    if (error)
        return error;
    setattr_copy(idmap, inode, iattr);
    de->uid = inode->i_uid;
    de->gid = inode->i_gid;
    de->mode = inode->i_mode;
    return 0;
}

static const struct inode_operations proc_file_inode_operations = {
    .setattr = proc_notify_change,
};

// ---- Lookup and listing ----

struct dentry *proc_lookup_de(struct inode *dir, struct dentry *dentry, struct proc_dir_entry *de)
{
    read_lock(&proc_subdir_lock);
    de = pde_subdir_find(de, (const char *)dentry->d_name.name, dentry->d_name.len);
    if (de) {
        pde_get(de);
        read_unlock(&proc_subdir_lock);
        struct inode *inode = proc_get_inode(dir->i_sb, de);
        if (!inode)
            return (struct dentry *)ERR_PTR(-ENOMEM);
        d_set_d_op(dentry, de->proc_dops);
        return d_splice_alias(inode, dentry);
    }
    read_unlock(&proc_subdir_lock);
    return (struct dentry *)ERR_PTR(-ENOENT);
}

struct dentry *proc_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    struct proc_fs_info *fs_info = proc_sb_info(dir->i_sb);
    if (fs_info->pidonly == PROC_PIDONLY_ON)
        return (struct dentry *)ERR_PTR(-ENOENT);
    return proc_lookup_de(dir, dentry, PDE(dir));
}

static unsigned int pde_dtype(const struct proc_dir_entry *de) { return (de->mode >> 12) & 15; }

int proc_readdir_de(struct file *file, struct dir_context *ctx, struct proc_dir_entry *de)
{
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, file_inode(file)->i_ino, DT_DIR))
            return 0;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        if (!dir_emit(ctx, "..", 2, d_inode(file->f_path.dentry->d_parent)->i_ino, DT_DIR))
            return 0;
        ctx->pos = 2;
    }

    int i = (int)ctx->pos - 2;
    read_lock(&proc_subdir_lock);
    de = pde_subdir_first(de);
    for (;;) {
        if (!de) {
            read_unlock(&proc_subdir_lock);
            return 1;
        }
        if (!i)
            break;
        de = pde_subdir_next(de);
        i--;
    }

    do {
        pde_get(de);
        read_unlock(&proc_subdir_lock);
        if (!dir_emit(ctx, de->name, de->namelen, de->low_ino, pde_dtype(de))) {
            pde_put(de);
            return 0;
        }
        ctx->pos++;
        read_lock(&proc_subdir_lock);
        struct proc_dir_entry *next = pde_subdir_next(de);
        pde_put(de);
        de = next;
    } while (de);
    read_unlock(&proc_subdir_lock);
    return 1;
}

int proc_readdir(struct file *file, struct dir_context *ctx)
{
    struct inode *inode = file_inode(file);
    struct proc_fs_info *fs_info = proc_sb_info(inode->i_sb);
    if (fs_info->pidonly == PROC_PIDONLY_ON)
        return 1;
    return proc_readdir_de(file, ctx, PDE(inode));
}

const struct file_operations proc_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_readdir,
};

const struct inode_operations proc_dir_inode_operations = {
    .lookup = proc_lookup,
    .setattr = proc_notify_change,
    .getattr = proc_getattr,
};

// ---- Creation ----

struct proc_dir_entry *proc_register(struct proc_dir_entry *dir, struct proc_dir_entry *dp)
{
    if (proc_alloc_inum(&dp->low_ino))
        goto out_free_entry;

    write_lock(&proc_subdir_lock);
    dp->parent = dir;
    if (!pde_subdir_insert(dir, dp)) {
        WARN(1, "proc_dir_entry '%s/%s' already registered\n", dir->name, dp->name);
        write_unlock(&proc_subdir_lock);
        goto out_free_inum;
    }
    dir->nlink++;
    write_unlock(&proc_subdir_lock);
    return dp;

out_free_inum:
    proc_free_inum(dp->low_ino);
    dp->low_ino = 0;
out_free_entry:
    pde_put(dp);
    return nullptr;
}

static struct proc_dir_entry *__proc_create(struct proc_dir_entry **parent, const char *name, umode_t mode,
                                            unsigned int nlink)
{
    const char *fn;
    if (xlate_proc_name(name, parent, &fn) != 0)
        return nullptr;
    size_t qlen = strlen(fn);
    if (qlen == 0 || qlen > NAME_MAX) {
        WARN(1, "name len %u\n", (unsigned int)qlen);
        return nullptr;
    }
    if (qlen == 1 && fn[0] == '.') {
        WARN(1, "name '.'\n");
        return nullptr;
    }
    if (qlen == 2 && fn[0] == '.' && fn[1] == '.') {
        WARN(1, "name '..'\n");
        return nullptr;
    }
    if (*parent == &proc_root) {
        struct qstr q = QSTR_INIT(fn, (unsigned int)qlen);
        if (name_to_int(&q) != ~0U) {
            WARN(1, "create '/proc/%s' by hand\n", fn);
            return nullptr;
        }
    }
    if (pde_is_empty_dir(*parent)) {
        WARN(1, "attempt to add to permanently empty directory");
        return nullptr;
    }

    auto *ent = (struct proc_dir_entry *)kmem_cache_zalloc(proc_dir_entry_cache, GFP_KERNEL);
    if (!ent)
        return nullptr;
    if (qlen < PDE_NAME_INLINE_LEN) {
        ent->name = ent->inline_name;
    } else {
        ent->name = (char *)kmalloc(qlen + 1, GFP_KERNEL);
        if (!ent->name) {
            kmem_cache_free(proc_dir_entry_cache, ent);
            return nullptr;
        }
    }
    memcpy(ent->name, fn, qlen + 1);
    ent->namelen = (u8)qlen;
    ent->mode = mode;
    ent->nlink = nlink;
    ent->subdir = RB_ROOT;
    refcount_set(&ent->refcnt, 1);
    spin_lock_init(&ent->pde_unload_lock);
    INIT_LIST_HEAD(&ent->pde_openers);
    ent->uid = (*parent)->uid;
    ent->gid = (*parent)->gid;
    ent->proc_dops = &proc_misc_dentry_ops;
    // Everything below a force-lookup directory is looked up afresh too.
    if ((*parent)->proc_dops == &proc_net_dentry_ops)
        pde_force_lookup(ent);
    return ent;
}

struct proc_dir_entry *proc_symlink(const char *name, struct proc_dir_entry *parent, const char *dest)
{
    struct proc_dir_entry *ent = __proc_create(&parent, name, S_IFLNK | S_IRUGO | S_IWUGO | S_IXUGO, 1);
    if (!ent)
        return nullptr;
    ent->size = (loff_t)strlen(dest);
    ent->data = kmemdup_nul(dest, (size_t)ent->size, GFP_KERNEL);
    if (!ent->data) {
        pde_put(ent);
        return nullptr;
    }
    ent->proc_iops = &proc_link_inode_operations;
    return proc_register(parent, ent);
}

struct proc_dir_entry *_proc_mkdir(const char *name, umode_t mode, struct proc_dir_entry *parent, void *data,
                                   bool force_lookup)
{
    if (mode == 0)
        mode = S_IRUGO | S_IXUGO;
    struct proc_dir_entry *ent = __proc_create(&parent, name, S_IFDIR | mode, 2);
    if (!ent)
        return nullptr;
    ent->data = data;
    ent->proc_dir_ops = &proc_dir_operations;
    ent->proc_iops = &proc_dir_inode_operations;
    if (force_lookup)
        pde_force_lookup(ent);
    return proc_register(parent, ent);
}

struct proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, struct proc_dir_entry *parent, void *data)
{
    return _proc_mkdir(name, mode, parent, data, false);
}

struct proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, struct proc_dir_entry *parent)
{
    return proc_mkdir_data(name, mode, parent, nullptr);
}

struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent)
{
    return proc_mkdir_data(name, 0, parent, nullptr);
}

struct proc_dir_entry *proc_create_mount_point(const char *name)
{
    struct proc_dir_entry *parent = nullptr;
    struct proc_dir_entry *ent = __proc_create(&parent, name, S_IFDIR | S_IRUGO | S_IXUGO, 2);
    if (!ent)
        return nullptr;
    ent->proc_dir_ops = nullptr;
    ent->proc_iops = nullptr;
    return proc_register(parent, ent);
}

struct proc_dir_entry *proc_create_reg(const char *name, umode_t mode, struct proc_dir_entry **parent, void *data)
{
    if ((mode & S_IFMT) == 0)
        mode |= S_IFREG;
    if ((mode & S_IALLUGO) == 0)
        mode |= S_IRUGO;
    if (WARN_ON_ONCE(!S_ISREG(mode)))
        return nullptr;
    struct proc_dir_entry *p = __proc_create(parent, name, mode, 1);
    if (p) {
        p->proc_iops = &proc_file_inode_operations;
        p->data = data;
    }
    return p;
}

static void pde_set_flags(struct proc_dir_entry *pde)
{
    if (pde->proc_ops->proc_flags & PROC_ENTRY_PERMANENT)
        pde->flags |= PROC_ENTRY_PERMANENT;
}

struct proc_dir_entry *proc_create_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                        const struct proc_ops *proc_ops, void *data)
{
    struct proc_dir_entry *p = proc_create_reg(name, mode, &parent, data);
    if (!p)
        return nullptr;
    p->proc_ops = proc_ops;
    pde_set_flags(p);
    return proc_register(parent, p);
}

struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                   const struct proc_ops *proc_ops)
{
    return proc_create_data(name, mode, parent, proc_ops, nullptr);
}

static int proc_seq_open(struct inode *inode, struct file *file)
{
    struct proc_dir_entry *de = PDE(inode);
    if (de->state_size)
        return seq_open_private(file, de->seq_ops, (int)de->state_size);
    return seq_open(file, de->seq_ops);
}

static int proc_seq_release(struct inode *inode, struct file *file)
{
    struct proc_dir_entry *de = PDE(inode);
    if (de->state_size)
        return seq_release_private(inode, file);
    return seq_release(inode, file);
}

static const struct proc_ops proc_seq_ops = {
    .proc_open = proc_seq_open,
    .proc_read_iter = seq_read_iter,
    .proc_lseek = seq_lseek,
    .proc_release = proc_seq_release,
};

struct proc_dir_entry *proc_create_seq_private(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                               const struct seq_operations *ops, unsigned int state_size,
                                               void *data)
{
    struct proc_dir_entry *p = proc_create_reg(name, mode, &parent, data);
    if (!p)
        return nullptr;
    p->proc_ops = &proc_seq_ops;
    p->seq_ops = ops;
    p->state_size = state_size;
    return proc_register(parent, p);
}

static int proc_single_open(struct inode *inode, struct file *file)
{
    struct proc_dir_entry *de = PDE(inode);
    return single_open(file, de->single_show, de->data);
}

static const struct proc_ops proc_single_ops = {
    // The open is the only one that touches the entry: the release is
    // the seq file's.
    .proc_open = proc_single_open,
    .proc_read_iter = seq_read_iter,
    .proc_lseek = seq_lseek,
    .proc_release = single_release,
};

struct proc_dir_entry *proc_create_single_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                               int (*show)(struct seq_file *, void *), void *data)
{
    struct proc_dir_entry *p = proc_create_reg(name, mode, &parent, data);
    if (!p)
        return nullptr;
    p->proc_ops = &proc_single_ops;
    p->single_show = show;
    return proc_register(parent, p);
}

void proc_set_size(struct proc_dir_entry *de, loff_t size) { de->size = size; }

void proc_set_user(struct proc_dir_entry *de, kuid_t uid, kgid_t gid)
{
    de->uid = uid;
    de->gid = gid;
}

void pde_put(struct proc_dir_entry *pde)
{
    if (refcount_dec_and_test(&pde->refcnt)) {
        if (pde->low_ino)
            proc_free_inum(pde->low_ino);
        if (S_ISLNK(pde->mode))
            kfree(pde->data);
        if (pde->name != pde->inline_name)
            kfree(pde->name);
        kmem_cache_free(proc_dir_entry_cache, pde);
    }
}

void *pde_data(const struct inode *inode) { return inode->i_private; }

void *proc_get_parent_data(const struct inode *inode)
{
    struct proc_dir_entry *de = PDE(inode);
    return de->parent->data;
}

// ---- Removal ----

void remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
    struct proc_dir_entry *de = nullptr;
    const char *fn = name;

    write_lock(&proc_subdir_lock);
    if (__xlate_proc_name(name, &parent, &fn) != 0) {
        write_unlock(&proc_subdir_lock);
        return;
    }
    unsigned int len = (unsigned int)strlen(fn);
    de = pde_subdir_find(parent, fn, len);
    if (de) {
        if (unlikely(pde_is_permanent(de))) {
            WARN(1, "removing permanent /proc entry '%s'", de->name);
            de = nullptr;
        } else {
            rb_erase(&de->subdir_node, &parent->subdir);
            if (S_ISDIR(de->mode))
                parent->nlink--;
        }
    }
    write_unlock(&proc_subdir_lock);
    if (!de) {
        WARN(1, "name '%s'\n", name);
        return;
    }

    proc_entry_rundown(de);

    WARN(pde_subdir_first(de), "%s: removing non-empty directory '%s/%s', leaking at least '%s'\n", __func__,
         de->parent->name, de->name, pde_subdir_first(de)->name);
    pde_put(de);
}

int remove_proc_subtree(const char *name, struct proc_dir_entry *parent)
{
    struct proc_dir_entry *root = nullptr, *de, *next;
    const char *fn = name;

    write_lock(&proc_subdir_lock);
    if (__xlate_proc_name(name, &parent, &fn) != 0) {
        write_unlock(&proc_subdir_lock);
        return -ENOENT;
    }
    unsigned int len = (unsigned int)strlen(fn);
    root = pde_subdir_find(parent, fn, len);
    if (!root) {
        write_unlock(&proc_subdir_lock);
        return -ENOENT;
    }
    if (unlikely(pde_is_permanent(root))) {
        write_unlock(&proc_subdir_lock);
        WARN(1, "removing permanent /proc entry '%s/%s'", root->parent->name, root->name);
        return -EINVAL;
    }
    rb_erase(&root->subdir_node, &parent->subdir);

    de = root;
    while (true) {
        next = pde_subdir_first(de);
        if (next) {
            if (unlikely(pde_is_permanent(next))) {
                write_unlock(&proc_subdir_lock);
                WARN(1, "removing permanent /proc entry '%s/%s'", next->parent->name, next->name);
                return -EINVAL;
            }
            rb_erase(&next->subdir_node, &de->subdir);
            de = next;
            continue;
        }
        next = de->parent;
        if (S_ISDIR(de->mode))
            next->nlink--;
        write_unlock(&proc_subdir_lock);

        proc_entry_rundown(de);
        if (de == root)
            break;
        pde_put(de);

        write_lock(&proc_subdir_lock);
        de = next;
    }
    pde_put(root);
    return 0;
}

void proc_remove(struct proc_dir_entry *de)
{
    if (de)
        remove_proc_subtree(de->name, de->parent);
}

ssize_t proc_simple_write(struct file *f, const char *ubuf, size_t size, loff_t *_pos)
{
    struct proc_dir_entry *pde = PDE(file_inode(f));
    if (!pde->write)
        return -EACCES;
    if (size == 0 || size > PAGE_SIZE - 1)
        return -EINVAL;
    char *buf = (char *)memdup_user_nul(ubuf, size);
    if (IS_ERR(buf))
        return PTR_ERR(buf);
    int ret = pde->write(f, buf, size);
    kfree(buf);
    return ret == 0 ? (ssize_t)size : ret;
}
