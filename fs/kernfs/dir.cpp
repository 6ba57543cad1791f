// Kernfs nodes: creation and linking, activation, active and plain
// references, and removal that drains the active references before the
// node leaves its parent.
#include "kernfs-internal.h"
#include <norix/fcntl.h>
#include <norix/libfs.h>
#include <norix/namei.h>
#include <norix/file.h>
#include <norix/mm.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/printk.h>
#include <norix/bug.h>
#include <norix/rcupdate.h>
#include <norix/sched.h>
#include <norix/timekeeping.h>

DEFINE_SPINLOCK(kernfs_idr_lock);
struct kmem_cache *kernfs_node_cache;
struct kmem_cache *kernfs_iattrs_cache;

static bool kernfs_lockdep(struct kernfs_node *) { return false; }

struct kernfs_root *kernfs_root(const struct kernfs_node *kn)
{
    // A link or file uses its parent's root; only directories carry it.
    if (kn->parent)
        kn = kn->parent;
    return kn->dir.root;
}

bool kernfs_active(const struct kernfs_node *kn) { return atomic_read(&kn->active) >= 0; }

unsigned int kernfs_name_hash(const char *name, const void *ns)
{
    u32 hash = (u32)(uintptr_t)ns;

    for (const unsigned char *p = (const unsigned char *)name; *p; p++)
        hash = (hash + ((u32)*p << 4) + ((u32)*p >> 4)) * 11;
    hash = (u32)(hash * 0x61C88647u);
    hash &= 0x7fffffffU;
    // 0, 1 and INT_MAX are the reading positions of ".", ".." and the end.
    if (hash < 2)
        hash += 2;
    if (hash >= INT_MAX)
        hash = INT_MAX - 1;
    return hash;
}

int kernfs_name_compare(unsigned int hash, const char *name, const void *ns, const struct kernfs_node *kn)
{
    if (hash < kn->hash)
        return -1;
    if (hash > kn->hash)
        return 1;
    if ((uintptr_t)ns < (uintptr_t)kn->ns)
        return -1;
    if ((uintptr_t)ns > (uintptr_t)kn->ns)
        return 1;
    return strcmp(name, kn->name);
}

static int kernfs_sd_compare(const struct kernfs_node *left, const struct kernfs_node *right)
{
    return kernfs_name_compare(left->hash, left->name, left->ns, right);
}

int kernfs_link_sibling(struct kernfs_node *kn)
{
    struct rb_node **node = &kn->parent->dir.children.rb_node;
    struct rb_node *parent = nullptr;

    while (*node) {
        struct kernfs_node *pos = rb_to_kn(*node);
        parent = *node;
        int result = kernfs_sd_compare(kn, pos);
        if (result < 0)
            node = &pos->rb.rb_left;
        else if (result > 0)
            node = &pos->rb.rb_right;
        else
            return -EEXIST;
    }
    rb_link_node(&kn->rb, parent, node);
    rb_insert_color(&kn->rb, &kn->parent->dir.children);

    struct kernfs_root *root = kernfs_root(kn);
    down_write(&root->kernfs_iattr_rwsem);
    if (kernfs_type(kn) == KERNFS_DIR)
        kn->parent->dir.subdirs++;
    kn->parent->dir.rev++;
    up_write(&root->kernfs_iattr_rwsem);
    return 0;
}

// Succeeds once per node: whoever unlinks drops the tree's reference.
bool kernfs_unlink_sibling(struct kernfs_node *kn)
{
    if (RB_EMPTY_NODE(&kn->rb))
        return false;

    struct kernfs_root *root = kernfs_root(kn);
    down_write(&root->kernfs_iattr_rwsem);
    if (kernfs_type(kn) == KERNFS_DIR)
        kn->parent->dir.subdirs--;
    kn->parent->dir.rev++;
    up_write(&root->kernfs_iattr_rwsem);

    rb_erase(&kn->rb, &kn->parent->dir.children);
    RB_CLEAR_NODE(&kn->rb);
    return true;
}

struct kernfs_node *kernfs_get_active(struct kernfs_node *kn)
{
    if (unlikely(!kn))
        return nullptr;
    int v = atomic_read(&kn->active);
    do {
        if (v < 0)
            return nullptr;
    } while (!atomic_try_cmpxchg(&kn->active, &v, v + 1));
    (void)kernfs_lockdep(kn);
    return kn;
}

