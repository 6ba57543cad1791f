// Control messages: gathering a sender's credentials and passed files,
// delivering files as new descriptors, writing control messages to a
// reader, and the per-message transmit settings.
#include <net/scm.h>
#include <net/sock.h>
#include <norix/file.h>
#include <norix/fdtable.h>
#include <norix/fcntl.h>
#include <norix/cred.h>
#include <norix/pid.h>
#include <norix/pid_namespace.h>
#include <norix/capability.h>
#include <norix/user_namespace.h>
#include <norix/uaccess.h>
#include <norix/slab.h>
#include <norix/sched.h>
#include <norix/net_namespace.h>
#include <norix/bug.h>

// Types of the socket-level transmit control messages.
#define SO_MARK_CMSG 36
#define SO_TIMESTAMPING_OLD_CMSG 37
#define SO_TIMESTAMPING_NEW_CMSG 65
#define SCM_TXTIME_CMSG 61
#define SOF_TIMESTAMPING_TX_RECORD_MASK 0x303

// A sender may claim only credentials it could take on itself.
static int scm_check_creds(struct ucred *creds)
{
    const struct cred *cred = current_cred();
    kuid_t uid = make_kuid(cred->user_ns, creds->uid);
    kgid_t gid = make_kgid(cred->user_ns, creds->gid);

    if (!uid_valid(uid) || !gid_valid(gid))
        return -EINVAL;
    if ((creds->pid == (u32)task_tgid_vnr(current) ||
         ns_capable(task_active_pid_ns(current)->user_ns, CAP_SYS_ADMIN)) &&
        ((uid_eq(uid, cred->uid) || uid_eq(uid, cred->euid) || uid_eq(uid, cred->suid)) ||
         ns_capable(cred->user_ns, CAP_SETUID)) &&
        ((gid_eq(gid, cred->gid) || gid_eq(gid, cred->egid) || gid_eq(gid, cred->sgid)) ||
         ns_capable(cred->user_ns, CAP_SETGID)))
        return 0;
    return -EPERM;
}

extern const struct file_operations io_uring_fops __attribute__((weak));

static int scm_fp_copy(struct cmsghdr *cmsg, struct scm_fp_list **fplp)
{
    int *fdp = (int *)CMSG_DATA(cmsg);
    struct scm_fp_list *fpl = *fplp;
    int num = (cmsg->cmsg_len - sizeof(struct cmsghdr)) / sizeof(int);

    if (num <= 0)
        return 0;
    if (num > SCM_MAX_FD)
        return -EINVAL;
    if (!fpl) {
        fpl = static_cast<struct scm_fp_list *>(kmalloc(sizeof(struct scm_fp_list), GFP_KERNEL_ACCOUNT));
        if (!fpl)
            return -ENOMEM;
        *fplp = fpl;
        fpl->count = 0;
        fpl->max = SCM_MAX_FD;
        fpl->user = nullptr;
    }
    if (fpl->count + num > fpl->max)
        return -EINVAL;

    // Files taken before a failure are released with the cookie.
    for (int i = 0; i < num; i++) {
        int fd = fdp[i];
        if (fd < 0)
            return -EBADF;
        struct file *file = fget_raw(fd);
        if (!file)
            return -EBADF;
        if (&io_uring_fops && file->f_op == &io_uring_fops) {
            fput(file);
            return -EINVAL;
        }
        fpl->fp[fpl->count++] = file;
    }
    if (!fpl->user)
        fpl->user = get_uid(current_cred()->user);
    return num;
}

void __scm_destroy(struct scm_cookie *scm)
{
    struct scm_fp_list *fpl = scm->fp;
    if (fpl) {
        scm->fp = nullptr;
        for (int i = fpl->count - 1; i >= 0; i--)
            fput(fpl->fp[i]);
        free_uid(fpl->user);
        kfree(fpl);
    }
}

