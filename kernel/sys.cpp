// Process-level system calls: identifiers, the UTS names, resource limits
// and the current CPU.
#include <norix/syscalls.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/sched/task.h>
#include <norix/cred.h>
#include <norix/user_namespace.h>
#include <norix/utsname.h>
#include <norix/capability.h>
#include <norix/uaccess.h>
#include <norix/rwsem.h>
#include <norix/pid.h>
#include <norix/smp.h>
#include <norix/string.h>
#include <norix/rcupdate.h>
#include <norix/errno.h>

// Guards the UTS names.
DECLARE_RWSEM(uts_sem);

// The open-file ceiling (fs.nr_open).
unsigned int sysctl_nr_open = 1024 * 1024;

#define RLIMIT_CPU 0
#define RLIMIT_NOFILE 7

struct rlimit64 {
    u64 rlim_cur;
    u64 rlim_max;
};
#define RLIM64_INFINITY (~0ULL)

long sys_getpid(void) { return task_tgid_vnr(current); }
long sys_gettid(void) { return task_pid_vnr(current); }

long sys_getppid(void)
{
    rcu_read_lock();
    long pid = task_tgid_vnr(rcu_dereference(current->real_parent));
    rcu_read_unlock();
    return pid;
}

long sys_getuid(void) { return from_kuid_munged(current_user_ns(), current_uid()); }
long sys_geteuid(void) { return from_kuid_munged(current_user_ns(), current_euid()); }
long sys_getgid(void) { return from_kgid_munged(current_user_ns(), current_gid()); }
long sys_getegid(void) { return from_kgid_munged(current_user_ns(), current_egid()); }

// The 16-bit forms report ids above 65535 as the overflow id.
static long high2lowuid(long uid) { return (uid & ~0xffffL) ? (long)(u16)overflowuid : uid; }
static long high2lowgid(long gid) { return (gid & ~0xffffL) ? (long)(u16)overflowgid : gid; }
long sys_getuid16(void) { return high2lowuid(sys_getuid()); }
long sys_geteuid16(void) { return high2lowuid(sys_geteuid()); }
long sys_getgid16(void) { return high2lowgid(sys_getgid()); }
long sys_getegid16(void) { return high2lowgid(sys_getegid()); }

static struct new_utsname *utsname(void) { return &init_uts_ns.name; }

long sys_newuname(struct new_utsname *name)
{
    struct new_utsname tmp;
    down_read(&uts_sem);
    memcpy(&tmp, utsname(), sizeof(tmp));
    up_read(&uts_sem);
    if (copy_to_user(name, &tmp, sizeof(tmp)))
        return -EFAULT;
    return 0;
}