void kernfs_put_active(struct kernfs_node *kn)
{
    if (unlikely(!kn))
        return;
    int v = atomic_dec_return(&kn->active);
    if (likely(v != KN_DEACTIVATED_BIAS))
        return;
    wake_up_all(&kernfs_root(kn)->deactivate_waitq);
}

// Waits, with the tree lock released, until every active reference taken
// before deactivation is gone and the open files no longer need the owner.
static void kernfs_drain(struct kernfs_node *kn)
{
    struct kernfs_root *root = kernfs_root(kn);

    WARN_ON_ONCE(kernfs_active(kn));
    if (atomic_read(&kn->active) == KN_DEACTIVATED_BIAS && !kernfs_should_drain_open_files(kn))
        return;

    up_write(&root->kernfs_rwsem);
    wait_event(root->deactivate_waitq, atomic_read(&kn->active) == KN_DEACTIVATED_BIAS);
    if (kernfs_should_drain_open_files(kn))
        kernfs_drain_open_files(kn);
    down_write(&root->kernfs_rwsem);
}

void kernfs_get(struct kernfs_node *kn)
{
    if (kn) {
        WARN_ON(!atomic_read(&kn->count));
        atomic_inc(&kn->count);
    }
}

static void kernfs_free_rcu(struct rcu_head *rcu)
{
    struct kernfs_node *kn = container_of(rcu, struct kernfs_node, rcu);

    kfree_const(kn->name);
    if (kn->iattr)
        kmem_cache_free(kernfs_iattrs_cache, kn->iattr);
    kmem_cache_free(kernfs_node_cache, kn);
}

static void kernfs_root_free_rcu(struct rcu_head *rcu)
{
    kfree(container_of(rcu, struct kernfs_root, rcu));
}

void kernfs_put(struct kernfs_node *kn)
{
    if (!kn || !atomic_dec_and_test(&kn->count))
        return;
    struct kernfs_root *root = kernfs_root(kn);
    for (;;) {
        // Every node on the way up was the last reference of its child.
        struct kernfs_node *parent = kn->parent;

        WARN_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS,
                  "kernfs_put: %s/%s: released with incorrect active_ref %d\n", parent ? parent->name : "",
                  kn->name, atomic_read(&kn->active));
        if (kernfs_type(kn) == KERNFS_LINK)
            kernfs_put(kn->symlink.target_kn);
        spin_lock(&kernfs_idr_lock);
        idr_remove(&root->ino_idr, (u32)kernfs_ino(kn));
        spin_unlock(&kernfs_idr_lock);
        call_rcu(&kn->rcu, kernfs_free_rcu);

        if (!parent) {
            idr_destroy(&root->ino_idr);
            call_rcu(&root->rcu, kernfs_root_free_rcu);
            return;
        }
        kn = parent;
        if (!atomic_dec_and_test(&kn->count))
            return;
    }
}

static struct kernfs_node *__kernfs_new_node(struct kernfs_root *root, struct kernfs_node *parent, const char *name,
                                             umode_t mode, kuid_t uid, kgid_t gid, unsigned flags)
{
    const char *dup = kstrdup_const(name, GFP_KERNEL);
    if (!dup)
        return nullptr;
    auto *kn = static_cast<struct kernfs_node *>(kmem_cache_zalloc(kernfs_node_cache, GFP_KERNEL));
    if (!kn)
        goto err_name;

    {
        idr_preload(GFP_KERNEL);
        spin_lock(&kernfs_idr_lock);
        int ret = idr_alloc_cyclic(&root->ino_idr, kn, 1, 0, GFP_ATOMIC);
        if (ret >= 0 && (u32)ret < root->last_id_lowbits)
            root->id_highbits++;
        if (ret >= 0)
            root->last_id_lowbits = (u32)ret;
        spin_unlock(&kernfs_idr_lock);
        idr_preload_end();
        if (ret < 0)
            goto err_node;
        kn->id = ((u64)root->id_highbits << 32) | (u32)ret;
    }

    atomic_set(&kn->count, 1);
    atomic_set(&kn->active, KN_DEACTIVATED_BIAS);
    RB_CLEAR_NODE(&kn->rb);
    kn->name = dup;
    kn->mode = mode;
    kn->flags = (unsigned short)flags;

    if (!uid_eq(uid, GLOBAL_ROOT_UID) || !gid_eq(gid, GLOBAL_ROOT_GID)) {
        struct iattr iattr = {};
        iattr.ia_valid = ATTR_UID | ATTR_GID;
        iattr.ia_uid = uid;
        iattr.ia_gid = gid;
        if (__kernfs_setattr(kn, &iattr))
            goto err_id;
    }
    return kn;

err_id:
    spin_lock(&kernfs_idr_lock);
    idr_remove(&root->ino_idr, (u32)kernfs_ino(kn));
    spin_unlock(&kernfs_idr_lock);
err_node:
    if (kn->iattr)
        kmem_cache_free(kernfs_iattrs_cache, kn->iattr);
    kmem_cache_free(kernfs_node_cache, kn);
err_name:
    kfree_const(dup);
    return nullptr;
}

