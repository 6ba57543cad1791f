// Identity system calls: setting the user and group ids (each change made
// on a copy of the caller's credentials and installed whole), reading
// them, the supplementary groups, and the old 16-bit forms.
#include <norix/cred.h>
#include <norix/capability.h>
#include <norix/user_namespace.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/slab.h>
#include <norix/sort.h>
#include <norix/uaccess.h>
#include <norix/syscalls.h>
#include <norix/errno.h>

struct user_struct *alloc_uid(kuid_t uid);

// A process count over the limit is only marked: the next exec fails.
static void flag_nproc_exceeded(struct cred *new_cred)
{
    if (new_cred->ucounts == current_cred()->ucounts)
        return;
    if (is_rlimit_overlimit(new_cred->ucounts, UCOUNT_RLIMIT_NPROC, rlimit(RLIMIT_NPROC)) &&
        new_cred->user != &root_user)
        current->flags |= PF_NPROC_EXCEEDED;
    else
        current->flags &= ~PF_NPROC_EXCEEDED;
}

static int set_user(struct cred *new_cred)
{
    struct user_struct *new_user = alloc_uid(new_cred->uid);
    if (!new_user)
        return -EAGAIN;
    free_uid(new_cred->user);
    new_cred->user = new_user;
    return 0;
}

// The last steps of every user-id change.
static long commit_uid_change(struct cred *new_cred, const struct cred *old, int flags)
{
    long retval = cap_task_fix_setuid(new_cred, old, flags);
    if (retval < 0)
        goto error;
    retval = set_cred_ucounts(new_cred);
    if (retval < 0)
        goto error;
    flag_nproc_exceeded(new_cred);
    return commit_creds(new_cred);
error:
    abort_creds(new_cred);
    return retval;
}

long sys_setuid(uid_t uid)
{
    struct user_namespace *ns = current_user_ns();
    const struct cred *old = current_cred();
    kuid_t kuid = make_kuid(ns, uid);
    long retval;

    if (!uid_valid(kuid))
        return -EINVAL;
    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;

    retval = -EPERM;
    if (ns_capable_setid(old->user_ns, CAP_SETUID)) {
        new_cred->suid = new_cred->uid = kuid;
        if (!uid_eq(kuid, old->uid)) {
            retval = set_user(new_cred);
            if (retval < 0)
                goto error;
        }
    } else if (!uid_eq(kuid, old->uid) && !uid_eq(kuid, new_cred->suid)) {
        goto error;
    }
    new_cred->fsuid = new_cred->euid = kuid;
    return commit_uid_change(new_cred, old, LSM_SETID_ID);
error:
    abort_creds(new_cred);
    return retval;
}

long sys_setreuid(uid_t ruid, uid_t euid)
{
    struct user_namespace *ns = current_user_ns();
    const struct cred *old = current_cred();
    kuid_t kruid = make_kuid(ns, ruid), keuid = make_kuid(ns, euid);
    long retval;

    if ((ruid != (uid_t)-1) && !uid_valid(kruid))
        return -EINVAL;
    if ((euid != (uid_t)-1) && !uid_valid(keuid))
        return -EINVAL;
    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;

    retval = -EPERM;
    if (ruid != (uid_t)-1) {
        new_cred->uid = kruid;
        if (!uid_eq(old->uid, kruid) && !uid_eq(old->euid, kruid) && !ns_capable_setid(old->user_ns, CAP_SETUID))
            goto error;
    }
    if (euid != (uid_t)-1) {
        new_cred->euid = keuid;
        if (!uid_eq(old->uid, keuid) && !uid_eq(old->euid, keuid) && !uid_eq(old->suid, keuid) &&
            !ns_capable_setid(old->user_ns, CAP_SETUID))
            goto error;
    }
    if (!uid_eq(new_cred->uid, old->uid)) {
        retval = set_user(new_cred);
        if (retval < 0)
            goto error;
    }
    if (ruid != (uid_t)-1 || (euid != (uid_t)-1 && !uid_eq(keuid, old->uid)))
        new_cred->suid = new_cred->euid;
    new_cred->fsuid = new_cred->euid;
    return commit_uid_change(new_cred, old, LSM_SETID_RE);
error:
    abort_creds(new_cred);
    return retval;
}

