// User namespaces: creation, release and entering, and the "user"
// namespace-file operations.
#include <norix/user_namespace.h>
#include <norix/proc_ns.h>
#include <norix/nsproxy.h>
#include <norix/cred.h>
#include <norix/capability.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/sched/task.h>
#include <norix/fs_struct.h>
#include <norix/mutex.h>
#include <norix/slab.h>
#include <norix/rcupdate.h>
#include <norix/resource.h>
#include <norix/err.h>
#include <norix/errno.h>

static struct kmem_cache *user_ns_cachep;

// The deepest nesting below the initial namespace.
#define USER_NS_MAX_LEVEL 32

bool current_chrooted(void);

static void free_user_ns(struct work_struct *work);

// The credentials' fresh capability state in a namespace they just entered.
static void set_cred_user_ns(struct cred *cred, struct user_namespace *user_ns)
{
    cred->securebits = 0;
    cred->cap_inheritable = CAP_EMPTY_SET;
    cred->cap_permitted = CAP_FULL_SET;
    cred->cap_effective = CAP_FULL_SET;
    cred->cap_ambient = CAP_EMPTY_SET;
    cred->cap_bset = CAP_FULL_SET;
    cred->request_key_auth = nullptr;
    cred->user_ns = user_ns;
}

static long rlimit_ceiling(unsigned long value)
{
    return value > 0x7fffffffUL ? 0x7fffffff : (long)value;
}

int create_user_ns(struct cred *new_cred)
{
    struct user_namespace *ns, *parent_ns = new_cred->user_ns;
    kuid_t owner = new_cred->euid;
    kgid_t group = new_cred->egid;
    struct ucounts *ucounts;
    int ret;

    if (parent_ns->level > USER_NS_MAX_LEVEL)
        return -ENOSPC;
    ucounts = inc_ucount(parent_ns, owner, UCOUNT_USER_NAMESPACES);
    if (!ucounts)
        return -ENOSPC;

    // A chrooted task must not get the capabilities that would let it
    // leave its root.
    ret = -EPERM;
    if (current_chrooted())
        goto fail_dec;
    if (!kuid_has_mapping(parent_ns, owner) || !kgid_has_mapping(parent_ns, group))
        goto fail_dec;

    ret = -ENOMEM;
    ns = (struct user_namespace *)kmem_cache_zalloc(user_ns_cachep, GFP_KERNEL);
    if (!ns)
        goto fail_dec;
    ns->parent_could_setfcap = cap_raised(new_cred->cap_effective, CAP_SETFCAP);
    ret = ns_alloc_inum(&ns->ns);
    if (ret)
        goto fail_free;
    ns->ns.ops = &userns_operations;
    refcount_set(&ns->ns.count, 1);
    // The reference the credentials held on the parent passes to the child.
    ns->parent = parent_ns;
    ns->level = parent_ns->level + 1;
    ns->owner = owner;
    ns->group = group;
    INIT_WORK(&ns->work, free_user_ns);
    for (int i = 0; i < UCOUNT_COUNTS; i++)
        ns->ucount_max[i] = 0x7fffffff;
    ns->rlimit_max[UCOUNT_RLIMIT_NPROC] =
        uid_eq(current_uid(), GLOBAL_ROOT_UID) ? 0x7fffffff : rlimit_ceiling(rlimit(RLIMIT_NPROC));
    ns->rlimit_max[UCOUNT_RLIMIT_MSGQUEUE] = rlimit_ceiling(rlimit(RLIMIT_MSGQUEUE));
    ns->rlimit_max[UCOUNT_RLIMIT_SIGPENDING] = rlimit_ceiling(rlimit(RLIMIT_SIGPENDING));
    ns->rlimit_max[UCOUNT_RLIMIT_MEMLOCK] = rlimit_ceiling(rlimit(RLIMIT_MEMLOCK));
    ns->ucounts = ucounts;

    mutex_lock(&userns_state_mutex);
    ns->flags = parent_ns->flags;
    mutex_unlock(&userns_state_mutex);

    set_cred_user_ns(new_cred, ns);
    return 0;

fail_free:
    kmem_cache_free(user_ns_cachep, ns);
fail_dec:
    dec_ucount(ucounts, UCOUNT_USER_NAMESPACES);
    return ret;
}

