// The path walk: a name turned into a (mount, dentry) pair, or into the
// parent directory and the last component. Each walk first runs without
// references under RCU (namei_rcu.cpp), then with references, then with
// revalidation of everything cached.
#include "namei_internal.h"
#include <norix/fs_struct.h>
#include <norix/sched.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/err.h>
#include <norix/bug.h>
#include <norix/rcupdate.h>

void path_get(const struct path *path)
{
    mntget(path->mnt);
    dget(path->dentry);
}

void path_put(const struct path *path)
{
    dput(path->dentry);
    mntput(path->mnt);
}

struct nameidata *current_nameidata(void) { return current->nameidata; }

static void __set_nameidata(struct nameidata *p, int dfd, struct filename *name)
{
    struct nameidata *old = current->nameidata;
    p->stack = p->internal;
    p->depth = 0;
    p->dfd = dfd;
    p->name = name;
    p->path.mnt = nullptr;
    p->path.dentry = nullptr;
    p->total_link_count = old ? old->total_link_count : 0;
    p->saved = old;
    p->state = 0;
    current->nameidata = p;
}

void set_nameidata(struct nameidata *p, int dfd, struct filename *name, const struct path *root)
{
    __set_nameidata(p, dfd, name);
    if (unlikely(root)) {
        p->state = ND_ROOT_PRESET;
        p->root = *root;
    }
}

void restore_nameidata(void)
{
    struct nameidata *now = current->nameidata, *old = now->saved;
    current->nameidata = old;
    if (old)
        old->total_link_count = now->total_link_count;
    if (now->stack != now->internal)
        kfree(now->stack);
}

// The heap stack replaces the in-line one at the third nesting level.
static bool nd_alloc_stack(struct nameidata *nd)
{
    gfp_t gfp = (nd->flags & LOOKUP_RCU) ? GFP_ATOMIC : GFP_KERNEL;
    auto *p = static_cast<struct saved *>(kmalloc_array(MAXSYMLINKS, sizeof(struct saved), gfp));
    if (unlikely(!p))
        return false;
    memcpy(p, nd->internal, sizeof(nd->internal));
    nd->stack = p;
    return true;
}

static void drop_links(struct nameidata *nd)
{
    int i = nd->depth;
    while (i--) {
        struct saved *last = nd->stack + i;
        do_delayed_call(&last->done);
        clear_delayed_call(&last->done);
    }
}

void terminate_walk(struct nameidata *nd)
{
    drop_links(nd);
    if (!(nd->flags & LOOKUP_RCU)) {
        path_put(&nd->path);
        for (unsigned i = 0; i < nd->depth; i++)
            path_put(&nd->stack[i].link);
        if (nd->state & ND_ROOT_GRABBED) {
            path_put(&nd->root);
            nd->state &= ~ND_ROOT_GRABBED;
        }
    } else {
        leave_rcu(nd);
    }
    nd->depth = 0;
    nd->path.mnt = nullptr;
    nd->path.dentry = nullptr;
}

void put_link(struct nameidata *nd)
{
    struct saved *last = nd->stack + --nd->depth;
    do_delayed_call(&last->done);
    if (!(nd->flags & LOOKUP_RCU))
        path_put(&last->link);
}

int complete_walk(struct nameidata *nd)
{
    struct dentry *dentry = nd->path.dentry;
    int status;

    if (nd->flags & LOOKUP_RCU) {
        // The root is not needed any more and not worth legitimising.
        if (!(nd->state & ND_ROOT_PRESET) && !(nd->flags & LOOKUP_IS_SCOPED))
            nd->root.mnt = nullptr;
        nd->flags &= ~LOOKUP_CACHED;
        if (!try_to_unlazy(nd))
            return -ECHILD;
    }

    if (unlikely(nd->flags & LOOKUP_IS_SCOPED)) {
        if (!path_is_under(&nd->path, &nd->root))
            return -EXDEV;
    }

    if (likely(!(nd->state & ND_JUMPED)))
        return 0;
    if (likely(!(dentry->d_flags & DCACHE_OP_WEAK_REVALIDATE)))
        return 0;
    status = dentry->d_op->d_weak_revalidate(dentry, nd->flags);
    if (status > 0)
        return 0;
    if (!status)
        status = -ESTALE;
    return status;
}

