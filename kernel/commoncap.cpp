// The default capability policy: capability tests across user namespaces,
// the capset rules, the set-id fix-ups, the capability options of prctl,
// and the checks of ptrace, priorities, clocks and low mappings.
#include <norix/capability.h>
#include <norix/cred.h>
#include <norix/user_namespace.h>
#include <norix/sched.h>
#include <norix/rcupdate.h>
#include <norix/printk.h>
#include <norix/errno.h>
#include <norix/bug.h>

#define PTRACE_MODE_FSCREDS 0x08

// prctl options handled here.
#define PR_GET_KEEPCAPS 7
#define PR_SET_KEEPCAPS 8
#define PR_CAPBSET_READ 23
#define PR_CAPBSET_DROP 24
#define PR_GET_SECUREBITS 27
#define PR_SET_SECUREBITS 28
#define PR_CAP_AMBIENT 47
#define PR_CAP_AMBIENT_IS_SET 1
#define PR_CAP_AMBIENT_RAISE 2
#define PR_CAP_AMBIENT_LOWER 3
#define PR_CAP_AMBIENT_CLEAR_ALL 4

static bool issecure(unsigned int bit) { return current_cred()->securebits & issecure_mask(bit); }

// The cred's own namespace decides by its effective set; the owner of a
// child namespace (seen from its parent) holds every capability in it.
int cap_capable(const struct cred *cred, struct user_namespace *targ_ns, int cap, unsigned int opts)
{
    struct user_namespace *ns = targ_ns;
    for (;;) {
        if (ns == cred->user_ns)
            return cap_raised(cred->cap_effective, cap) ? 0 : -EPERM;
        // Not below the cred's namespace: no capability there.
        if (ns->level <= cred->user_ns->level)
            return -EPERM;
        if (ns->parent == cred->user_ns && uid_eq(ns->owner, cred->euid))
            return 0;
        ns = ns->parent;
    }
}

int cap_settime(void) { return capable(CAP_SYS_TIME) ? 0 : -EPERM; }

int cap_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
               kernel_cap_t *permitted)
{
    rcu_read_lock();
    const struct cred *cred = __task_cred(target);
    *effective = cred->cap_effective;
    *inheritable = cred->cap_inheritable;
    *permitted = cred->cap_permitted;
    rcu_read_unlock();
    return 0;
}

static bool cap_inh_is_capped(void)
{
    // Capability 8 in one's own namespace lifts the inheritable limit.
    return cap_capable(current_cred(), current_cred()->user_ns, CAP_SETPCAP, CAP_OPT_NONE) != 0;
}

int cap_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
               const kernel_cap_t *inheritable, const kernel_cap_t *permitted)
{
    if (cap_inh_is_capped() && !cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_permitted)))
        return -EPERM;
    if (!cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_bset)))
        return -EPERM;
    if (!cap_issubset(*permitted, old->cap_permitted))
        return -EPERM;
    if (!cap_issubset(*effective, *permitted))
        return -EPERM;

    new_cred->cap_effective = *effective;
    new_cred->cap_inheritable = *inheritable;
    new_cred->cap_permitted = *permitted;
    // The ambient set can only shrink with the others.
    new_cred->cap_ambient =
        cap_intersect(new_cred->cap_ambient, cap_intersect(*permitted, *inheritable));
    if (WARN_ON(!cap_issubset(new_cred->cap_ambient, cap_intersect(new_cred->cap_permitted,
                                                                   new_cred->cap_inheritable))))
        return -EINVAL;
    return 0;
}

