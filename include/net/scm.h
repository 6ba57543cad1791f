#pragma once
// Ancillary data of sendmsg and recvmsg: the sender's gathered credentials
// and passed files (struct scm_cookie), and the per-message transmit
// settings (struct sockcm_cookie).
#include <norix/types.h>
#include <norix/uidgid.h>
#include <norix/socket.h>
#include <norix/net.h>

struct pid;
struct file;
struct user_struct;
struct sock;

struct scm_creds {
    u32 pid;
    kuid_t uid;
    kgid_t gid;
};

struct scm_fp_list {
    short count;
    short max;
    struct user_struct *user;
    struct file *fp[SCM_MAX_FD];
};

struct scm_cookie {
    struct pid *pid;
    struct scm_fp_list *fp;
    struct scm_creds creds;
};

struct sockcm_cookie {
    u64 transmit_time;
    u32 mark;
    u32 tsflags;
};

// The three internal time stamps of a received packet.
struct scm_timestamping_internal {
    s64 ts_sec[3];
    long ts_nsec[3];
};

void scm_detach_fds(struct msghdr *msg, struct scm_cookie *scm);
int __scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm);
void __scm_destroy(struct scm_cookie *scm);
struct scm_fp_list *scm_fp_dup(struct scm_fp_list *fpl);
void put_cmsg_scm_timestamping64(struct msghdr *msg, struct scm_timestamping_internal *tss);
void put_cmsg_scm_timestamping(struct msghdr *msg, struct scm_timestamping_internal *tss);
int sock_cmsg_send(struct sock *sk, struct msghdr *msg, struct sockcm_cookie *sockc);
int __sock_cmsg_send(struct sock *sk, struct cmsghdr *cmsg, struct sockcm_cookie *sockc);
void __receive_sock(struct file *file);

// Releases what a cookie holds: the claimed sender's PID and the files.
static inline void scm_destroy(struct scm_cookie *scm)
{
    void put_pid(struct pid *pid);
    put_pid(scm->pid);
    scm->pid = nullptr;
    if (scm->fp)
        __scm_destroy(scm);
}