static int set_root(struct nameidata *nd)
{
    struct fs_struct *fs = current->fs;

    // A scoped walk must never see the real root.
    if (WARN_ON_ONCE(nd->flags & LOOKUP_IS_SCOPED))
        return -ENOTRECOVERABLE;

    if (nd->flags & LOOKUP_RCU) {
        unsigned seq;
        do {
            seq = read_seqcount_begin(&fs->seq);
            nd->root = fs->root;
            nd->root_seq = read_seqcount_begin(&nd->root.dentry->d_seq);
        } while (read_seqcount_retry(&fs->seq, seq));
    } else {
        get_fs_root(fs, &nd->root);
        nd->state |= ND_ROOT_GRABBED;
    }
    return 0;
}

static int nd_jump_root(struct nameidata *nd)
{
    if (unlikely(nd->flags & LOOKUP_BENEATH))
        return -EXDEV;
    if (unlikely(nd->flags & LOOKUP_NO_XDEV)) {
        // An absolute name at the start of the walk is allowed.
        if (nd->path.mnt != nullptr && nd->path.mnt != nd->root.mnt)
            return -EXDEV;
    }
    if (!nd->root.mnt) {
        int error = set_root(nd);
        if (error)
            return error;
    }
    if (nd->flags & LOOKUP_RCU) {
        struct dentry *d;
        nd->path = nd->root;
        d = nd->path.dentry;
        nd->inode = d->d_inode;
        nd->seq = nd->root_seq;
        if (read_seqcount_retry(&d->d_seq, nd->seq))
            return -ECHILD;
    } else {
        path_put(&nd->path);
        nd->path = nd->root;
        path_get(&nd->path);
        nd->inode = nd->path.dentry->d_inode;
    }
    nd->state |= ND_JUMPED;
    return 0;
}

int nd_jump_link(const struct path *path)
{
    int error = -ELOOP;
    struct nameidata *nd = current->nameidata;

    if (unlikely(nd->flags & LOOKUP_NO_MAGICLINKS))
        goto err;
    error = -EXDEV;
    if (unlikely(nd->flags & LOOKUP_NO_XDEV)) {
        if (nd->path.mnt != path->mnt)
            goto err;
    }
    if (unlikely(nd->flags & LOOKUP_IS_SCOPED))
        goto err;

    path_put(&nd->path);
    nd->path = *path;
    nd->inode = nd->path.dentry->d_inode;
    nd->state |= ND_JUMPED;
    return 0;

err:
    path_put(path);
    return error;
}

int d_revalidate(struct dentry *dentry, unsigned int flags)
{
    if (unlikely(dentry->d_flags & DCACHE_OP_REVALIDATE))
        return dentry->d_op->d_revalidate(dentry, flags);
    return 1;
}

struct dentry *lookup_fast(struct nameidata *nd)
{
    if (nd->flags & LOOKUP_RCU)
        return lookup_fast_rcu(nd);

    struct dentry *dentry = __d_lookup(nd->path.dentry, &nd->last);
    if (unlikely(!dentry))
        return nullptr;
    int status = d_revalidate(dentry, nd->flags);
    if (likely(status > 0))
        return dentry;
    if (!status)
        d_invalidate(dentry);
    dput(dentry);
    return status ? (struct dentry *)ERR_PTR(status) : nullptr;
}

struct dentry *__lookup_slow(const struct qstr *name, struct dentry *dir, unsigned int flags)
{
    struct dentry *dentry, *old;
    struct inode *inode = dir->d_inode;
    DECLARE_WAIT_QUEUE_HEAD(wq);