static bool uid_one_of(kuid_t id, const struct cred *old)
{
    return uid_eq(id, old->uid) || uid_eq(id, old->euid) || uid_eq(id, old->suid);
}

long sys_setresuid(uid_t ruid, uid_t euid, uid_t suid)
{
    struct user_namespace *ns = current_user_ns();
    const struct cred *old = current_cred();
    kuid_t kruid = make_kuid(ns, ruid), keuid = make_kuid(ns, euid), ksuid = make_kuid(ns, suid);
    bool ruid_new = ruid != (uid_t)-1, euid_new = euid != (uid_t)-1, suid_new = suid != (uid_t)-1;
    long retval;

    if ((ruid_new && !uid_valid(kruid)) || (euid_new && !uid_valid(keuid)) || (suid_new && !uid_valid(ksuid)))
        return -EINVAL;

    // Nothing to change: nothing is allocated.
    ruid_new = ruid_new && !uid_eq(kruid, old->uid);
    euid_new = euid_new && !(uid_eq(keuid, old->euid) && uid_eq(keuid, old->fsuid));
    suid_new = suid_new && !uid_eq(ksuid, old->suid);
    if (!ruid_new && !euid_new && !suid_new)
        return 0;

    if ((ruid_new && !uid_one_of(kruid, old)) || (euid_new && !uid_one_of(keuid, old)) ||
        (suid_new && !uid_one_of(ksuid, old))) {
        if (!ns_capable_setid(old->user_ns, CAP_SETUID))
            return -EPERM;
    }

    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    if (ruid != (uid_t)-1) {
        new_cred->uid = kruid;
        if (!uid_eq(kruid, old->uid)) {
            retval = set_user(new_cred);
            if (retval < 0) {
                abort_creds(new_cred);
                return retval;
            }
        }
    }
    if (euid != (uid_t)-1)
        new_cred->euid = keuid;
    if (suid != (uid_t)-1)
        new_cred->suid = ksuid;
    new_cred->fsuid = new_cred->euid;
    return commit_uid_change(new_cred, old, LSM_SETID_RES);
}

long sys_setgid(gid_t gid)
{
    struct user_namespace *ns = current_user_ns();
    const struct cred *old = current_cred();
    kgid_t kgid = make_kgid(ns, gid);

    if (!gid_valid(kgid))
        return -EINVAL;
    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    if (ns_capable_setid(old->user_ns, CAP_SETGID)) {
        new_cred->gid = new_cred->egid = new_cred->sgid = new_cred->fsgid = kgid;
    } else if (gid_eq(kgid, old->gid) || gid_eq(kgid, old->sgid)) {
        new_cred->egid = new_cred->fsgid = kgid;
    } else {
        abort_creds(new_cred);
        return -EPERM;
    }
    return commit_creds(new_cred);
}

long sys_setregid(gid_t rgid, gid_t egid)
{
    struct user_namespace *ns = current_user_ns();
    const struct cred *old = current_cred();
    kgid_t krgid = make_kgid(ns, rgid), kegid = make_kgid(ns, egid);

    if ((rgid != (gid_t)-1) && !gid_valid(krgid))
        return -EINVAL;
    if ((egid != (gid_t)-1) && !gid_valid(kegid))
        return -EINVAL;
    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    if (rgid != (gid_t)-1) {
        if (!gid_eq(old->gid, krgid) && !gid_eq(old->egid, krgid) && !ns_capable_setid(old->user_ns, CAP_SETGID))
            goto error;
        new_cred->gid = krgid;
    }
    if (egid != (gid_t)-1) {
        if (!gid_eq(old->gid, kegid) && !gid_eq(old->egid, kegid) && !gid_eq(old->sgid, kegid) &&
            !ns_capable_setid(old->user_ns, CAP_SETGID))
            goto error;
        new_cred->egid = kegid;
    }
    if (rgid != (gid_t)-1 || (egid != (gid_t)-1 && !gid_eq(kegid, old->gid)))
        new_cred->sgid = new_cred->egid;
    new_cred->fsgid = new_cred->egid;
    return commit_creds(new_cred);
error:
    abort_creds(new_cred);
    return -EPERM;
}

