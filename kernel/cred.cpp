// Credentials: private copies made with prepare_creds, installed whole
// with commit_creds, read by other tasks under RCU and freed after a grace
// period. Only the task itself changes its own credentials.
#include <norix/cred.h>
#include <norix/user_namespace.h>
#include <norix/sched.h>
#include <norix/sched/task.h>
#include <norix/slab.h>
#include <norix/rcupdate.h>
#include <norix/printk.h>
#include <norix/panic.h>
#include <norix/errno.h>
#include <norix/string.h>

// Core dumps of tasks whose credentials changed (set by the exec code).
extern int suid_dumpable;
struct mm_struct;
void set_dumpable(struct mm_struct *mm, int value);

static struct kmem_cache *cred_jar;

// The boot task's credentials and the template of kernel threads.
struct cred init_cred = {
    .usage = REFCOUNT_INIT(4),
    .uid = GLOBAL_ROOT_UID,
    .gid = GLOBAL_ROOT_GID,
    .suid = GLOBAL_ROOT_UID,
    .sgid = GLOBAL_ROOT_GID,
    .euid = GLOBAL_ROOT_UID,
    .egid = GLOBAL_ROOT_GID,
    .fsuid = GLOBAL_ROOT_UID,
    .fsgid = GLOBAL_ROOT_GID,
    .securebits = 0,
    .cap_inheritable = CAP_EMPTY_SET,
    .cap_permitted = CAP_FULL_SET,
    .cap_effective = CAP_FULL_SET,
    .cap_bset = CAP_FULL_SET,
    .cap_ambient = CAP_EMPTY_SET,
    .jit_keyring = 0,
    .user = &root_user,
    .user_ns = &init_user_ns,
    .ucounts = &init_ucounts,
    .group_info = &init_groups,
};

static struct cred *alloc_cred(void)
{
    return cred_jar ? (struct cred *)kmem_cache_alloc(cred_jar, GFP_KERNEL)
                    : (struct cred *)kmalloc(sizeof(struct cred), GFP_KERNEL);
}

static void free_cred(struct cred *cred)
{
    if (cred_jar)
        kmem_cache_free(cred_jar, cred);
    else
        kfree(cred);
}

// Keyrings are not part of this kernel: every key pointer stays null, and
// there is nothing to take, drop or tell about them.

static void put_cred_rcu(struct callback_head *rcu)
{
    struct cred *cred = container_of(rcu, struct cred, rcu);
    if (refcount_read(&cred->usage) != 0)
        panic("CRED: put_cred_rcu() sees %p with usage %ld\n", cred, (long)refcount_read(&cred->usage));
    if (cred->group_info)
        put_group_info(cred->group_info);
    free_uid(cred->user);
    if (cred->ucounts)
        put_ucounts(cred->ucounts);
    put_user_ns(cred->user_ns);
    free_cred(cred);
}

void __put_cred(struct cred *cred)
{
    BUG_ON(refcount_read(&cred->usage) != 0);
    BUG_ON(cred == current->cred);
    BUG_ON(cred == current->real_cred);
    if (cred->non_rcu)
        put_cred_rcu(&cred->rcu);
    else
        call_rcu(&cred->rcu, put_cred_rcu);
}

// The references a copy of old holds besides its own count.
static void get_cred_members(struct cred *new_cred)
{
    get_group_info(new_cred->group_info);
    get_uid(new_cred->user);
    get_user_ns(new_cred->user_ns);
}

struct cred *prepare_creds(void)
{
    const struct cred *old = current->cred;
    struct cred *new_cred = alloc_cred();
    if (!new_cred)
        return nullptr;
    memcpy(new_cred, old, sizeof(struct cred));
    new_cred->non_rcu = 0;
    refcount_set(&new_cred->usage, 1);
    get_cred_members(new_cred);
    if (!get_ucounts(new_cred->ucounts)) {
        new_cred->ucounts = nullptr;
        abort_creds(new_cred);
        return nullptr;
    }
    return new_cred;
}