    if (unlikely(IS_DEADDIR(inode)))
        return (struct dentry *)ERR_PTR(-ENOENT);
again:
    dentry = d_alloc_parallel(dir, name, &wq);
    if (IS_ERR(dentry))
        return dentry;
    if (unlikely(!d_in_lookup(dentry))) {
        int error = d_revalidate(dentry, flags);
        if (unlikely(error <= 0)) {
            if (!error) {
                d_invalidate(dentry);
                dput(dentry);
                goto again;
            }
            dput(dentry);
            dentry = (struct dentry *)ERR_PTR(error);
        }
    } else {
        old = inode->i_op->lookup(inode, dentry, flags);
        d_lookup_done(dentry);
        if (unlikely(old)) {
            dput(dentry);
            dentry = old;
        }
    }
    return dentry;
}

static struct dentry *lookup_slow(const struct qstr *name, struct dentry *dir, unsigned int flags)
{
    struct inode *inode = dir->d_inode;
    down_read(&inode->i_rwsem);
    struct dentry *res = __lookup_slow(name, dir, flags);
    up_read(&inode->i_rwsem);
    return res;
}

// A directory everybody may search: no permission operation of its own,
// search permission in all three triplets, and no access ACL that could
// refuse a named user or group. The full check would say yes for anyone.
static inline bool lookup_allowed_to_all(const struct inode *inode)
{
    return (inode->i_opflags & IOP_FASTPERM) && (inode->i_mode & S_IXUGO) == S_IXUGO &&
           (!IS_POSIXACL(inode) || !READ_ONCE(inode->i_acl));
}

static int may_lookup(struct mnt_idmap *idmap, struct nameidata *nd)
{
    if (likely(lookup_allowed_to_all(nd->inode)))
        return 0;
    if (nd->flags & LOOKUP_RCU) {
        int err = inode_permission(idmap, nd->inode, MAY_EXEC | MAY_NOT_BLOCK);
        if (err != -ECHILD || !try_to_unlazy(nd))
            return err;
    }
    return inode_permission(idmap, nd->inode, MAY_EXEC);
}

static int reserve_stack(struct nameidata *nd, struct path *link)
{
    if (unlikely(nd->total_link_count++ >= MAXSYMLINKS))
        return -ELOOP;

    if (likely(nd->depth != EMBEDDED_LEVELS))
        return 0;
    if (likely(nd->stack != nd->internal))
        return 0;
    if (likely(nd_alloc_stack(nd)))
        return 0;

    if (nd->flags & LOOKUP_RCU) {
        // No memory without sleeping: take what the link needs, switch to
        // reference mode and try again with a sleeping allocation.
        bool grabbed_link = __legitimize_path(link, nd->next_seq, nd->m_seq);

        if (!try_to_unlazy(nd) || !grabbed_link)
            return -ECHILD;

        if (nd_alloc_stack(nd))
            return 0;
    }
    return -ENOMEM;
}

static const char *pick_link(struct nameidata *nd, struct path *link, struct inode *inode, int flags)
{
    struct saved *last;
    const char *res;
    int error = reserve_stack(nd, link);

    if (unlikely(error)) {
        if (!(nd->flags & LOOKUP_RCU))
            path_put(link);
        return (const char *)ERR_PTR(error);
    }
    last = nd->stack + nd->depth++;
    last->link = *link;
    clear_delayed_call(&last->done);
    last->seq = nd->next_seq;

    if (flags & WALK_TRAILING) {
        error = may_follow_link(nd, inode);
        if (unlikely(error))
            return (const char *)ERR_PTR(error);
    }

    if (unlikely(nd->flags & LOOKUP_NO_SYMLINKS) || unlikely(link->mnt->mnt_flags & MNT_NOSYMFOLLOW))
        return (const char *)ERR_PTR(-ELOOP);

    if (!(nd->flags & LOOKUP_RCU)) {
        touch_atime(&last->link);
    } else if (atime_needs_update(&last->link, inode)) {
        if (!try_to_unlazy(nd))
            return (const char *)ERR_PTR(-ECHILD);
        touch_atime(&last->link);
    }

    res = READ_ONCE(inode->i_link);
    if (!res) {
        const char *(*get)(struct dentry *, struct inode *, struct delayed_call *);
        get = inode->i_op->get_link;
        if (nd->flags & LOOKUP_RCU) {
            res = get(nullptr, inode, &last->done);
            if (res == ERR_PTR(-ECHILD) && try_to_unlazy(nd))
                res = get(link->dentry, inode, &last->done);
        } else {
            res = get(link->dentry, inode, &last->done);
        }
        if (!res)
            goto all_done;
        if (IS_ERR(res))
            return res;
    }
    if (*res == '/') {
        error = nd_jump_root(nd);
        if (unlikely(error))
            return (const char *)ERR_PTR(error);
        while (unlikely(*++res == '/'))
            ;
    }
    if (*res)
        return res;
all_done: // pure jump
    put_link(nd);
    return nullptr;
}