static bool gid_one_of(kgid_t id, const struct cred *old)
{
    return gid_eq(id, old->gid) || gid_eq(id, old->egid) || gid_eq(id, old->sgid);
}

long sys_setresgid(gid_t rgid, gid_t egid, gid_t sgid)
{
    struct user_namespace *ns = current_user_ns();
    const struct cred *old = current_cred();
    kgid_t krgid = make_kgid(ns, rgid), kegid = make_kgid(ns, egid), ksgid = make_kgid(ns, sgid);
    bool rgid_new = rgid != (gid_t)-1, egid_new = egid != (gid_t)-1, sgid_new = sgid != (gid_t)-1;

    if ((rgid_new && !gid_valid(krgid)) || (egid_new && !gid_valid(kegid)) || (sgid_new && !gid_valid(ksgid)))
        return -EINVAL;
    rgid_new = rgid_new && !gid_eq(krgid, old->gid);
    egid_new = egid_new && !(gid_eq(kegid, old->egid) && gid_eq(kegid, old->fsgid));
    sgid_new = sgid_new && !gid_eq(ksgid, old->sgid);
    if (!rgid_new && !egid_new && !sgid_new)
        return 0;
    if ((rgid_new && !gid_one_of(krgid, old)) || (egid_new && !gid_one_of(kegid, old)) ||
        (sgid_new && !gid_one_of(ksgid, old))) {
        if (!ns_capable_setid(old->user_ns, CAP_SETGID))
            return -EPERM;
    }
    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    if (rgid != (gid_t)-1)
        new_cred->gid = krgid;
    if (egid != (gid_t)-1)
        new_cred->egid = kegid;
    if (sgid != (gid_t)-1)
        new_cred->sgid = ksgid;
    new_cred->fsgid = new_cred->egid;
    return commit_creds(new_cred);
}

// setfsuid and setfsgid always answer the old id; the caller compares.
long sys_setfsuid(uid_t uid)
{
    const struct cred *old = current_cred();
    uid_t old_fsuid = from_kuid_munged(old->user_ns, old->fsuid);
    kuid_t kuid = make_kuid(old->user_ns, uid);

    if (!uid_valid(kuid))
        return old_fsuid;
    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return old_fsuid;
    if ((uid_one_of(kuid, old) || uid_eq(kuid, old->fsuid) || ns_capable_setid(old->user_ns, CAP_SETUID)) &&
        !uid_eq(kuid, old->fsuid)) {
        new_cred->fsuid = kuid;
        if (cap_task_fix_setuid(new_cred, old, LSM_SETID_FS) == 0) {
            commit_creds(new_cred);
            return old_fsuid;
        }
    }
    abort_creds(new_cred);
    return old_fsuid;
}

long sys_setfsgid(gid_t gid)
{
    const struct cred *old = current_cred();
    gid_t old_fsgid = from_kgid_munged(old->user_ns, old->fsgid);
    kgid_t kgid = make_kgid(old->user_ns, gid);

    if (!gid_valid(kgid))
        return old_fsgid;
    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return old_fsgid;
    if ((gid_one_of(kgid, old) || gid_eq(kgid, old->fsgid) || ns_capable_setid(old->user_ns, CAP_SETGID)) &&
        !gid_eq(kgid, old->fsgid)) {
        new_cred->fsgid = kgid;
        commit_creds(new_cred);
        return old_fsgid;
    }
    abort_creds(new_cred);
    return old_fsgid;
}

