// UTS namespaces: a private copy of the host and domain names.
#include <norix/utsname.h>
#include <norix/proc_ns.h>
#include <norix/nsproxy.h>
#include <norix/cred.h>
#include <norix/capability.h>
#include <norix/sched.h>
#include <norix/sched/task.h>
#include <norix/rwsem.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/err.h>
#include <norix/errno.h>
#include <norix/bug.h>

static struct kmem_cache *uts_ns_cache;

static struct uts_namespace *clone_uts_ns(struct user_namespace *user_ns, struct uts_namespace *old_ns)
{
    struct ucounts *ucounts = inc_ucount(user_ns, current_euid(), UCOUNT_UTS_NAMESPACES);
    if (!ucounts)
        return (struct uts_namespace *)ERR_PTR(-ENOSPC);

    struct uts_namespace *ns = (struct uts_namespace *)kmem_cache_zalloc(uts_ns_cache, GFP_KERNEL);
    if (!ns) {
        dec_ucount(ucounts, UCOUNT_UTS_NAMESPACES);
        return (struct uts_namespace *)ERR_PTR(-ENOMEM);
    }
    refcount_set(&ns->ns.count, 1);
    int err = ns_alloc_inum(&ns->ns);
    if (err) {
        kmem_cache_free(uts_ns_cache, ns);
        dec_ucount(ucounts, UCOUNT_UTS_NAMESPACES);
        return (struct uts_namespace *)ERR_PTR(err);
    }
    ns->ucounts = ucounts;
    ns->ns.ops = &utsns_operations;

    down_read(&uts_sem);
    memcpy(&ns->name, &old_ns->name, sizeof(ns->name));
    ns->user_ns = get_user_ns(user_ns);
    up_read(&uts_sem);
    return ns;
}

struct uts_namespace *copy_utsname(unsigned long flags, struct user_namespace *user_ns, struct uts_namespace *old_ns)
{
    BUG_ON(!old_ns);
    get_uts_ns(old_ns);
    if (!(flags & CLONE_NEWUTS))
        return old_ns;
    struct uts_namespace *new_ns = clone_uts_ns(user_ns, old_ns);
    put_uts_ns(old_ns);
    return new_ns;
}

void free_uts_ns(struct uts_namespace *ns)
{
    dec_ucount(ns->ucounts, UCOUNT_UTS_NAMESPACES);
    put_user_ns(ns->user_ns);
    ns_free_inum(&ns->ns);
    kmem_cache_free(uts_ns_cache, ns);
}

static inline struct uts_namespace *to_uts_ns(struct ns_common *ns)
{
    return container_of(ns, struct uts_namespace, ns);
}

static struct ns_common *utsns_get(struct task_struct *task)
{
    struct uts_namespace *ns = nullptr;
    task_lock(task);
    struct nsproxy *nsproxy = task->nsproxy;
    if (nsproxy) {
        ns = nsproxy->uts_ns;
        get_uts_ns(ns);
    }
    task_unlock(task);
    return ns ? &ns->ns : nullptr;
}

static void utsns_put(struct ns_common *ns) { put_uts_ns(to_uts_ns(ns)); }

static int utsns_install(struct nsset *nsset, struct ns_common *new_ns)
{
    struct nsproxy *nsproxy = nsset->nsproxy;
    struct uts_namespace *ns = to_uts_ns(new_ns);
    if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(nsset->cred->user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    get_uts_ns(ns);
    put_uts_ns(nsproxy->uts_ns);
    nsproxy->uts_ns = ns;
    return 0;
}

static struct user_namespace *utsns_owner(struct ns_common *ns) { return to_uts_ns(ns)->user_ns; }

const struct proc_ns_operations utsns_operations = {
    .name = "uts",
    .real_ns_name = nullptr,
    .type = CLONE_NEWUTS,
    .get = utsns_get,
    .put = utsns_put,
    .install = utsns_install,
    .owner = utsns_owner,
    .get_parent = nullptr,
};

void __init uts_ns_init(void)
{
    uts_ns_cache = kmem_cache_create("uts_namespace", sizeof(struct uts_namespace), 0, SLAB_PANIC | SLAB_ACCOUNT,
                                     nullptr);
    init_nsproxy.uts_ns = &init_uts_ns;
}