// Reference-mode crossing of everything mounted or managed on path.
// count: the walk's link budget, or null when automounts are not limited.
int traverse_mounts(struct path *path, bool *jumped, int *count, unsigned lookup_flags)
{
    unsigned flags = __atomic_load_n(&path->dentry->d_flags, __ATOMIC_ACQUIRE);
    struct vfsmount *mnt = path->mnt;
    bool need_mntput = false;
    int ret = 0;

    if (likely(!(flags & DCACHE_MANAGED_DENTRY))) {
        *jumped = false;
        if (unlikely(d_flags_negative(flags)))
            return -ENOENT;
        return 0;
    }

    while (flags & DCACHE_MANAGED_DENTRY) {
        if (flags & DCACHE_MANAGE_TRANSIT) {
            ret = path->dentry->d_op->d_manage(path, false);
            flags = READ_ONCE(path->dentry->d_flags);
            if (ret < 0)
                break;
        }

        if (flags & DCACHE_MOUNTED) {
            struct vfsmount *mounted = lookup_mnt(path);
            if (mounted) {
                dput(path->dentry);
                if (need_mntput)
                    mntput(path->mnt);
                path->mnt = mounted;
                path->dentry = dget(mounted->mnt_root);
                flags = path->dentry->d_flags;
                need_mntput = true;
                continue;
            }
        }

        if (!(flags & DCACHE_NEED_AUTOMOUNT))
            break;

        // A plain stat of a positive automount point does not trigger it.
        if (!(lookup_flags & (LOOKUP_PARENT | LOOKUP_DIRECTORY | LOOKUP_OPEN | LOOKUP_CREATE | LOOKUP_AUTOMOUNT)) &&
            path->dentry->d_inode) {
            ret = -EISDIR;
            break;
        }
        if (count && (*count)++ >= MAXSYMLINKS) {
            ret = -ELOOP;
            break;
        }
        struct vfsmount *automnt = path->dentry->d_op->d_automount(path);
        if (IS_ERR(automnt)) {
            ret = PTR_ERR(automnt);
            break;
        }
        // The new mount is attached on path: go round again to cross it.
        ret = finish_automount(automnt, path);
        if (ret < 0)
            break;
        flags = READ_ONCE(path->dentry->d_flags);
    }

    if (ret == -EISDIR)
        ret = 0;
    // A crossing that came back to the starting mount holds one reference
    // too many.
    if (need_mntput && path->mnt == mnt)
        mntput(path->mnt);
    if (!ret && unlikely(d_flags_negative(flags)))
        ret = -ENOENT;
    *jumped = need_mntput;
    return ret;
}

