// Unix-domain sockets: the family's socket, its addresses and the state the
// descriptor-passing collector keeps on it.
#pragma once

#include <norix/atomic.h>
#include <norix/list.h>
#include <norix/mutex.h>
#include <norix/fs.h>
#include <norix/refcount.h>
#include <norix/skbuff.h>
#include <norix/spinlock.h>
#include <norix/wait.h>
#include <net/sock.h>
#include <norix/net.h>

struct scm_cookie;
struct scm_fp_list;
struct user_struct;
struct file;
struct pid;

#define UNIX_PATH_MAX 108

// The family's ioctls besides the generic socket ones.
#ifndef SIOCINQ
#define SIOCINQ 0x541B
#define SIOCOUTQ 0x5411
#endif
#ifndef SIOCATMARK
#define SIOCATMARK 0x8905
#endif
#define SIOCUNIXFILE 0x89E0 // open the socket's bound file

struct sockaddr_un {
    sa_family_t sun_family; // AF_UNIX
    char sun_path[UNIX_PATH_MAX];
};

// Abstract names hash into the upper half of a namespace's table.
#define UNIX_HASH_MOD (256 - 1)
#define UNIX_HASH_SIZE (256 * 2)
#define UNIX_HASH_BITS 8

struct unix_address {
    refcount_t refcnt;
    int len;
    struct sockaddr_un name[];
};

struct unix_skb_parms {
    struct pid *pid; // the sender, may be NULL
    kuid_t uid;
    kgid_t gid;
    struct scm_fp_list *fp; // passed descriptors
    u32 consumed;           // stream bytes already read
};

#define UNIXCB(skb) (*(struct unix_skb_parms *)&((skb)->cb))

struct scm_stat {
    atomic_t nr_fds;
};

struct unix_sock {
    struct sock sk; // first: a sock of this family is a unix_sock
    struct unix_address *addr;
    struct path path;
    struct mutex iolock, bindlock;
    struct sock *peer;
    struct list_head link;
    unsigned long inflight;
    spinlock_t lock;
    unsigned long gc_flags;
#define UNIX_GC_CANDIDATE 0
#define UNIX_GC_MAYBE_CYCLE 1
    struct socket_wq peer_wq;
#define peer_wait peer_wq.wait
    wait_queue_entry_t peer_wake;
    struct scm_stat scm_stat;
    struct sk_buff *oob_skb;
};

static inline struct unix_sock *unix_sk(const struct sock *sk) { return (struct unix_sock *)sk; }
#define unix_peer(sk) (unix_sk(sk)->peer)

#define unix_state_lock(s) spin_lock(&unix_sk(s)->lock)
#define unix_state_unlock(s) spin_unlock(&unix_sk(s)->lock)

struct unix_table {
    spinlock_t *locks;
    struct hlist_head *buckets;
};

// Descriptor passing and the collector.
extern spinlock_t unix_gc_lock;
extern unsigned int unix_tot_inflight;
struct unix_sock *unix_get_socket(struct file *filp);
void unix_inflight(struct user_struct *user, struct file *fp);
void unix_notinflight(struct user_struct *user, struct file *fp);
[[nodiscard]] int unix_attach_fds(struct scm_cookie *scm, struct sk_buff *skb);
void unix_detach_fds(struct scm_cookie *scm, struct sk_buff *skb);
void unix_destruct_scm(struct sk_buff *skb);
void io_uring_destruct_scm(struct sk_buff *skb);
void unix_gc(void);
void wait_for_unix_gc(void);

// Shared between the family's source files.
long unix_inq_len(struct sock *sk);
long unix_outq_len(struct sock *sk);
struct sock *unix_peer_get(struct sock *sk);
void unix_state_double_lock(struct sock *sk1, struct sock *sk2);
void unix_state_double_unlock(struct sock *sk1, struct sock *sk2);