long sys_getresuid(uid_t *ruidp, uid_t *euidp, uid_t *suidp)
{
    const struct cred *cred = current_cred();
    struct user_namespace *ns = current_user_ns();
    long retval = put_user(from_kuid_munged(ns, cred->uid), ruidp);
    if (!retval)
        retval = put_user(from_kuid_munged(ns, cred->euid), euidp);
    if (!retval)
        retval = put_user(from_kuid_munged(ns, cred->suid), suidp);
    return retval;
}

long sys_getresgid(gid_t *rgidp, gid_t *egidp, gid_t *sgidp)
{
    const struct cred *cred = current_cred();
    struct user_namespace *ns = current_user_ns();
    long retval = put_user(from_kgid_munged(ns, cred->gid), rgidp);
    if (!retval)
        retval = put_user(from_kgid_munged(ns, cred->egid), egidp);
    if (!retval)
        retval = put_user(from_kgid_munged(ns, cred->sgid), sgidp);
    return retval;
}

// ---- The 16-bit forms ----

static uid_t low2highuid(u16 uid) { return uid == (u16)-1 ? (uid_t)-1 : uid; }
static gid_t low2highgid(u16 gid) { return gid == (u16)-1 ? (gid_t)-1 : gid; }
static u16 high2lowuid(uid_t uid) { return (uid & ~0xffffu) ? (u16)overflowuid : (u16)uid; }
static u16 high2lowgid(gid_t gid) { return (gid & ~0xffffu) ? (u16)overflowgid : (u16)gid; }

long sys_setuid16(u16 uid) { return sys_setuid(low2highuid(uid)); }
long sys_setgid16(u16 gid) { return sys_setgid(low2highgid(gid)); }
long sys_setreuid16(u16 ruid, u16 euid) { return sys_setreuid(low2highuid(ruid), low2highuid(euid)); }
long sys_setregid16(u16 rgid, u16 egid) { return sys_setregid(low2highgid(rgid), low2highgid(egid)); }
long sys_setresuid16(u16 ruid, u16 euid, u16 suid)
{
    return sys_setresuid(low2highuid(ruid), low2highuid(euid), low2highuid(suid));
}
long sys_setresgid16(u16 rgid, u16 egid, u16 sgid)
{
    return sys_setresgid(low2highgid(rgid), low2highgid(egid), low2highgid(sgid));
}
long sys_setfsuid16(u16 uid) { return sys_setfsuid(low2highuid(uid)); }
long sys_setfsgid16(u16 gid) { return sys_setfsgid(low2highgid(gid)); }

long sys_getresuid16(u16 *ruidp, u16 *euidp, u16 *suidp)
{
    const struct cred *cred = current_cred();
    struct user_namespace *ns = current_user_ns();
    long retval = put_user(high2lowuid(from_kuid_munged(ns, cred->uid)), ruidp);
    if (!retval)
        retval = put_user(high2lowuid(from_kuid_munged(ns, cred->euid)), euidp);
    if (!retval)
        retval = put_user(high2lowuid(from_kuid_munged(ns, cred->suid)), suidp);
    return retval;
}

long sys_getresgid16(u16 *rgidp, u16 *egidp, u16 *sgidp)
{
    const struct cred *cred = current_cred();
    struct user_namespace *ns = current_user_ns();
    long retval = put_user(high2lowgid(from_kgid_munged(ns, cred->gid)), rgidp);
    if (!retval)
        retval = put_user(high2lowgid(from_kgid_munged(ns, cred->egid)), egidp);
    if (!retval)
        retval = put_user(high2lowgid(from_kgid_munged(ns, cred->sgid)), sgidp);
    return retval;
}