struct kernfs_node *kernfs_new_node(struct kernfs_node *parent, const char *name, umode_t mode, kuid_t uid,
                                    kgid_t gid, unsigned flags)
{
    // A set-group-id directory hands its group (and, to directories, the
    // bit) to what is made in it.
    if (parent->mode & S_ISGID) {
        if (parent->iattr)
            gid = parent->iattr->ia_gid;
        if (flags & KERNFS_DIR)
            mode |= S_ISGID;
    }
    struct kernfs_node *kn = __kernfs_new_node(kernfs_root(parent), parent, name, mode, uid, gid, flags);
    if (kn) {
        kernfs_get(parent);
        kn->parent = parent;
    }
    return kn;
}

int kernfs_add_one(struct kernfs_node *kn)
{
    struct kernfs_node *parent = kn->parent;
    struct kernfs_root *root = kernfs_root(parent);
    int ret;

    down_write(&root->kernfs_rwsem);
    bool has_ns = kernfs_ns_enabled(parent);
    if (WARN(has_ns != (bool)kn->ns, "kernfs: ns %s in '%s' for '%s'\n", has_ns ? "required" : "invalid",
             parent->name, kn->name)) {
        ret = -EINVAL;
        goto out_unlock;
    }
    if (kernfs_type(parent) != KERNFS_DIR) {
        ret = -EINVAL;
        goto out_unlock;
    }
    if (parent->flags & (KERNFS_REMOVING | KERNFS_EMPTY_DIR)) {
        ret = -ENOENT;
        goto out_unlock;
    }
    kn->hash = kernfs_name_hash(kn->name, kn->ns);
    ret = kernfs_link_sibling(kn);
    if (ret)
        goto out_unlock;

    down_write(&root->kernfs_iattr_rwsem);
    if (parent->iattr) {
        ktime_get_real_ts64(&parent->iattr->ia_ctime);
        parent->iattr->ia_mtime = parent->iattr->ia_ctime;
    }
    up_write(&root->kernfs_iattr_rwsem);
    up_write(&root->kernfs_rwsem);

    if (!(root->flags & KERNFS_ROOT_CREATE_DEACTIVATED))
        kernfs_activate(kn);
    return 0;

out_unlock:
    up_write(&root->kernfs_rwsem);
    return ret;
}

struct kernfs_root *kernfs_create_root(const struct kernfs_syscall_ops *scops, unsigned int flags, void *priv)
{
    auto *root = static_cast<struct kernfs_root *>(kzalloc(sizeof(struct kernfs_root), GFP_KERNEL));
    if (!root)
        return static_cast<struct kernfs_root *>(ERR_PTR(-ENOMEM));

    idr_init(&root->ino_idr);
    init_rwsem(&root->kernfs_rwsem);
    init_rwsem(&root->kernfs_iattr_rwsem);
    init_rwsem(&root->kernfs_supers_rwsem);
    INIT_LIST_HEAD(&root->supers);
    root->id_highbits = 1;

    struct kernfs_node *kn =
        __kernfs_new_node(root, nullptr, "", S_IFDIR | 0555, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, KERNFS_DIR);
    if (!kn) {
        idr_destroy(&root->ino_idr);
        kfree(root);
        return static_cast<struct kernfs_root *>(ERR_PTR(-ENOMEM));
    }
    kn->priv = priv;
    kn->dir.root = root;
    root->syscall_ops = scops;
    root->flags = flags;
    root->kn = kn;
    init_waitqueue_head(&root->deactivate_waitq);
    if (!(root->flags & KERNFS_ROOT_CREATE_DEACTIVATED))
        kernfs_activate(kn);
    return root;
}