int handle_mounts(struct nameidata *nd, struct dentry *dentry, struct path *path)
{
    bool jumped;
    int ret;

    path->mnt = nd->path.mnt;
    path->dentry = dentry;
    if (nd->flags & LOOKUP_RCU) {
        unsigned int seq = nd->next_seq;
        if (likely(__follow_mount_rcu(nd, path)))
            return 0;
        // Reference mode decides; back to where we were.
        path->mnt = nd->path.mnt;
        path->dentry = dentry;
        nd->next_seq = seq;
        if (!try_to_unlazy_next(nd, dentry))
            return -ECHILD;
    }
    ret = traverse_mounts(path, &jumped, &nd->total_link_count, nd->flags);
    if (jumped) {
        if (unlikely(nd->flags & LOOKUP_NO_XDEV))
            ret = -EXDEV;
        else
            nd->state |= ND_JUMPED;
    }
    if (unlikely(ret)) {
        dput(path->dentry);
        if (path->mnt != nd->path.mnt)
            mntput(path->mnt);
    }
    return ret;
}

const char *step_into(struct nameidata *nd, int flags, struct dentry *dentry)
{
    struct path path;
    struct inode *inode;
    int err = handle_mounts(nd, dentry, &path);

    if (err < 0)
        return (const char *)ERR_PTR(err);
    inode = path.dentry->d_inode;
    if (likely(!d_is_symlink(path.dentry)) || ((flags & WALK_TRAILING) && !(nd->flags & LOOKUP_FOLLOW)) ||
        (flags & WALK_NOFOLLOW)) {
        // Not a link to follow: just move.
        if (nd->flags & LOOKUP_RCU) {
            if (read_seqcount_retry(&path.dentry->d_seq, nd->next_seq))
                return (const char *)ERR_PTR(-ECHILD);
            if (unlikely(!inode))
                return (const char *)ERR_PTR(-ENOENT);
        } else {
            dput(nd->path.dentry);
            if (nd->path.mnt != path.mnt)
                mntput(nd->path.mnt);
        }
        nd->path = path;
        nd->inode = inode;
        nd->seq = nd->next_seq;
        return nullptr;
    }
    if (nd->flags & LOOKUP_RCU) {
        // Make sure that the symlink did not change under us.
        if (read_seqcount_retry(&path.dentry->d_seq, nd->next_seq))
            return (const char *)ERR_PTR(-ECHILD);
        if (unlikely(!inode))
            return (const char *)ERR_PTR(-ENOENT);
    } else {
        if (path.mnt == nd->path.mnt)
            mntget(path.mnt);
    }
    return pick_link(nd, &path, inode, flags);
}

const char *handle_dots(struct nameidata *nd, int type)
{
    if (type == LAST_DOTDOT) {
        const char *error = nullptr;
        struct dentry *parent;

        if (!nd->root.mnt) {
            int err = set_root(nd);
            if (err)
                return (const char *)ERR_PTR(err);
        }
        if (nd->flags & LOOKUP_RCU)
            parent = follow_dotdot_rcu(nd);
        else
            parent = follow_dotdot(nd);
        if (IS_ERR(parent))
            return (const char *)parent;
        error = step_into(nd, WALK_NOFOLLOW, parent);
        if (unlikely(error))
            return error;

        if (unlikely(nd->flags & LOOKUP_IS_SCOPED)) {
            // A rename or mount change could have let ".." escape the
            // root; the caller may retry.
            smp_rmb();
            if (read_seqretry(&mount_lock, nd->m_seq) || read_seqretry(&rename_lock, nd->r_seq))
                return (const char *)ERR_PTR(-EAGAIN);
        }
    }
    return nullptr;
}

const char *walk_component(struct nameidata *nd, int flags)
{
    struct dentry *dentry;

    if (unlikely(nd->last_type != LAST_NORM)) {
        if (!(flags & WALK_MORE) && nd->depth)
            put_link(nd);
        return handle_dots(nd, nd->last_type);
    }
    dentry = lookup_fast(nd);
    if (IS_ERR(dentry))
        return (const char *)dentry;
    if (unlikely(!dentry)) {
        dentry = lookup_slow(&nd->last, nd->path.dentry, nd->flags);
        if (IS_ERR(dentry))
            return (const char *)dentry;
    }
    if (!(flags & WALK_MORE) && nd->depth)
        put_link(nd);
    return step_into(nd, flags, dentry);
}

