// Mount propagation: peer groups, masters and slaves, the change of a
// mount's propagation type, the copies a new mount makes on every mount
// that receives propagation, and the extension of an unmount to them.
//
// Peers share a group ID and sit on one mnt_share ring. A slave sits on
// its master's mnt_slave_list; the peers of one group are contiguous on
// that list, which the walks below rely on.
#include "mount.h"
#include <norix/idr.h>
#include <norix/bug.h>

static inline struct mount *next_peer(struct mount *p) { return list_entry(p->mnt_share.next, struct mount, mnt_share); }
static inline struct mount *first_slave(struct mount *p)
{
    return list_entry(p->mnt_slave_list.next, struct mount, mnt_slave);
}
static inline struct mount *last_slave(struct mount *p)
{
    return list_entry(p->mnt_slave_list.prev, struct mount, mnt_slave);
}
static inline struct mount *next_slave(struct mount *p) { return list_entry(p->mnt_slave.next, struct mount, mnt_slave); }

static inline bool peers(const struct mount *m1, const struct mount *m2)
{
    return m1->mnt_group_id == m2->mnt_group_id && m1->mnt_group_id;
}

static inline bool do_refcount_check(struct mount *mnt, int count) { return mnt_get_count(mnt) > count; }

// ---- Group IDs ----

static int mnt_alloc_group_id(struct mount *mnt)
{
    int res = ida_alloc_range(&mnt_group_ida, 1, 0x7fffffff, GFP_KERNEL);
    if (res < 0)
        return res;
    mnt->mnt_group_id = res;
    return 0;
}

void mnt_release_group_id(struct mount *mnt)
{
    ida_free(&mnt_group_ida, mnt->mnt_group_id);
    mnt->mnt_group_id = 0;
}

void cleanup_group_ids(struct mount *mnt, struct mount *end)
{
    for (struct mount *p = mnt; p != end; p = next_mnt(p, mnt))
        if (p->mnt_group_id && !IS_MNT_SHARED(p))
            mnt_release_group_id(p);
}

int invent_group_ids(struct mount *mnt, bool recurse)
{
    for (struct mount *p = mnt; p; p = recurse ? next_mnt(p, mnt) : nullptr) {
        if (!p->mnt_group_id && !IS_MNT_SHARED(p)) {
            int err = mnt_alloc_group_id(p);
            if (err) {
                cleanup_group_ids(mnt, p);
                return err;
            }
        }
    }
    return 0;
}

// ---- Type changes ----

static struct mount *get_peer_under_root(struct mount *mnt, struct mnt_namespace *ns, const struct path *root)
{
    struct mount *m = mnt;
    do {
        if (m->mnt_ns == ns && is_path_reachable(m, m->mnt.mnt_root, root))
            return m;
        m = next_peer(m);
    } while (m != mnt);
    return nullptr;
}

int get_dominating_id(struct mount *mnt, const struct path *root)
{
    for (struct mount *m = mnt->mnt_master; m; m = m->mnt_master) {
        struct mount *d = get_peer_under_root(m, mnt->mnt_ns, root);
        if (d)
            return d->mnt_group_id;
    }
    return 0;
}

static void do_make_slave(struct mount *mnt)
{
    struct mount *master, *slave_mnt;

    if (list_empty(&mnt->mnt_share)) {
        if (IS_MNT_SHARED(mnt)) {
            mnt_release_group_id(mnt);
            CLEAR_MNT_SHARED(mnt);
        }
        master = mnt->mnt_master;
        if (!master) {
            // A private mount's slaves have nobody to receive from.
            while (!list_empty(&mnt->mnt_slave_list)) {
                slave_mnt = list_first_entry(&mnt->mnt_slave_list, struct mount, mnt_slave);
                list_del_init(&slave_mnt->mnt_slave);
                slave_mnt->mnt_master = nullptr;
            }
            return;
        }
    } else {
        // The peer that sees the same directory is the natural master; a
        // bind of a subtree would receive less.
        master = next_peer(mnt);
        for (struct mount *m = master; m != mnt; m = next_peer(m)) {
            if (m->mnt.mnt_root == mnt->mnt.mnt_root) {
                master = m;
                break;
            }
        }
        list_del_init(&mnt->mnt_share);
        mnt->mnt_group_id = 0;
        CLEAR_MNT_SHARED(mnt);
    }
    list_for_each_entry(slave_mnt, &mnt->mnt_slave_list, mnt_slave)
        slave_mnt->mnt_master = master;
    list_move(&mnt->mnt_slave, &master->mnt_slave_list);
    list_splice(&mnt->mnt_slave_list, master->mnt_slave_list.prev);
    INIT_LIST_HEAD(&mnt->mnt_slave_list);
    mnt->mnt_master = master;
}