// The UTS namespace of this kernel is the initial one, owned by the
// initial user namespace.
static long set_uts_field(char *field, const char *name, int len)
{
    char tmp[__NEW_UTS_LEN];
    if (!ns_capable(&init_user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    if ((unsigned int)len > __NEW_UTS_LEN)
        return -EINVAL;
    if (copy_from_user(tmp, name, len))
        return -EFAULT;
    down_write(&uts_sem);
    memcpy(field, tmp, len);
    memset(field + len, 0, __NEW_UTS_LEN + 1 - len);
    up_write(&uts_sem);
    return 0;
}

long sys_sethostname(char *name, int len)
{
    long ret = set_uts_field(utsname()->nodename, name, len);
    if (!ret)
        uts_proc_notify(UTS_PROC_HOSTNAME);
    return ret;
}

long sys_setdomainname(char *name, int len)
{
    long ret = set_uts_field(utsname()->domainname, name, len);
    if (!ret)
        uts_proc_notify(UTS_PROC_DOMAINNAME);
    return ret;
}

long sys_gethostname(char *name, int len)
{
    char tmp[__NEW_UTS_LEN + 1];
    if (len < 0)
        return -EINVAL;
    down_read(&uts_sem);
    size_t i = strlen(utsname()->nodename) + 1;
    if (i > (size_t)len)
        i = len;
    memcpy(tmp, utsname()->nodename, i);
    up_read(&uts_sem);
    if (copy_to_user(name, tmp, i))
        return -EFAULT;
    return 0;
}

// Limits live in the group's signal record, changed under the group
// leader's task lock.
int do_prlimit(struct task_struct *tsk, unsigned int resource, struct rlimit *new_rlim, struct rlimit *old_rlim)
{
    struct rlimit *rlim;
    int retval = 0;

    if (resource >= RLIM_NLIMITS)
        return -EINVAL;
    if (new_rlim) {
        if (new_rlim->rlim_cur > new_rlim->rlim_max)
            return -EINVAL;
        if (resource == RLIMIT_NOFILE && new_rlim->rlim_max > sysctl_nr_open)
            return -EPERM;
    }

    rlim = tsk->signal->rlim + resource;
    task_lock(tsk->group_leader);
    if (new_rlim) {
        if (new_rlim->rlim_max > rlim->rlim_max && !capable(CAP_SYS_RESOURCE))
            retval = -EPERM;
    }
    if (!retval) {
        if (old_rlim)
            *old_rlim = *rlim;
        if (new_rlim)
            *rlim = *new_rlim;
    }
    task_unlock(tsk->group_leader);
    // A CPU-time limit would re-arm the process CPU timer here; there are
    // no process CPU timers in this kernel yet.
    return retval;
}

long sys_getrlimit(unsigned int resource, struct rlimit *rlim)
{
    struct rlimit value;
    int ret = do_prlimit(current, resource, nullptr, &value);
    if (!ret && copy_to_user(rlim, &value, sizeof(value)))
        return -EFAULT;
    return ret;
}

long sys_setrlimit(unsigned int resource, struct rlimit *rlim)
{
    struct rlimit new_rlim;
    if (copy_from_user(&new_rlim, rlim, sizeof(new_rlim)))
        return -EFAULT;
    return do_prlimit(current, resource, &new_rlim, nullptr);
}

static void rlim64_to_rlim(const struct rlimit64 *rlim64, struct rlimit *rlim)
{
    rlim->rlim_cur = (rlim64->rlim_cur >> 32) ? RLIM_INFINITY : (unsigned long)rlim64->rlim_cur;
    rlim->rlim_max = (rlim64->rlim_max >> 32) ? RLIM_INFINITY : (unsigned long)rlim64->rlim_max;
}

static void rlim_to_rlim64(const struct rlimit *rlim, struct rlimit64 *rlim64)
{
    rlim64->rlim_cur = rlim->rlim_cur == RLIM_INFINITY ? RLIM64_INFINITY : rlim->rlim_cur;
    rlim64->rlim_max = rlim->rlim_max == RLIM_INFINITY ? RLIM64_INFINITY : rlim->rlim_max;
}

// Another process's limits: only with the same identities all round, or
// with CAP_SYS_RESOURCE over its user namespace.
static bool check_prlimit_permission(struct task_struct *task)
{
    const struct cred *cred = current_cred(), *tcred;
    bool id_match;
    if (current == task)
        return true;
    tcred = __task_cred(task);
    id_match = uid_eq(cred->uid, tcred->euid) && uid_eq(cred->uid, tcred->suid) && uid_eq(cred->uid, tcred->uid) &&
               gid_eq(cred->gid, tcred->egid) && gid_eq(cred->gid, tcred->sgid) && gid_eq(cred->gid, tcred->gid);
    if (id_match)
        return true;
    return ns_capable(tcred->user_ns, CAP_SYS_RESOURCE);
}

long sys_prlimit64(pid_t pid, unsigned int resource, const struct rlimit64 *new_rlim, struct rlimit64 *old_rlim)
{
    struct rlimit64 old64, new64;
    struct rlimit old, new_limit;
    struct task_struct *tsk;
    int ret;

    if (new_rlim) {
        if (copy_from_user(&new64, new_rlim, sizeof(new64)))
            return -EFAULT;
        rlim64_to_rlim(&new64, &new_limit);
    }

    rcu_read_lock();
    tsk = pid ? find_task_by_vpid(pid) : current;
    if (!tsk) {
        rcu_read_unlock();
        return -ESRCH;
    }
    if (!check_prlimit_permission(tsk)) {
        rcu_read_unlock();
        return -EPERM;
    }
    get_task_struct(tsk);
    rcu_read_unlock();

    ret = do_prlimit(tsk, resource, new_rlim ? &new_limit : nullptr, old_rlim ? &old : nullptr);
    if (!ret && old_rlim) {
        rlim_to_rlim64(&old, &old64);
        if (copy_to_user(old_rlim, &old64, sizeof(old64)))
            ret = -EFAULT;
    }
    put_task_struct(tsk);
    return ret;
}

long sys_getcpu(unsigned *cpup, unsigned *nodep, void *unused)
{
    unsigned int cpu = raw_smp_processor_id();
    if (cpup && put_user(cpu, cpup))
        return -EFAULT;
    if (nodep && put_user(0u, nodep))
        return -EFAULT;
    return 0;
}

// Runs what an interrupted sleep left in the task's restart block.
long sys_restart_syscall(void)
{
    struct restart_block *restart = &current->restart_block;
    return restart->fn(restart);
}
