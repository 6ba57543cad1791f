// What the Unix family's source files share and nothing outside uses.
#pragma once

#include <net/af_unix.h>
#include <norix/net_namespace.h>

struct ctl_table;
struct ctl_table_header;

struct unix_net {
    struct unix_table table;
    int sysctl_max_dgram_qlen; // datagram receive-queue limit
    struct ctl_table_header *ctl;
};

extern unsigned int unix_net_id;
static inline struct unix_net *unix_net(struct net *net) { return (struct unix_net *)net_generic(net, unix_net_id); }

// Readable bytes of a stream buffer.
static inline unsigned int unix_skb_len(const struct sk_buff *skb) { return skb->len - UNIXCB(skb).consumed; }

extern const struct proto_ops unix_stream_ops;
extern const struct proto_ops unix_dgram_ops;
extern const struct proto_ops unix_seqpacket_ops;

// A datagram may go to a socket that is unconnected or connected back here.
static inline bool unix_may_send(struct sock *sk, struct sock *osk)
{
    return !unix_peer(osk) || unix_peer(osk) == sk;
}

// Full when it holds more than the limit: limit + 1 messages get through.
static inline bool unix_recvq_full_lockless_dgram(const struct sock *sk)
{
    return skb_queue_len_lockless(&sk->sk_receive_queue) > READ_ONCE(sk->sk_max_ack_backlog);
}

// Names and tables.
unsigned int unix_abstract_hash(const struct sockaddr_un *sunaddr, int addr_len, int type);
struct sock *unix_find_other(struct net *net, struct sockaddr_un *sunaddr, int addr_len, int type);
int unix_autobind(struct sock *sk);
int unix_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len);
int unix_getname(struct socket *sock, struct sockaddr *uaddr, int peer);
int unix_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg);
int unix_set_peek_off(struct sock *sk, int val);
struct sock *unix_create1(struct net *net, struct socket *sock, int kern, int type);
void unix_remove_socket(struct net *net, struct sock *sk);
void unix_remove_bsd_socket(struct sock *sk);
void unix_release_addr(struct unix_address *addr);
bool unix_writable_now(const struct sock *sk, unsigned char state);
int unix_sysctl_register(struct net *net);
void unix_sysctl_unregister(struct net *net);

// Connections and teardown.
int unix_release(struct socket *sock);
int unix_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags);
int unix_dgram_connect(struct socket *sock, struct sockaddr *addr, int alen, int flags);
int unix_socketpair(struct socket *socka, struct socket *sockb);
int unix_accept(struct socket *sock, struct socket *newsock, int flags, bool kern);
int unix_listen(struct socket *sock, int backlog);
int unix_shutdown(struct socket *sock, int mode);
void unix_release_sock(struct sock *sk, int embrion);
bool unix_may_passcred(const struct sock *sk);

// Data paths.
void sk_send_sigurg(struct sock *sk); // the socket core's
int unix_scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm);
int unix_scm_attach(struct scm_cookie *scm, struct sk_buff *skb, bool fds);
void unix_scm_stat_add(struct sock *sk, struct sk_buff *skb);
void unix_scm_stat_del(struct sock *sk, struct sk_buff *skb);
int unix_stream_sendmsg(struct socket *sock, struct msghdr *msg, size_t len);
int unix_stream_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);
ssize_t unix_stream_splice_read(struct socket *sock, loff_t *ppos, struct pipe_inode_info *pipe, size_t size,
                                unsigned int flags);
__poll_t unix_poll(struct file *file, struct socket *sock, poll_table *wait);
int unix_dgram_sendmsg(struct socket *sock, struct msghdr *msg, size_t len);
int unix_dgram_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);
int unix_seqpacket_sendmsg(struct socket *sock, struct msghdr *msg, size_t len);
int unix_seqpacket_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);
__poll_t unix_dgram_poll(struct file *file, struct socket *sock, poll_table *wait);
int unix_dgram_peer_wake_relay(wait_queue_entry_t *q, unsigned mode, int flags, void *key);
void unix_dgram_peer_wake_disconnect(struct sock *sk, struct sock *other);
void unix_dgram_peer_wake_disconnect_wakeup(struct sock *sk, struct sock *other);
void unix_dgram_disconnected(struct sock *sk, struct sock *other);
long unix_wait_for_peer(struct sock *other, long timeo);
void unix_maybe_add_creds(struct sk_buff *skb, const struct sock *sk, const struct sock *other);
void unix_scm_recv(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm, int flags);
void unix_copy_addr(struct msghdr *msg, struct sock *sk);