int __scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *p)
{
    const struct proto_ops *ops = READ_ONCE(sock->ops);
    struct cmsghdr *cmsg;
    int err;

    for_each_cmsghdr(cmsg, msg)
    {
        err = -EINVAL;
        if (!CMSG_OK(msg, cmsg))
            goto error;
        if (cmsg->cmsg_level != SOL_SOCKET)
            continue;
        switch (cmsg->cmsg_type) {
        case SCM_RIGHTS:
            if (!ops || ops->family != PF_UNIX)
                goto error;
            err = scm_fp_copy(cmsg, &p->fp);
            if (err < 0)
                goto error;
            break;
        case SCM_CREDENTIALS: {
            struct ucred creds;
            if (cmsg->cmsg_len != CMSG_LEN(sizeof(struct ucred)))
                goto error;
            memcpy(&creds, CMSG_DATA(cmsg), sizeof(struct ucred));
            err = scm_check_creds(&creds);
            if (err)
                goto error;
            p->creds.pid = creds.pid;
            if (!p->pid || pid_vnr(p->pid) != (pid_t)creds.pid) {
                rcu_read_lock();
                struct pid *pid = find_get_pid(creds.pid);
                rcu_read_unlock();
                err = -ESRCH;
                if (!pid)
                    goto error;
                put_pid(p->pid);
                p->pid = pid;
            }
            err = -EINVAL;
            kuid_t uid = make_kuid(current_user_ns(), creds.uid);
            kgid_t gid = make_kgid(current_user_ns(), creds.gid);
            if (!uid_valid(uid) || !gid_valid(gid))
                goto error;
            p->creds.uid = uid;
            p->creds.gid = gid;
            break;
        }
        default:
            goto error;
        }
    }

    if (p->fp && !p->fp->count) {
        kfree(p->fp);
        p->fp = nullptr;
    }
    return 0;

error:
    scm_destroy(p);
    return err;
}

struct scm_fp_list *scm_fp_dup(struct scm_fp_list *fpl)
{
    if (!fpl)
        return nullptr;
    size_t size = offsetof(struct scm_fp_list, fp[fpl->count]);
    auto *new_fpl = static_cast<struct scm_fp_list *>(kmemdup(fpl, size, GFP_KERNEL_ACCOUNT));
    if (new_fpl) {
        for (int i = 0; i < fpl->count; i++)
            get_file(fpl->fp[i]);
        new_fpl->max = new_fpl->count;
        new_fpl->user = get_uid(fpl->user);
    }
    return new_fpl;
}

// ---- Writing control messages to a reader ----

int put_cmsg(struct msghdr *msg, int level, int type, int len, void *data)
{
    int cmlen = CMSG_LEN(len);

    if (!msg->msg_control || msg->msg_controllen < sizeof(struct cmsghdr)) {
        msg->msg_flags |= MSG_CTRUNC;
        return 0;
    }
    if (msg->msg_controllen < (size_t)cmlen) {
        msg->msg_flags |= MSG_CTRUNC;
        cmlen = msg->msg_controllen;
    }

    struct cmsghdr cmhdr;
    cmhdr.cmsg_level = level;
    cmhdr.cmsg_type = type;
    cmhdr.cmsg_len = cmlen;
    if (msg->msg_control_is_user) {
        char *cm = (char *)msg->msg_control_user;
        if (copy_to_user(cm, &cmhdr, sizeof(cmhdr)))
            return -EFAULT;
        if (copy_to_user(cm + sizeof(cmhdr), data, cmlen - sizeof(struct cmsghdr)))
            return -EFAULT;
    } else {
        auto *cm = static_cast<struct cmsghdr *>(msg->msg_control);
        *cm = cmhdr;
        memcpy(CMSG_DATA(cm), data, cmlen - sizeof(struct cmsghdr));
    }

    cmlen = min(CMSG_SPACE(len), msg->msg_controllen);
    if (msg->msg_control_is_user)
        msg->msg_control_user = (char *)msg->msg_control_user + cmlen;
    else
        msg->msg_control = (char *)msg->msg_control + cmlen;
    msg->msg_controllen -= cmlen;
    return 0;
}

void put_cmsg_scm_timestamping64(struct msghdr *msg, struct scm_timestamping_internal *tss_internal)
{
    s64 tss[6];
    for (int i = 0; i < 3; i++) {
        tss[2 * i] = tss_internal->ts_sec[i];
        tss[2 * i + 1] = tss_internal->ts_nsec[i];
    }
    put_cmsg(msg, SOL_SOCKET, SO_TIMESTAMPING_NEW_CMSG, sizeof(tss), &tss);
}