void kernfs_destroy_root(struct kernfs_root *root)
{
    struct kernfs_node *kn = root->kn;

    kernfs_get(kn);
    kernfs_remove(kn);
    kernfs_put(kn);
}

struct kernfs_node *kernfs_root_to_node(struct kernfs_root *root) { return root->kn; }

struct kernfs_node *kernfs_create_dir_ns(struct kernfs_node *parent, const char *name, umode_t mode, kuid_t uid,
                                         kgid_t gid, void *priv, const void *ns)
{
    struct kernfs_node *kn = kernfs_new_node(parent, name, mode | S_IFDIR, uid, gid, KERNFS_DIR);
    if (!kn)
        return static_cast<struct kernfs_node *>(ERR_PTR(-ENOMEM));
    kn->dir.root = parent->dir.root;
    kn->ns = ns;
    kn->priv = priv;
    int rc = kernfs_add_one(kn);
    if (!rc)
        return kn;
    kernfs_put(kn);
    return static_cast<struct kernfs_node *>(ERR_PTR(rc));
}

struct kernfs_node *kernfs_create_empty_dir(struct kernfs_node *parent, const char *name)
{
    struct kernfs_node *kn =
        kernfs_new_node(parent, name, S_IRUGO | S_IXUGO | S_IFDIR, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, KERNFS_DIR);
    if (!kn)
        return static_cast<struct kernfs_node *>(ERR_PTR(-ENOMEM));
    kn->flags |= KERNFS_EMPTY_DIR;
    kn->dir.root = parent->dir.root;
    int rc = kernfs_add_one(kn);
    if (!rc)
        return kn;
    kernfs_put(kn);
    return static_cast<struct kernfs_node *>(ERR_PTR(rc));
}

struct kernfs_node *kernfs_leftmost_descendant(struct kernfs_node *pos)
{
    for (;;) {
        if (kernfs_type(pos) != KERNFS_DIR)
            return pos;
        struct rb_node *rbn = rb_first(&pos->dir.children);
        if (!rbn)
            return pos;
        pos = rb_to_kn(rbn);
    }
}

// Post-order: children before their directory, the top node last.
struct kernfs_node *kernfs_next_descendant_post(struct kernfs_node *pos, struct kernfs_node *root)
{
    if (!pos)
        return kernfs_leftmost_descendant(root);
    if (pos == root)
        return nullptr;
    struct rb_node *rbn = rb_next(&pos->rb);
    if (rbn)
        return kernfs_leftmost_descendant(rb_to_kn(rbn));
    return pos->parent;
}

void kernfs_activate(struct kernfs_node *kn)
{
    struct kernfs_root *root = kernfs_root(kn);

    down_write(&root->kernfs_rwsem);
    struct kernfs_node *pos = nullptr;
    while ((pos = kernfs_next_descendant_post(pos, kn))) {
        pos->flags |= KERNFS_ACTIVATED;
        if (kernfs_active(pos) || (pos->flags & (KERNFS_HIDDEN | KERNFS_REMOVING)))
            continue;
        WARN_ON_ONCE(pos->parent && RB_EMPTY_NODE(&pos->rb));
        WARN_ON_ONCE(atomic_read(&pos->active) != KN_DEACTIVATED_BIAS);
        atomic_add(-KN_DEACTIVATED_BIAS, &pos->active);
    }
    up_write(&root->kernfs_rwsem);
}

void kernfs_show(struct kernfs_node *kn, bool show)
{
    struct kernfs_root *root = kernfs_root(kn);

    if (WARN_ON_ONCE(kernfs_type(kn) == KERNFS_DIR))
        return;
    down_write(&root->kernfs_rwsem);
    if (show) {
        kn->flags &= ~KERNFS_HIDDEN;
        if (kn->flags & KERNFS_ACTIVATED) {
            // The tree lock is not reentrant: activate this one node here.
            if (!kernfs_active(kn) && !(kn->flags & KERNFS_REMOVING))
                atomic_add(-KN_DEACTIVATED_BIAS, &kn->active);
        }
    } else {
        kn->flags |= KERNFS_HIDDEN;
        if (kernfs_active(kn))
            atomic_add(KN_DEACTIVATED_BIAS, &kn->active);
        kernfs_drain(kn);
    }
    up_write(&root->kernfs_rwsem);
}