void change_mnt_propagation(struct mount *mnt, int type)
{
    if (type == MS_SHARED) {
        set_mnt_shared(mnt);
        return;
    }
    do_make_slave(mnt);
    if (type != MS_SLAVE) {
        list_del_init(&mnt->mnt_slave);
        mnt->mnt_master = nullptr;
        if (type == MS_UNBINDABLE)
            mnt->mnt.mnt_flags |= MNT_UNBINDABLE;
        else
            mnt->mnt.mnt_flags &= ~MNT_UNBINDABLE;
    }
}

// ---- Walks ----

// Depth-first over origin's peers, their slaves and the slaves' peers and
// slaves; NULL at the end.
static struct mount *propagation_next(struct mount *m, struct mount *origin)
{
    if (!IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list))
        return first_slave(m);
    for (;;) {
        struct mount *master = m->mnt_master;
        if (master == origin->mnt_master) {
            struct mount *next = next_peer(m);
            return next == origin ? nullptr : next;
        }
        if (m->mnt_slave.next != &master->mnt_slave_list)
            return next_slave(m);
        m = master;
    }
}

static struct mount *skip_propagation_subtree(struct mount *m, struct mount *origin)
{
    if (!IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list))
        m = last_slave(m);
    return m;
}

// The next mount below origin that starts a new peer group, or NULL.
static struct mount *next_group(struct mount *m, struct mount *origin)
{
    for (;;) {
        for (;;) {
            if (!IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list))
                return first_slave(m);
            struct mount *next = next_peer(m);
            if (m->mnt_group_id == origin->mnt_group_id) {
                if (next == origin)
                    return nullptr;
            } else if (m->mnt_slave.next != &next->mnt_slave) {
                break;
            }
            m = next;
        }
        // m is the last peer of its group: climb.
        for (;;) {
            struct mount *master = m->mnt_master;
            if (m->mnt_slave.next != &master->mnt_slave_list)
                return next_slave(m);
            m = next_peer(master);
            if (master->mnt_group_id == origin->mnt_group_id)
                break;
            if (master->mnt_slave.next == &m->mnt_slave)
                break;
            m = master;
        }
        if (m == origin)
            return nullptr;
    }
}

// ---- Copies for a new mount ----

// The state of one propagate_mnt call, serialised by namespace_sem.
static struct mount *last_dest, *first_source, *last_source, *dest_master;
static struct hlist_head *copies;

static int propagate_one(struct mount *m, struct mountpoint *dest_mp)
{
    struct mount *child;
    int type;

    if (IS_MNT_NEW(m))
        return 0;
    // A peer whose root does not contain the mount point cannot see it.
    if (!is_subdir(dest_mp->m_dentry, m->mnt.mnt_root))
        return 0;
    if (peers(m, last_dest)) {
        type = CL_MAKE_SHARED;
    } else {
        struct mount *n, *p;
        bool done;
        for (n = m;; n = p) {
            p = n->mnt_master;
            if (p == dest_master || IS_MNT_MARKED(p))
                break;
        }
        do {
            struct mount *parent = last_source->mnt_parent;
            if (peers(last_source, first_source))
                break;
            done = parent->mnt_master == p;
            if (done && peers(n, parent))
                break;
            last_source = last_source->mnt_master;
        } while (!done);

        type = CL_SLAVE;
        if (IS_MNT_SHARED(m))
            type |= CL_MAKE_SHARED;
    }

    child = copy_tree(last_source, last_source->mnt.mnt_root, type);
    if (IS_ERR(child))
        return (int)PTR_ERR(child);
    read_seqlock_excl(&mount_lock);
    mnt_set_mountpoint(m, dest_mp, child);
    if (m->mnt_master != dest_master)
        SET_MNT_MARK(m->mnt_master);
    read_sequnlock_excl(&mount_lock);
    last_dest = m;
    last_source = child;
    hlist_add_head(&child->mnt_hash, copies);
    return count_mounts(m->mnt_ns, child);
}