void put_cmsg_scm_timestamping(struct msghdr *msg, struct scm_timestamping_internal *tss_internal)
{
    long tss[6];
    for (int i = 0; i < 3; i++) {
        tss[2 * i] = (long)tss_internal->ts_sec[i];
        tss[2 * i + 1] = tss_internal->ts_nsec[i];
    }
    put_cmsg(msg, SOL_SOCKET, SO_TIMESTAMPING_OLD_CMSG, sizeof(tss), &tss);
}

// ---- Delivering passed files ----

void __receive_sock(struct file *file)
{
    // Control-group class ids and priority indexes are not kept by this
    // kernel: there is nothing to refresh.
}

void scm_detach_fds(struct msghdr *msg, struct scm_cookie *scm)
{
    int fdmax;
    int i = 0;

    if (WARN_ON_ONCE(!msg->msg_control_is_user))
        return;
    if (msg->msg_controllen > sizeof(struct cmsghdr))
        fdmax = min_t(int, scm->fp->count, (msg->msg_controllen - sizeof(struct cmsghdr)) / sizeof(int));
    else
        fdmax = 0;

    char *cm = (char *)msg->msg_control_user;
    int *cmsg_data = (int *)(cm + sizeof(struct cmsghdr));
    unsigned int o_flags = (msg->msg_flags & MSG_CMSG_CLOEXEC) ? O_CLOEXEC : 0;

    for (i = 0; i < fdmax; i++) {
        int err = __receive_fd(scm->fp->fp[i], cmsg_data + i, o_flags);
        if (err < 0)
            break;
        __receive_sock(scm->fp->fp[i]);
    }

    if (i > 0) {
        int cmlen = CMSG_LEN(i * sizeof(int));
        struct cmsghdr cmhdr;
        cmhdr.cmsg_level = SOL_SOCKET;
        cmhdr.cmsg_type = SCM_RIGHTS;
        cmhdr.cmsg_len = cmlen;
        if (!copy_to_user(cm, &cmhdr, sizeof(cmhdr))) {
            if (msg->msg_controllen < (size_t)cmlen)
                cmlen = msg->msg_controllen;
            msg->msg_control_user = cm + cmlen;
            msg->msg_controllen -= cmlen;
        }
    }

    if (i < scm->fp->count || (scm->fp->count && fdmax <= 0))
        msg->msg_flags |= MSG_CTRUNC;

    // Files that were not installed are closed here.
    __scm_destroy(scm);
}

// ---- Transmit settings ----

int __sock_cmsg_send(struct sock *sk, struct cmsghdr *cmsg, struct sockcm_cookie *sockc)
{
    u32 tsflags;
    switch (cmsg->cmsg_type) {
    case SO_MARK_CMSG:
        if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_RAW) && !ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
            return -EPERM;
        if (cmsg->cmsg_len != CMSG_LEN(sizeof(u32)))
            return -EINVAL;
        memcpy(&sockc->mark, CMSG_DATA(cmsg), sizeof(u32));
        break;
    case SO_TIMESTAMPING_OLD_CMSG:
    case SO_TIMESTAMPING_NEW_CMSG:
        if (cmsg->cmsg_len != CMSG_LEN(sizeof(u32)))
            return -EINVAL;
        memcpy(&tsflags, CMSG_DATA(cmsg), sizeof(u32));
        if (tsflags & ~SOF_TIMESTAMPING_TX_RECORD_MASK)
            return -EINVAL;
        sockc->tsflags &= ~SOF_TIMESTAMPING_TX_RECORD_MASK;
        sockc->tsflags |= tsflags;
        break;
    case SCM_TXTIME_CMSG:
        if (!sock_flag(sk, SOCK_TXTIME))
            return -EINVAL;
        if (cmsg->cmsg_len != CMSG_LEN(sizeof(u64)))
            return -EINVAL;
        memcpy(&sockc->transmit_time, CMSG_DATA(cmsg), sizeof(u64));
        break;
    case SCM_RIGHTS:
    case SCM_CREDENTIALS:
        break;
    default:
        return -EINVAL;
    }
    return 0;
}

int sock_cmsg_send(struct sock *sk, struct msghdr *msg, struct sockcm_cookie *sockc)
{
    struct cmsghdr *cmsg;
    for_each_cmsghdr(cmsg, msg)
    {
        if (!CMSG_OK(msg, cmsg))
            return -EINVAL;
        if (cmsg->cmsg_level != SOL_SOCKET)
            continue;
        int ret = __sock_cmsg_send(sk, cmsg, sockc);
        if (ret)
            return ret;
    }
    return 0;
}