static void __kernfs_remove(struct kernfs_node *kn)
{
    if (!kn || (kn->parent && RB_EMPTY_NODE(&kn->rb)))
        return;
    pr_debug("kernfs %s: removing\n", kn->name);

    // No new active reference anywhere below from here on.
    struct kernfs_node *pos = nullptr;
    while ((pos = kernfs_next_descendant_post(pos, kn))) {
        pos->flags |= KERNFS_REMOVING;
        if (kernfs_active(pos))
            atomic_add(KN_DEACTIVATED_BIAS, &pos->active);
    }

    do {
        pos = kernfs_leftmost_descendant(kn);
        // The drain may drop the tree lock; keep the node alive across it.
        kernfs_get(pos);
        kernfs_drain(pos);
        struct kernfs_node *parent = pos->parent;
        if (!parent || kernfs_unlink_sibling(pos)) {
            if (parent) {
                struct kernfs_root *root = kernfs_root(parent);
                down_write(&root->kernfs_iattr_rwsem);
                if (parent->iattr) {
                    ktime_get_real_ts64(&parent->iattr->ia_ctime);
                    parent->iattr->ia_mtime = parent->iattr->ia_ctime;
                }
                up_write(&root->kernfs_iattr_rwsem);
            }
            kernfs_put(pos);
        }
        kernfs_put(pos);
    } while (pos != kn);
}

void kernfs_remove(struct kernfs_node *kn)
{
    if (!kn)
        return;
    struct kernfs_root *root = kernfs_root(kn);

    down_write(&root->kernfs_rwsem);
    __kernfs_remove(kn);
    up_write(&root->kernfs_rwsem);
}

void kernfs_break_active_protection(struct kernfs_node *kn) { kernfs_put_active(kn); }

void kernfs_unbreak_active_protection(struct kernfs_node *kn) { atomic_inc(&kn->active); }

bool kernfs_remove_self(struct kernfs_node *kn)
{
    struct kernfs_root *root = kernfs_root(kn);
    bool ret;

    down_write(&root->kernfs_rwsem);
    kernfs_break_active_protection(kn);
    if (!(kn->flags & KERNFS_SUICIDAL)) {
        kn->flags |= KERNFS_SUICIDAL;
        __kernfs_remove(kn);
        kn->flags |= KERNFS_SUICIDED;
        ret = true;
    } else {
        // Another self-removal won; its caller's operation must end first.
        for (;;) {
            DEFINE_WAIT(wait);
            prepare_to_wait(&root->deactivate_waitq, &wait, TASK_UNINTERRUPTIBLE);
            if ((kn->flags & KERNFS_SUICIDED) && atomic_read(&kn->active) == KN_DEACTIVATED_BIAS) {
                finish_wait(&root->deactivate_waitq, &wait);
                break;
            }
            up_write(&root->kernfs_rwsem);
            schedule();
            down_write(&root->kernfs_rwsem);
            finish_wait(&root->deactivate_waitq, &wait);
        }
        WARN_ON_ONCE(!RB_EMPTY_NODE(&kn->rb));
        ret = false;
    }
    kernfs_unbreak_active_protection(kn);
    up_write(&root->kernfs_rwsem);
    return ret;
}

int kernfs_remove_by_name_ns(struct kernfs_node *parent, const char *name, const void *ns)
{
    if (!parent) {
        WARN(1, "kernfs: can not remove '%s', no directory\n", name);
        return -ENOENT;
    }
    struct kernfs_root *root = kernfs_root(parent);

    down_write(&root->kernfs_rwsem);
    struct kernfs_node *kn = kernfs_find_ns(parent, (const unsigned char *)name, ns);
    if (kn) {
        kernfs_get(kn);
        __kernfs_remove(kn);
        kernfs_put(kn);
    }
    up_write(&root->kernfs_rwsem);
    return kn ? 0 : -ENOENT;
}

void __init kernfs_init(void)
{
    kernfs_node_cache = kmem_cache_create("kernfs_node_cache", sizeof(struct kernfs_node), 0, SLAB_PANIC, nullptr);
    kernfs_iattrs_cache =
        kmem_cache_create("kernfs_iattrs_cache", sizeof(struct kernfs_iattrs), 0, SLAB_PANIC, nullptr);
}
