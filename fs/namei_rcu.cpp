// RCU mode of the path walk: no references and no locks, every step
// checked by sequence counts; and the switch to reference mode in the
// middle of a walk (unlazy), which takes the references RCU mode did
// without and checks that nothing changed meanwhile.
#include "namei_internal.h"
#include "mount.h"
#include <norix/rcupdate.h>
#include <norix/err.h>
#include <norix/bug.h>

void leave_rcu(struct nameidata *nd)
{
    nd->flags &= ~LOOKUP_RCU;
    nd->seq = nd->next_seq = 0;
    rcu_read_unlock();
}

bool __legitimize_path(struct path *path, unsigned seq, unsigned mseq)
{
    int res = __legitimize_mnt(path->mnt, mseq);
    if (unlikely(res)) {
        if (res > 0)
            path->mnt = nullptr;
        path->dentry = nullptr;
        return false;
    }
    if (unlikely(!lockref_get_not_dead(&path->dentry->d_lockref))) {
        path->dentry = nullptr;
        return false;
    }
    return !read_seqcount_retry(&path->dentry->d_seq, seq);
}

static inline bool legitimize_path(struct nameidata *nd, struct path *path, unsigned seq)
{
    return __legitimize_path(path, seq, nd->m_seq);
}

// Run every stack entry's delayed call: the bodies are not needed once
// the walk gives up.
static void drop_stack_calls(struct nameidata *nd)
{
    for (unsigned i = nd->depth; i--;) {
        do_delayed_call(&nd->stack[i].done);
        clear_delayed_call(&nd->stack[i].done);
    }
}

bool legitimize_links(struct nameidata *nd)
{
    if (unlikely(nd->flags & LOOKUP_CACHED)) {
        // A cached-only walk never switches mode halfway.
        drop_stack_calls(nd);
        nd->depth = 0;
        return false;
    }
    for (unsigned i = 0; i < nd->depth; i++) {
        struct saved *last = nd->stack + i;
        if (unlikely(!legitimize_path(nd, &last->link, last->seq))) {
            drop_stack_calls(nd);
            // Exactly the entries up to i hold references.
            nd->depth = i + 1;
            return false;
        }
    }
    return true;
}

bool legitimize_root(struct nameidata *nd)
{
    if (!nd->root.mnt || (nd->state & ND_ROOT_PRESET))
        return true;
    nd->state |= ND_ROOT_GRABBED;
    return legitimize_path(nd, &nd->root, nd->root_seq);
}

bool try_to_unlazy(struct nameidata *nd)
{
    struct dentry *parent = nd->path.dentry;

    BUG_ON(!(nd->flags & LOOKUP_RCU));

    if (unlikely(!legitimize_links(nd)))
        goto out1;
    if (unlikely(!legitimize_path(nd, &nd->path, nd->seq)))
        goto out;
    if (unlikely(!legitimize_root(nd)))
        goto out;
    leave_rcu(nd);
    BUG_ON(nd->inode != parent->d_inode);
    return true;

out1:
    nd->path.mnt = nullptr;
    nd->path.dentry = nullptr;
out:
    leave_rcu(nd);
    return false;
}

bool try_to_unlazy_next(struct nameidata *nd, struct dentry *dentry)
{
    int res;
    BUG_ON(!(nd->flags & LOOKUP_RCU));

    if (unlikely(!legitimize_links(nd)))
        goto out2;
    res = __legitimize_mnt(nd->path.mnt, nd->m_seq);
    if (unlikely(res)) {
        if (res > 0)
            goto out2;
        goto out1;
    }
    if (unlikely(!lockref_get_not_dead(&nd->path.dentry->d_lockref)))
        goto out1;

    // The child's sequence vouches for the parent too: the parent's d_seq
    // was compared after the child's was sampled.
    if (unlikely(!lockref_get_not_dead(&dentry->d_lockref)))
        goto out;
    if (read_seqcount_retry(&dentry->d_seq, nd->next_seq))
        goto out_dput;
    if (unlikely(!legitimize_root(nd)))
        goto out_dput;
    leave_rcu(nd);
    return true;

out2:
    nd->path.mnt = nullptr;
out1:
    nd->path.dentry = nullptr;
out:
    leave_rcu(nd);
    return false;
out_dput:
    leave_rcu(nd);
    dput(dentry);
    return false;
}

struct dentry *lookup_fast_rcu(struct nameidata *nd)
{
    struct dentry *dentry, *parent = nd->path.dentry;
    int status;

    dentry = __d_lookup_rcu(parent, &nd->last, &nd->next_seq);
    if (unlikely(!dentry)) {
        if (!try_to_unlazy(nd))
            return (struct dentry *)ERR_PTR(-ECHILD);
        return nullptr;
    }