int link_path_walk(const char *name, struct nameidata *nd)
{
    int depth = 0; // link bodies being walked
    int err;

    nd->last_type = LAST_ROOT;
    nd->flags |= LOOKUP_PARENT;
    if (IS_ERR(name))
        return PTR_ERR(name);
    while (*name == '/')
        name++;
    if (!*name) {
        nd->dir_mode = 0;
        return 0;
    }

    for (;;) {
        struct mnt_idmap *idmap = nd_idmap(nd);
        const char *link;
        u64 hash_len;
        int type;

        err = may_lookup(idmap, nd);
        if (err)
            return err;

        hash_len = hash_name(nd->path.dentry, name);

        type = LAST_NORM;
        if (name[0] == '.') {
            switch (hashlen_len(hash_len)) {
            case 2:
                if (name[1] == '.') {
                    type = LAST_DOTDOT;
                    nd->state |= ND_JUMPED;
                }
                break;
            case 1:
                type = LAST_DOT;
            }
        }
        if (likely(type == LAST_NORM)) {
            struct dentry *parent = nd->path.dentry;
            nd->state &= ~ND_JUMPED;
            if (unlikely(parent->d_flags & DCACHE_OP_HASH)) {
                struct qstr this_name = { { { .hash = hashlen_hash(hash_len), .len = hashlen_len(hash_len) } },
                                          (const unsigned char *)name };
                err = parent->d_op->d_hash(parent, &this_name);
                if (err < 0)
                    return err;
                hash_len = this_name.hash_len;
                name = (const char *)this_name.name;
            }
        }

        nd->last.hash_len = hash_len;
        nd->last.name = (const unsigned char *)name;
        nd->last_type = type;

        name += hashlen_len(hash_len);
        if (!*name)
            goto OK;
        // Skip the slashes after the component: a name ending in slashes
        // ends with this component.
        do {
            name++;
        } while (unlikely(*name == '/'));
        if (unlikely(!*name)) {
        OK:
            // Last component of the whole name.
            if (!depth) {
                nd->dir_vfsuid = i_uid_into_vfsuid(idmap, nd->inode);
                nd->dir_mode = nd->inode->i_mode;
                nd->flags &= ~LOOKUP_PARENT;
                return 0;
            }
            // Last component of a link body: resume the enclosing name.
            name = nd->stack[--depth].name;
            link = walk_component(nd, 0);
        } else {
            link = walk_component(nd, WALK_MORE);
        }
        if (unlikely(link)) {
            if (IS_ERR(link))
                return PTR_ERR(link);
            nd->stack[depth++].name = name;
            name = link;
            continue;
        }
        if (unlikely(!d_can_lookup(nd->path.dentry))) {
            if (nd->flags & LOOKUP_RCU) {
                if (!try_to_unlazy(nd))
                    return -ECHILD;
            }
            return -ENOTDIR;
        }
    }
}