int unshare_userns(unsigned long unshare_flags, struct cred **new_cred)
{
    if (!(unshare_flags & CLONE_NEWUSER))
        return 0;
    struct cred *cred = prepare_creds();
    if (!cred)
        return -ENOMEM;
    int err = create_user_ns(cred);
    if (err) {
        put_cred(cred);
        return err;
    }
    *new_cred = cred;
    return 0;
}

static void free_one_map(struct uid_gid_map *map)
{
    if (map->nr_extents > UID_GID_MAP_MAX_BASE_EXTENTS) {
        kfree(map->forward);
        kfree(map->reverse);
    }
}

// Frees the namespace and every ancestor whose last reference it held.
static void free_user_ns(struct work_struct *work)
{
    struct user_namespace *parent, *ns = container_of(work, struct user_namespace, work);
    do {
        struct ucounts *ucounts = ns->ucounts;
        parent = ns->parent;
        free_one_map(&ns->gid_map);
        free_one_map(&ns->uid_map);
        free_one_map(&ns->projid_map);
        ns_free_inum(&ns->ns);
        kmem_cache_free(user_ns_cachep, ns);
        dec_ucount(ucounts, UCOUNT_USER_NAMESPACES);
        ns = parent;
    } while (refcount_dec_and_test(&parent->ns.count));
}

// Releasing takes sleeping locks: it runs from the system workqueue.
void __put_user_ns(struct user_namespace *ns)
{
    if (WARN_ON(ns == &init_user_ns))
        return;
    schedule_work(&ns->work);
}

static inline struct user_namespace *to_user_ns(struct ns_common *ns)
{
    return container_of(ns, struct user_namespace, ns);
}

static struct ns_common *userns_get(struct task_struct *task)
{
    rcu_read_lock();
    struct user_namespace *user_ns = get_user_ns(__task_cred(task)->user_ns);
    rcu_read_unlock();
    return user_ns ? &user_ns->ns : nullptr;
}

static void userns_put(struct ns_common *ns) { put_user_ns(to_user_ns(ns)); }

static int userns_install(struct nsset *nss, struct ns_common *ns)
{
    struct user_namespace *user_ns = to_user_ns(ns);
    // No regaining of capabilities by entering the namespace one is in.
    if (user_ns == current_user_ns())
        return -EINVAL;
    // Other threads would keep the old namespace's view.
    if (!thread_group_empty(current))
        return -EINVAL;
    if (current->fs->users != 1)
        return -EINVAL;
    if (!ns_capable(user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    if (!(nss->flags & CLONE_NEWUSER))
        return -EINVAL;

    struct cred *cred = (struct cred *)nss->cred;
    put_user_ns(cred->user_ns);
    set_cred_user_ns(cred, get_user_ns(user_ns));
    if (set_cred_ucounts(cred) < 0)
        return -EINVAL;
    return 0;
}

struct ns_common *ns_get_owner(struct ns_common *ns)
{
    struct user_namespace *my_user_ns = current_user_ns();
    struct user_namespace *owner, *p;

    // See if the owner is in the current user namespace.
    owner = p = ns->ops->owner(ns);
    for (;;) {
        if (!p)
            return (struct ns_common *)ERR_PTR(-EPERM);
        if (p == my_user_ns)
            break;
        p = p->parent;
    }
    return &get_user_ns(owner)->ns;
}

static struct user_namespace *userns_owner(struct ns_common *ns) { return to_user_ns(ns)->parent; }

static struct ns_common *userns_get_parent(struct ns_common *ns)
{
    struct user_namespace *owner = to_user_ns(ns)->parent;
    if (!owner)
        return (struct ns_common *)ERR_PTR(-EPERM);
    return ns_get_owner(ns);
}

const struct proc_ns_operations userns_operations = {
    .name = "user",
    .real_ns_name = nullptr,
    .type = CLONE_NEWUSER,
    .get = userns_get,
    .put = userns_put,
    .install = userns_install,
    .owner = userns_owner,
    .get_parent = userns_get_parent,
};

static int __init user_namespaces_init(void)
{
    user_ns_cachep = kmem_cache_create("user_namespace", sizeof(struct user_namespace), 0,
                                       SLAB_PANIC | SLAB_ACCOUNT, nullptr);
    init_user_ns.ns.ops = &userns_operations;
    return 0;
}
subsys_initcall(user_namespaces_init);