    // The child may have moved away from the parent since it was found.
    if (read_seqcount_retry(&parent->d_seq, nd->seq))
        return (struct dentry *)ERR_PTR(-ECHILD);

    status = d_revalidate(dentry, nd->flags);
    if (likely(status > 0))
        return dentry;
    if (!try_to_unlazy_next(nd, dentry))
        return (struct dentry *)ERR_PTR(-ECHILD);
    if (status == -ECHILD)
        // The file system asked to be asked again in reference mode.
        status = d_revalidate(dentry, nd->flags);
    if (likely(status > 0))
        return dentry;
    if (!status)
        d_invalidate(dentry);
    dput(dentry);
    return status ? (struct dentry *)ERR_PTR(status) : nullptr;
}

bool choose_mountpoint_rcu(struct vfsmount *m, const struct path *root, struct path *path, unsigned *seqp)
{
    struct mount *mnt = real_mount(m);

    while (mnt_has_parent(mnt)) {
        struct dentry *mountpoint = READ_ONCE(mnt->mnt_mountpoint);

        mnt = mnt->mnt_parent;
        if (unlikely(root->dentry == mountpoint && root->mnt == &mnt->mnt))
            break;
        if (likely(mountpoint != mnt->mnt.mnt_root)) {
            *seqp = read_seqcount_begin(&mountpoint->d_seq);
            path->mnt = &mnt->mnt;
            path->dentry = mountpoint;
            return true;
        }
    }
    return false;
}

struct dentry *follow_dotdot_rcu(struct nameidata *nd)
{
    struct dentry *parent, *old;

    if (path_equal(&nd->path, &nd->root))
        goto in_root;
    if (unlikely(nd->path.dentry == nd->path.mnt->mnt_root)) {
        struct path path;
        unsigned seq;
        if (!choose_mountpoint_rcu(nd->path.mnt, &nd->root, &path, &seq))
            goto in_root;
        if (unlikely(nd->flags & LOOKUP_NO_XDEV))
            return (struct dentry *)ERR_PTR(-ECHILD);
        nd->path = path;
        nd->inode = path.dentry->d_inode;
        nd->seq = seq;
        // Make sure the mount we were on did not move meanwhile.
        if (read_seqretry(&mount_lock, nd->m_seq))
            return (struct dentry *)ERR_PTR(-ECHILD);
    }
    old = nd->path.dentry;
    parent = old->d_parent;
    nd->next_seq = read_seqcount_begin(&parent->d_seq);
    // The parent must still be the parent.
    if (read_seqcount_retry(&old->d_seq, nd->seq))
        return (struct dentry *)ERR_PTR(-ECHILD);
    if (unlikely(nd->path.mnt->mnt_root != nd->path.mnt->mnt_sb->s_root &&
                 !is_subdir(parent, nd->path.mnt->mnt_root)))
        return (struct dentry *)ERR_PTR(-ECHILD);
    return parent;
in_root:
    if (read_seqretry(&mount_lock, nd->m_seq))
        return (struct dentry *)ERR_PTR(-ECHILD);
    if (unlikely(nd->flags & LOOKUP_BENEATH))
        return (struct dentry *)ERR_PTR(-ECHILD);
    nd->next_seq = nd->seq;
    return nd->path.dentry;
}

bool __follow_mount_rcu(struct nameidata *nd, struct path *path)
{
    struct dentry *dentry = path->dentry;
    unsigned int flags = dentry->d_flags;

    if (likely(!(flags & DCACHE_MANAGED_DENTRY)))
        return true;

    if (unlikely(nd->flags & LOOKUP_NO_XDEV))
        return false;

    for (;;) {
        // Don't forget we might have a non-mountpoint managed dentry that
        // wants to block transit.
        if (unlikely(flags & DCACHE_MANAGE_TRANSIT)) {
            int res = dentry->d_op->d_manage(path, true);
            if (res)
                return res == -EISDIR;
            flags = dentry->d_flags;
        }

        if (flags & DCACHE_MOUNTED) {
            struct mount *mounted = __lookup_mnt(path->mnt, dentry);
            if (mounted) {
                path->mnt = &mounted->mnt;
                dentry = path->dentry = mounted->mnt.mnt_root;
                nd->state |= ND_JUMPED;
                nd->next_seq = read_seqcount_begin(&dentry->d_seq);
                flags = dentry->d_flags;
                // A mount change could have put the path anywhere.
                if (read_seqretry(&mount_lock, nd->m_seq))
                    return false;
                continue;
            }
            if (read_seqretry(&mount_lock, nd->m_seq))
                return false;
        }
        return !(flags & DCACHE_NEED_AUTOMOUNT);
    }
}