struct cred *prepare_exec_creds(void)
{
    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return nullptr;
    new_cred->thread_keyring = nullptr;
    new_cred->process_keyring = nullptr;
    new_cred->suid = new_cred->fsuid = new_cred->euid;
    new_cred->sgid = new_cred->fsgid = new_cred->egid;
    return new_cred;
}

struct cred *cred_alloc_blank(void)
{
    struct cred *new_cred = alloc_cred();
    if (!new_cred)
        return nullptr;
    memset(new_cred, 0, sizeof(*new_cred));
    refcount_set(&new_cred->usage, 1);
    return new_cred;
}

// Does new's permitted set stay within what old could do? Across user
// namespaces only when new lives in a child namespace that old's euid owns.
static bool cred_cap_issubset(const struct cred *set, const struct cred *subset)
{
    const struct user_namespace *set_ns = set->user_ns;
    const struct user_namespace *subset_ns = subset->user_ns;
    if (set_ns == subset_ns)
        return cap_issubset(subset->cap_permitted, set->cap_permitted);
    for (; subset_ns != &init_user_ns; subset_ns = subset_ns->parent) {
        if (subset_ns->parent == set_ns && uid_eq(subset_ns->owner, set->euid))
            return true;
    }
    return false;
}

int commit_creds(struct cred *new_cred)
{
    struct task_struct *task = current;
    const struct cred *old = task->real_cred;

    BUG_ON(task->cred != old);
    BUG_ON(refcount_read(&new_cred->usage) < 1);

    get_cred(new_cred); // one for each task pointer

    if (!uid_eq(old->euid, new_cred->euid) || !gid_eq(old->egid, new_cred->egid) ||
        !uid_eq(old->fsuid, new_cred->fsuid) || !gid_eq(old->fsgid, new_cred->fsgid) ||
        !cred_cap_issubset(old, new_cred)) {
        if (task->mm)
            set_dumpable(task->mm, suid_dumpable);
        task->pdeath_signal = 0;
        smp_wmb();
    }

    bool user_changed = new_cred->user != old->user || new_cred->user_ns != old->user_ns;
    if (user_changed)
        inc_rlimit_ucounts(new_cred->ucounts, UCOUNT_RLIMIT_NPROC, 1);

    smp_mb();
    WRITE_ONCE(task->real_cred, new_cred);
    smp_mb();
    WRITE_ONCE(task->cred, new_cred);

    if (user_changed)
        dec_rlimit_ucounts(old->ucounts, UCOUNT_RLIMIT_NPROC, 1);

    put_cred(old);
    put_cred(old);
    return 0;
}

void abort_creds(struct cred *new_cred)
{
    BUG_ON(refcount_read(&new_cred->usage) < 1);
    put_cred(new_cred);
}

const struct cred *override_creds(const struct cred *new_cred)
{
    const struct cred *old = current->cred;
    // Only for the subjective pointer: non_rcu stays as it is.
    get_new_cred(const_cast<struct cred *>(new_cred));
    WRITE_ONCE(current->cred, new_cred);
    return old;
}

void revert_creds(const struct cred *old)
{
    const struct cred *override = current->cred;
    WRITE_ONCE(current->cred, old);
    put_cred(override);
}

const struct cred *get_task_cred(struct task_struct *task)
{
    const struct cred *cred;
    rcu_read_lock();
    do {
        cred = __task_cred(task);
        BUG_ON(!cred);
    } while (!refcount_inc_not_zero(&const_cast<struct cred *>(cred)->usage));
    rcu_read_unlock();
    const_cast<struct cred *>(cred)->non_rcu = 0;
    return cred;
}