// Root here is uid 0 as the old creds' namespace sees it.
static void cap_emulate_setxuid(struct cred *new_cred, const struct cred *old)
{
    kuid_t root_uid = make_kuid(old->user_ns, 0);

    if ((uid_eq(old->uid, root_uid) || uid_eq(old->euid, root_uid) || uid_eq(old->suid, root_uid)) &&
        (!uid_eq(new_cred->uid, root_uid) && !uid_eq(new_cred->euid, root_uid) &&
         !uid_eq(new_cred->suid, root_uid))) {
        if (!issecure(SECURE_KEEP_CAPS)) {
            new_cred->cap_permitted = CAP_EMPTY_SET;
            new_cred->cap_effective = CAP_EMPTY_SET;
        }
        new_cred->cap_ambient = CAP_EMPTY_SET;
    }
    if (uid_eq(old->euid, root_uid) && !uid_eq(new_cred->euid, root_uid))
        new_cred->cap_effective = CAP_EMPTY_SET;
    if (!uid_eq(old->euid, root_uid) && uid_eq(new_cred->euid, root_uid))
        new_cred->cap_effective = new_cred->cap_permitted;
}

int cap_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags)
{
    kuid_t root_uid = make_kuid(old->user_ns, 0);

    switch (flags) {
    case LSM_SETID_RE:
    case LSM_SETID_ID:
    case LSM_SETID_RES:
        if (!issecure(SECURE_NO_SETUID_FIXUP))
            cap_emulate_setxuid(new_cred, old);
        break;
    case LSM_SETID_FS:
        if (!issecure(SECURE_NO_SETUID_FIXUP)) {
            if (uid_eq(old->fsuid, root_uid) && !uid_eq(new_cred->fsuid, root_uid))
                new_cred->cap_effective = cap_drop_fs_set(new_cred->cap_effective);
            if (!uid_eq(old->fsuid, root_uid) && uid_eq(new_cred->fsuid, root_uid))
                new_cred->cap_effective = cap_raise_fs_set(new_cred->cap_effective, new_cred->cap_permitted);
        }
        break;
    default:
        return -EINVAL;
    }
    return 0;
}

static int cap_prctl_drop(unsigned long cap)
{
    if (!ns_capable(current_user_ns(), CAP_SETPCAP))
        return -EPERM;
    if (!cap_valid((long)cap))
        return -EINVAL;
    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    cap_lower(new_cred->cap_bset, (int)cap);
    return commit_creds(new_cred);
}

int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
    const struct cred *old = current_cred();
    struct cred *new_cred;

    switch (option) {
    case PR_CAPBSET_READ:
        if (!cap_valid((long)arg2))
            return -EINVAL;
        return cap_raised(old->cap_bset, (int)arg2) ? 1 : 0;

    case PR_CAPBSET_DROP:
        return cap_prctl_drop(arg2);

    case PR_SET_SECUREBITS:
        // A set lock bit fixes its bit and stays set; only the eight known
        // bits exist; and the caller needs capability 8.
        if ((((old->securebits & SECURE_ALL_LOCKS) >> 1) & (old->securebits ^ arg2)) ||
            (old->securebits & SECURE_ALL_LOCKS & ~arg2) || (arg2 & ~(unsigned long)(SECURE_ALL_LOCKS | SECURE_ALL_BITS)) ||
            cap_capable(current_cred(), current_cred()->user_ns, CAP_SETPCAP, CAP_OPT_NONE) != 0)
            return -EPERM;
        new_cred = prepare_creds();
        if (!new_cred)
            return -ENOMEM;
        new_cred->securebits = (unsigned int)arg2;
        return commit_creds(new_cred);

    case PR_GET_SECUREBITS:
        return old->securebits;

    case PR_GET_KEEPCAPS:
        return issecure(SECURE_KEEP_CAPS) ? 1 : 0;

    case PR_SET_KEEPCAPS:
        if (arg2 > 1)
            return -EINVAL;
        if (issecure(SECURE_KEEP_CAPS_LOCKED))
            return -EPERM;
        new_cred = prepare_creds();
        if (!new_cred)
            return -ENOMEM;
        if (arg2)
            new_cred->securebits |= issecure_mask(SECURE_KEEP_CAPS);
        else
            new_cred->securebits &= ~issecure_mask(SECURE_KEEP_CAPS);
        return commit_creds(new_cred);

    case PR_CAP_AMBIENT:
        if (arg2 == PR_CAP_AMBIENT_CLEAR_ALL) {
            if (arg3 | arg4 | arg5)
                return -EINVAL;
            new_cred = prepare_creds();
            if (!new_cred)
                return -ENOMEM;
            new_cred->cap_ambient = CAP_EMPTY_SET;
            return commit_creds(new_cred);
        }
        if (!cap_valid((long)arg3) || arg4 || arg5)
            return -EINVAL;
        if (arg2 == PR_CAP_AMBIENT_IS_SET)
            return cap_raised(old->cap_ambient, (int)arg3) ? 1 : 0;
        if (arg2 != PR_CAP_AMBIENT_RAISE && arg2 != PR_CAP_AMBIENT_LOWER)
            return -EINVAL;
        if (arg2 == PR_CAP_AMBIENT_RAISE &&
            (!cap_raised(old->cap_permitted, (int)arg3) || !cap_raised(old->cap_inheritable, (int)arg3) ||
             issecure(SECURE_NO_CAP_AMBIENT_RAISE)))
            return -EPERM;
        new_cred = prepare_creds();
        if (!new_cred)
            return -ENOMEM;
        if (arg2 == PR_CAP_AMBIENT_RAISE)
            cap_raise(new_cred->cap_ambient, (int)arg3);
        else
            cap_lower(new_cred->cap_ambient, (int)arg3);
        return commit_creds(new_cred);

    default:
        return -ENOSYS; // not a capability option
    }
}