const char *path_init(struct nameidata *nd, unsigned flags)
{
    int error;
    const char *s = nd->name->name;

    if ((flags & (LOOKUP_RCU | LOOKUP_CACHED)) == LOOKUP_CACHED)
        return (const char *)ERR_PTR(-EAGAIN);

    if (!*s)
        flags &= ~LOOKUP_RCU;
    if (flags & LOOKUP_RCU)
        rcu_read_lock();
    else
        nd->seq = nd->next_seq = 0;

    nd->flags = flags;
    nd->state |= ND_JUMPED;

    nd->m_seq = read_seqbegin(&mount_lock);
    nd->r_seq = read_seqbegin(&rename_lock);
    smp_rmb();

    if (nd->state & ND_ROOT_PRESET) {
        struct dentry *root = nd->root.dentry;
        struct inode *inode = root->d_inode;
        if (*s && unlikely(!d_can_lookup(root)))
            return (const char *)ERR_PTR(-ENOTDIR);
        nd->path = nd->root;
        nd->inode = inode;
        if (flags & LOOKUP_RCU) {
            nd->seq = read_seqcount_begin(&nd->path.dentry->d_seq);
            nd->root_seq = nd->seq;
        } else {
            path_get(&nd->path);
        }
        return s;
    }

    nd->root.mnt = nullptr;

    // An absolute name starts at the root, unless that is the start.
    if (*s == '/' && !(flags & LOOKUP_IN_ROOT)) {
        error = nd_jump_root(nd);
        if (unlikely(error))
            return (const char *)ERR_PTR(error);
        return s;
    }

    if (nd->dfd == AT_FDCWD) {
        if (flags & LOOKUP_RCU) {
            struct fs_struct *fs = current->fs;
            unsigned seq;
            do {
                seq = read_seqcount_begin(&fs->seq);
                nd->path = fs->pwd;
                nd->inode = nd->path.dentry->d_inode;
                nd->seq = read_seqcount_begin(&nd->path.dentry->d_seq);
            } while (read_seqcount_retry(&fs->seq, seq));
        } else {
            get_fs_pwd(current->fs, &nd->path);
            nd->inode = nd->path.dentry->d_inode;
        }
    } else {
        // The starting directory's own search permission is checked with
        // the first component.
        struct file *f = fget_raw(nd->dfd);
        if (!f)
            return (const char *)ERR_PTR(-EBADF);
        struct dentry *dentry = f->f_path.dentry;
        if (*s && unlikely(!d_can_lookup(dentry))) {
            fput(f);
            return (const char *)ERR_PTR(-ENOTDIR);
        }
        nd->path = f->f_path;
        if (flags & LOOKUP_RCU) {
            nd->inode = nd->path.dentry->d_inode;
            nd->seq = read_seqcount_begin(&nd->path.dentry->d_seq);
        } else {
            path_get(&nd->path);
            nd->inode = nd->path.dentry->d_inode;
        }
        fput(f);
    }

    // A scoped walk's root is where it starts.
    if (flags & LOOKUP_IS_SCOPED) {
        nd->root = nd->path;
        if (flags & LOOKUP_RCU) {
            nd->root_seq = nd->seq;
        } else {
            path_get(&nd->root);
            nd->state |= ND_ROOT_GRABBED;
        }
    }
    return s;
}

static const char *lookup_last(struct nameidata *nd)
{
    if (nd->last_type == LAST_NORM && nd->last.name[nd->last.len])
        nd->flags |= LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
    return walk_component(nd, WALK_TRAILING);
}

static int handle_lookup_down(struct nameidata *nd)
{
    if (!(nd->flags & LOOKUP_RCU))
        dget(nd->path.dentry);
    nd->next_seq = nd->seq;
    return PTR_ERR(step_into(nd, WALK_NOFOLLOW, nd->path.dentry));
}

int path_lookupat(struct nameidata *nd, unsigned flags, struct path *path)
{
    const char *s = path_init(nd, flags);
    int err;

    if (unlikely(flags & LOOKUP_DOWN) && !IS_ERR(s)) {
        err = handle_lookup_down(nd);
        if (unlikely(err < 0))
            s = (const char *)ERR_PTR(err);
    }

    while (!(err = link_path_walk(s, nd)) && (s = lookup_last(nd)) != nullptr)
        ;
    if (!err && unlikely(nd->flags & LOOKUP_MOUNTPOINT)) {
        err = handle_lookup_down(nd);
        nd->state &= ~ND_JUMPED; // no d_weak_revalidate(), please...
    }
    if (!err)
        err = complete_walk(nd);

    if (!err && nd->flags & LOOKUP_DIRECTORY)
        if (!d_can_lookup(nd->path.dentry))
            err = -ENOTDIR;
    if (!err) {
        *path = nd->path;
        nd->path.mnt = nullptr;
        nd->path.dentry = nullptr;
    }
    terminate_walk(nd);
    return err;
}