int propagate_mnt(struct mount *dest_mnt, struct mountpoint *dest_mp, struct mount *source_mnt,
                  struct hlist_head *tree_list)
{
    struct mount *m, *n;
    int ret = 0;

    last_dest = dest_mnt;
    first_source = source_mnt;
    last_source = source_mnt;
    dest_master = dest_mnt->mnt_master;
    copies = tree_list;

    for (n = next_peer(dest_mnt); n != dest_mnt; n = next_peer(n)) {
        ret = propagate_one(n, dest_mp);
        if (ret)
            goto out;
    }
    for (m = next_group(dest_mnt, dest_mnt); m; m = next_group(m, dest_mnt)) {
        n = m;
        do {
            ret = propagate_one(n, dest_mp);
            if (ret)
                goto out;
            n = next_peer(n);
        } while (n != m);
    }
out:
    read_seqlock_excl(&mount_lock);
    hlist_for_each_entry(n, tree_list, mnt_hash) {
        m = n->mnt_parent;
        if (m->mnt_master != dest_mnt->mnt_master)
            CLEAR_MNT_MARK(m->mnt_master);
    }
    read_sequnlock_excl(&mount_lock);
    return ret;
}

bool propagation_would_overmount(const struct mount *from, const struct mount *to, const struct mountpoint *mp)
{
    if (!IS_MNT_SHARED(from))
        return false;
    if (IS_MNT_NEW(to))
        return false;
    if (to->mnt.mnt_root != mp->m_dentry)
        return false;
    for (const struct mount *m = to; m; m = m->mnt_master)
        if (peers(from, m))
            return true;
    return false;
}

// ---- Unmounting ----

// The one child that covers mnt's root completely, if that is its only child.
static struct mount *find_topper(struct mount *mnt)
{
    if (!list_is_singular(&mnt->mnt_mounts))
        return nullptr;
    struct mount *child = list_first_entry(&mnt->mnt_mounts, struct mount, mnt_child);
    if (child->mnt_mountpoint != mnt->mnt.mnt_root)
        return nullptr;
    return child;
}

int propagate_mount_busy(struct mount *mnt, int refcnt)
{
    struct mount *parent = mnt->mnt_parent;

    if (mnt == parent)
        return do_refcount_check(mnt, refcnt);
    // Children make it busy: unmounting it would take them too.
    if (!list_empty(&mnt->mnt_mounts) || do_refcount_check(mnt, refcnt))
        return 1;

    for (struct mount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
        int count = 1;
        struct mount *child = __lookup_mnt(&m->mnt, mnt->mnt_mountpoint);
        if (!child)
            continue;
        if (find_topper(child))
            count += 1;
        else if (!list_empty(&child->mnt_mounts))
            continue; // kept by propagate_umount anyway
        if (do_refcount_check(child, count))
            return 1;
    }
    return 0;
}

void propagate_mount_unlock(struct mount *mnt)
{
    struct mount *parent = mnt->mnt_parent;

    BUG_ON(parent == mnt);
    for (struct mount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
        struct mount *child = __lookup_mnt(&m->mnt, mnt->mnt_mountpoint);
        if (child)
            child->mnt.mnt_flags &= ~MNT_LOCKED;
    }
}

