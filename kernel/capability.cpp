// Capability tests for the whole kernel, and the capget and capset calls.
#include <norix/capability.h>
#include <norix/cred.h>
#include <norix/user_namespace.h>
#include <norix/sched.h>
#include <norix/pid.h>
#include <norix/uaccess.h>
#include <norix/printk.h>
#include <norix/rcupdate.h>
#include <norix/errno.h>
#include <norix/bug.h>

int file_caps_enabled = 1;

static int __init file_caps_disable(char *str)
{
    file_caps_enabled = 0;
    return 1;
}
__setup("no_file_caps", file_caps_disable);

static bool ns_capable_common(struct user_namespace *ns, int cap, unsigned int opts)
{
    if (unlikely(!cap_valid(cap))) {
        pr_crit("capability: capable() called with invalid cap=%u\n", cap);
        BUG();
    }
    if (cap_capable(current_cred(), ns, cap, opts) == 0) {
        current->flags |= PF_SUPERPRIV;
        return true;
    }
    return false;
}

bool ns_capable(struct user_namespace *ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_NONE); }
bool ns_capable_noaudit(struct user_namespace *ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_NOAUDIT); }
bool ns_capable_setid(struct user_namespace *ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_INSETID); }
bool capable(int cap) { return ns_capable(&init_user_ns, cap); }

bool cred_ns_capable(const struct cred *cred, struct user_namespace *ns, int cap)
{
    if (WARN_ON_ONCE(!cap_valid(cap)))
        return false;
    return cap_capable(cred, ns, cap, CAP_OPT_NONE) == 0;
}

bool has_ns_capability(struct task_struct *t, struct user_namespace *ns, int cap)
{
    rcu_read_lock();
    int ret = cap_capable(__task_cred(t), ns, cap, CAP_OPT_NONE);
    rcu_read_unlock();
    return ret == 0;
}

bool has_ns_capability_noaudit(struct task_struct *t, struct user_namespace *ns, int cap)
{
    rcu_read_lock();
    int ret = cap_capable(__task_cred(t), ns, cap, CAP_OPT_NOAUDIT);
    rcu_read_unlock();
    return ret == 0;
}

bool has_capability(struct task_struct *t, int cap) { return has_ns_capability(t, &init_user_ns, cap); }
bool has_capability_noaudit(struct task_struct *t, int cap)
{
    return has_ns_capability_noaudit(t, &init_user_ns, cap);
}

// The header's version gives the number of 32-bit words per set; an
// unknown one is answered with the preferred version.
static int cap_validate_magic(struct __user_cap_header_struct *header, unsigned *tocopy)
{
    static bool warned_v1, warned_v2;
    u32 version;
    if (get_user(version, &header->version))
        return -EFAULT;
    switch (version) {
    case CAPABILITY_VERSION_1:
        if (!warned_v1) {
            warned_v1 = true;
            pr_info("capability: warning: `%s' uses 32-bit capabilities (legacy support in use)\n", current->comm);
        }
        *tocopy = CAPABILITY_U32S_1;
        break;
    case CAPABILITY_VERSION_2:
        if (!warned_v2) {
            warned_v2 = true;
            pr_info("capability: warning: `%s' uses deprecated v2 capabilities in a way that may be insecure\n",
                    current->comm);
        }
        *tocopy = CAPABILITY_U32S_2;
        break;
    case CAPABILITY_VERSION_3:
        *tocopy = CAPABILITY_U32S_3;
        break;
    default:
        if (put_user((u32)CAPABILITY_VERSION_3, &header->version))
            return -EFAULT;
        return -EINVAL;
    }
    return 0;
}

static int cap_get_target_pid(pid_t pid, kernel_cap_t *pEp, kernel_cap_t *pIp, kernel_cap_t *pPp)
{
    if (pid && pid != task_pid_vnr(current)) {
        rcu_read_lock();
        struct task_struct *target = find_task_by_vpid(pid);
        int ret = target ? cap_capget(target, pEp, pIp, pPp) : -ESRCH;
        rcu_read_unlock();
        return ret;
    }
    return cap_capget(current, pEp, pIp, pPp);
}

long sys_capget(struct __user_cap_header_struct *header, struct __user_cap_data_struct *dataptr)
{
    unsigned tocopy;
    int ret = cap_validate_magic(header, &tocopy);
    // A null data pointer only asks for the version.
    if (!dataptr || ret != 0)
        return (!dataptr && ret == -EINVAL) ? 0 : ret;

    pid_t pid;
    if (get_user(pid, &header->pid))
        return -EFAULT;
    if (pid < 0)
        return -EINVAL;

    kernel_cap_t pE, pI, pP;
    ret = cap_get_target_pid(pid, &pE, &pI, &pP);
    if (ret)
        return ret;

    struct __user_cap_data_struct kdata[2] = {
        { (u32)pE.val, (u32)pP.val, (u32)pI.val },
        { (u32)(pE.val >> 32), (u32)(pP.val >> 32), (u32)(pI.val >> 32) },
    };
    if (copy_to_user(dataptr, kdata, tocopy * sizeof(kdata[0])))
        return -EFAULT;
    return 0;
}

static kernel_cap_t mk_kernel_cap(u32 low, u32 high) { return { (u64)low | ((u64)(high & 0x1ff) << 32) }; }

long sys_capset(struct __user_cap_header_struct *header, const struct __user_cap_data_struct *data)
{
    unsigned tocopy;
    int ret = cap_validate_magic(header, &tocopy);
    if (ret != 0)
        return ret;

    pid_t pid;
    if (get_user(pid, &header->pid))
        return -EFAULT;
    // Only the caller's own sets may be changed.
    if (pid != 0 && pid != task_pid_vnr(current))
        return -EPERM;

    struct __user_cap_data_struct kdata[2] = {};
    if (copy_from_user(kdata, data, tocopy * sizeof(kdata[0])))
        return -EFAULT;

    kernel_cap_t effective = mk_kernel_cap(kdata[0].effective, kdata[1].effective);
    kernel_cap_t permitted = mk_kernel_cap(kdata[0].permitted, kdata[1].permitted);
    kernel_cap_t inheritable = mk_kernel_cap(kdata[0].inheritable, kdata[1].inheritable);

    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    ret = cap_capset(new_cred, current_cred(), &effective, &inheritable, &permitted);
    if (ret < 0) {
        abort_creds(new_cred);
        return ret;
    }
    return commit_creds(new_cred);
}