int filename_lookup(int dfd, struct filename *name, unsigned flags, struct path *path, struct path *root)
{
    int retval;
    struct nameidata nd;

    if (IS_ERR(name))
        return PTR_ERR(name);
    set_nameidata(&nd, dfd, name, root);
    retval = path_lookupat(&nd, flags | LOOKUP_RCU, path);
    if (unlikely(retval == -ECHILD))
        retval = path_lookupat(&nd, flags, path);
    if (unlikely(retval == -ESTALE))
        retval = path_lookupat(&nd, flags | LOOKUP_REVAL, path);
    restore_nameidata();
    return retval;
}

static int path_parentat(struct nameidata *nd, unsigned flags, struct path *parent)
{
    const char *s = path_init(nd, flags);
    int err = link_path_walk(s, nd);
    if (!err)
        err = complete_walk(nd);
    if (!err) {
        *parent = nd->path;
        nd->path.mnt = nullptr;
        nd->path.dentry = nullptr;
    }
    terminate_walk(nd);
    return err;
}

int __filename_parentat(int dfd, struct filename *name, unsigned flags, struct path *parent, struct qstr *last,
                        int *type, const struct path *root)
{
    int retval;
    struct nameidata nd;

    if (IS_ERR(name))
        return PTR_ERR(name);
    set_nameidata(&nd, dfd, name, root);
    retval = path_parentat(&nd, flags | LOOKUP_RCU, parent);
    if (unlikely(retval == -ECHILD))
        retval = path_parentat(&nd, flags, parent);
    if (unlikely(retval == -ESTALE))
        retval = path_parentat(&nd, flags | LOOKUP_REVAL, parent);
    if (likely(!retval)) {
        *last = nd.last;
        *type = nd.last_type;
    }
    restore_nameidata();
    return retval;
}

int vfs_path_parent_lookup(struct filename *name, unsigned flags, struct path *parent, struct qstr *last,
                           int *type, const struct path *root)
{
    return __filename_parentat(AT_FDCWD, name, flags, parent, last, type, root);
}

struct dentry *kern_path_locked(const char *name, struct path *path)
{
    struct filename *filename = getname_kernel(name);
    struct dentry *d;
    struct qstr last;
    int type, error;

    error = __filename_parentat(AT_FDCWD, filename, 0, path, &last, &type, nullptr);
    if (error) {
        putname(filename);
        return (struct dentry *)ERR_PTR(error);
    }
    if (unlikely(type != LAST_NORM)) {
        path_put(path);
        putname(filename);
        return (struct dentry *)ERR_PTR(-EINVAL);
    }
    down_write_nested(&path->dentry->d_inode->i_rwsem, I_MUTEX_PARENT);
    d = lookup_one_qstr_excl(&last, path->dentry, 0);
    if (IS_ERR(d)) {
        up_write(&path->dentry->d_inode->i_rwsem);
        path_put(path);
    }
    putname(filename);
    return d;
}

int kern_path(const char *name, unsigned int flags, struct path *path)
{
    struct filename *filename = getname_kernel(name);
    int ret = filename_lookup(AT_FDCWD, filename, flags, path, nullptr);
    putname(filename);
    return ret;
}

int vfs_path_lookup(struct dentry *dentry, struct vfsmount *mnt, const char *name, unsigned int flags,
                    struct path *path)
{
    struct filename *filename;
    struct path root = { mnt, dentry };
    int ret;

    filename = getname_kernel(name);
    // The caller must hold references on the root.
    ret = filename_lookup(AT_FDCWD, filename, flags, path, &root);
    putname(filename);
    return ret;
}

int user_path_at_empty(int dfd, const char *name, unsigned flags, struct path *path, int *empty)
{
    struct filename *filename = getname_flags(name, flags, empty);
    int ret = filename_lookup(dfd, filename, flags, path, nullptr);
    putname(filename);
    return ret;
}