struct cred *prepare_kernel_cred(struct task_struct *daemon)
{
    if (WARN_ON_ONCE(!daemon))
        return nullptr;
    struct cred *new_cred = alloc_cred();
    if (!new_cred)
        return nullptr;
    const struct cred *old = get_task_cred(daemon);
    memcpy(new_cred, old, sizeof(struct cred));
    new_cred->non_rcu = 0;
    refcount_set(&new_cred->usage, 1);
    get_uid(new_cred->user);
    get_user_ns(new_cred->user_ns);
    get_group_info(new_cred->group_info);
    new_cred->session_keyring = nullptr;
    new_cred->process_keyring = nullptr;
    new_cred->thread_keyring = nullptr;
    new_cred->request_key_auth = nullptr;
    new_cred->jit_keyring = 1; // the keyring code's default destination
    if (!get_ucounts(new_cred->ucounts)) {
        new_cred->ucounts = nullptr;
        put_cred(new_cred);
        put_cred(old);
        return nullptr;
    }
    put_cred(old);
    return new_cred;
}

int set_cred_ucounts(struct cred *new_cred)
{
    struct ucounts *old_ucounts = new_cred->ucounts;
    // Already the counts of this (namespace, uid) pair.
    if (old_ucounts && old_ucounts->ns == new_cred->user_ns && uid_eq(old_ucounts->uid, new_cred->uid))
        return 0;
    struct ucounts *new_ucounts = alloc_ucounts(new_cred->user_ns, new_cred->uid);
    if (!new_ucounts)
        return -EAGAIN;
    new_cred->ucounts = new_ucounts;
    if (old_ucounts)
        put_ucounts(old_ucounts);
    return 0;
}

int copy_creds(struct task_struct *p, unsigned long clone_flags)
{
    struct cred *new_cred;

    // A new thread shares the cred object (no thread keyring exists here).
    if (!p->cred->thread_keyring && (clone_flags & CLONE_THREAD)) {
        p->real_cred = get_cred(p->cred);
        get_cred(p->cred);
        inc_rlimit_ucounts(p->cred->ucounts, UCOUNT_RLIMIT_NPROC, 1);
        return 0;
    }

    new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;

    if (clone_flags & CLONE_NEWUSER) {
        // Creating user namespaces is not part of this kernel yet.
        put_cred(new_cred);
        return -EINVAL;
    }

    if (new_cred->thread_keyring)
        new_cred->thread_keyring = nullptr;
    if (!(clone_flags & CLONE_THREAD))
        new_cred->process_keyring = nullptr;

    p->cred = p->real_cred = get_cred(new_cred);
    inc_rlimit_ucounts(new_cred->ucounts, UCOUNT_RLIMIT_NPROC, 1);
    return 0;
}

void exit_creds(struct task_struct *tsk)
{
    const struct cred *real_cred = tsk->real_cred, *cred = tsk->cred;
    tsk->real_cred = nullptr;
    put_cred(real_cred);
    tsk->cred = nullptr;
    put_cred(cred);
}

// No security module gives these meaning.
int set_security_override(struct cred *new_cred, u32 secid) { return 0; }
int set_security_override_from_ctx(struct cred *new_cred, const char *secctx) { return -EOPNOTSUPP; }

int cred_fscmp(const struct cred *a, const struct cred *b)
{
    if (a == b)
        return 0;
    if (uid_lt(a->fsuid, b->fsuid))
        return -1;
    if (uid_gt(a->fsuid, b->fsuid))
        return 1;
    if (gid_lt(a->fsgid, b->fsgid))
        return -1;
    if (gid_gt(a->fsgid, b->fsgid))
        return 1;
    const struct group_info *ga = a->group_info, *gb = b->group_info;
    if (ga == gb)
        return 0;
    if (!ga)
        return -1;
    if (!gb)
        return 1;
    if (ga->ngroups < gb->ngroups)
        return -1;
    if (ga->ngroups > gb->ngroups)
        return 1;
    for (int i = 0; i < ga->ngroups; i++) {
        if (gid_lt(ga->gid[i], gb->gid[i]))
            return -1;
        if (gid_gt(ga->gid[i], gb->gid[i]))
            return 1;
    }
    return 0;
}

void __init cred_init(void)
{
    cred_jar = kmem_cache_create("cred_jar", sizeof(struct cred), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT,
                                 nullptr);
}