static void umount_one(struct mount *mnt, struct list_head *to_umount)
{
    CLEAR_MNT_MARK(mnt);
    mnt->mnt.mnt_flags |= MNT_UMOUNT;
    list_del_init(&mnt->mnt_child);
    list_del_init(&mnt->mnt_umounting);
    list_move_tail(&mnt->mnt_list, to_umount);
}

// Whether mnt became a candidate: it goes unless something other than a
// topper or another candidate is mounted on it, or it is locked.
static bool __propagate_umount(struct mount *mnt, struct list_head *to_umount, struct list_head *to_restore)
{
    struct mount *child;

    if (mnt->mnt.mnt_flags & (MNT_UMOUNT | MNT_MARKED))
        return false;
    list_for_each_entry(child, &mnt->mnt_mounts, mnt_child) {
        if (child->mnt_mountpoint == mnt->mnt.mnt_root)
            continue;
        if (!list_empty(&child->mnt_umounting) && IS_MNT_MARKED(child))
            continue;
        list_move_tail(&mnt->mnt_umounting, to_restore);
        return false;
    }
    SET_MNT_MARK(mnt);
    if (!IS_MNT_LOCKED(mnt))
        umount_one(mnt, to_umount);
    else
        list_move_tail(&mnt->mnt_umounting, to_restore);
    return true;
}

static void umount_list(struct list_head *to_umount, struct list_head *to_restore)
{
    struct mount *mnt, *child, *tmp;
    list_for_each_entry(mnt, to_umount, mnt_list) {
        list_for_each_entry_safe(child, tmp, &mnt->mnt_mounts, mnt_child) {
            if (child->mnt_mountpoint == mnt->mnt.mnt_root)
                list_move_tail(&child->mnt_umounting, to_restore);
            else
                umount_one(child, to_umount);
        }
    }
}

// Toppers and locked copies move onto the nearest surviving ancestor.
static void restore_mounts(struct list_head *to_restore)
{
    while (!list_empty(to_restore)) {
        struct mount *mnt = list_first_entry(to_restore, struct mount, mnt_umounting);
        CLEAR_MNT_MARK(mnt);
        list_del_init(&mnt->mnt_umounting);

        struct mountpoint *mp = mnt->mnt_mp;
        struct mount *parent = mnt->mnt_parent;
        while (parent->mnt.mnt_flags & MNT_UMOUNT) {
            mp = parent->mnt_mp;
            parent = parent->mnt_parent;
        }
        if (parent != mnt->mnt_parent)
            mnt_change_mountpoint(parent, mp, mnt);
    }
}

static void cleanup_umount_visitations(struct list_head *visited)
{
    while (!list_empty(visited)) {
        struct mount *mnt = list_first_entry(visited, struct mount, mnt_umounting);
        list_del_init(&mnt->mnt_umounting);
    }
}

void propagate_umount(struct list_head *list)
{
    struct mount *mnt;
    LIST_HEAD(to_restore);
    LIST_HEAD(to_umount);
    LIST_HEAD(visited);

    list_for_each_entry_reverse(mnt, list, mnt_list) {
        struct mount *parent = mnt->mnt_parent;
        if (!list_empty(&mnt->mnt_umounting))
            continue;
        list_add_tail(&mnt->mnt_umounting, &visited);
        for (struct mount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
            struct mount *child = __lookup_mnt(&m->mnt, mnt->mnt_mountpoint);
            if (!child)
                continue;
            if (!list_empty(&child->mnt_umounting)) {
                // Seen already, and everything that propagates from it.
                m = skip_propagation_subtree(m, parent);
                continue;
            }
            if (child->mnt.mnt_flags & MNT_UMOUNT) {
                list_add_tail(&child->mnt_umounting, &visited);
                continue;
            }
            while (__propagate_umount(child, &to_umount, &to_restore)) {
                child = child->mnt_parent;
                if (list_empty(&child->mnt_umounting))
                    break;
            }
        }
    }
    umount_list(&to_umount, &to_restore);
    restore_mounts(&to_restore);
    cleanup_umount_visitations(&visited);
    list_splice_tail(&to_umount, list);
}