int cap_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
    int ret = 0;
    rcu_read_lock();
    const struct cred *cred = current_cred();
    const struct cred *child_cred = __task_cred(child);
    kernel_cap_t caller_caps = (mode & PTRACE_MODE_FSCREDS) ? cred->cap_effective : cred->cap_permitted;
    if (cred->user_ns == child_cred->user_ns && cap_issubset(child_cred->cap_permitted, caller_caps))
        goto out;
    if (ns_capable(child_cred->user_ns, CAP_SYS_PTRACE))
        goto out;
    ret = -EPERM;
out:
    rcu_read_unlock();
    return ret;
}

int cap_ptrace_traceme(struct task_struct *parent)
{
    int ret = 0;
    rcu_read_lock();
    const struct cred *cred = __task_cred(parent);
    const struct cred *child_cred = current_cred();
    if (cred->user_ns == child_cred->user_ns && cap_issubset(child_cred->cap_permitted, cred->cap_permitted))
        goto out;
    if (has_ns_capability(parent, child_cred->user_ns, CAP_SYS_PTRACE))
        goto out;
    ret = -EPERM;
out:
    rcu_read_unlock();
    return ret;
}

int cap_safe_nice(struct task_struct *p)
{
    rcu_read_lock();
    bool is_subset = cap_issubset(__task_cred(p)->cap_permitted, current_cred()->cap_permitted);
    struct user_namespace *ns = __task_cred(p)->user_ns;
    rcu_read_unlock();
    if (!is_subset && !ns_capable(ns, CAP_SYS_NICE))
        return -EPERM;
    return 0;
}

int cap_task_setnice(struct task_struct *p, int nice) { return cap_safe_nice(p); }
int cap_task_setioprio(struct task_struct *p, int ioprio) { return cap_safe_nice(p); }
int cap_task_setscheduler(struct task_struct *p) { return cap_safe_nice(p); }

int cap_vm_enough_memory(struct mm_struct *mm, long pages)
{
    return cap_capable(current_cred(), &init_user_ns, CAP_SYS_ADMIN, CAP_OPT_NOAUDIT) == 0 ? 1 : 0;
}

int cap_mmap_addr(unsigned long addr)
{
    if (addr < dac_mmap_min_addr) {
        if (cap_capable(current_cred(), &init_user_ns, CAP_SYS_RAWIO, CAP_OPT_NONE) != 0)
            return -EPERM;
        current->flags |= PF_SUPERPRIV;
    }
    return 0;
}
