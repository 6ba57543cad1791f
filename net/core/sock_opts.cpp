// Socket-level options (level 1) for every family, the kernel-facing
// setters, receive time-stamp switches and the capability tests of
// options.
#include <net/sock.h>
#include <net/sock_reuseport.h>
#include <norix/net_namespace.h>
#include <norix/netdevice.h>
#include <norix/capability.h>
#include <norix/cred.h>
#include <norix/pid.h>
#include <norix/file.h>
#include <norix/user_namespace.h>
#include <norix/uaccess.h>
#include <norix/jiffies.h>
#include <norix/random.h>
#include <norix/inet.h>
#include <norix/timekeeping.h>
#include <norix/time64.h>
#include <norix/sched.h>
#include <norix/printk.h>
#include <norix/string.h>

void __sk_dst_reset(struct sock *sk);

// Option numbers of level 1.
enum {
    SO_DEBUG = 1, SO_REUSEADDR, SO_TYPE, SO_ERROR, SO_DONTROUTE, SO_BROADCAST, SO_SNDBUF, SO_RCVBUF, SO_KEEPALIVE,
    SO_OOBINLINE, SO_NO_CHECK, SO_PRIORITY, SO_LINGER, SO_BSDCOMPAT, SO_REUSEPORT, SO_PASSCRED, SO_PEERCRED,
    SO_RCVLOWAT, SO_SNDLOWAT, SO_RCVTIMEO_OLD, SO_SNDTIMEO_OLD, SO_SECURITY_AUTHENTICATION,
    SO_SECURITY_ENCRYPTION_TRANSPORT, SO_SECURITY_ENCRYPTION_NETWORK, SO_BINDTODEVICE, SO_ATTACH_FILTER,
    SO_DETACH_FILTER, SO_PEERNAME, SO_TIMESTAMP_OLD, SO_ACCEPTCONN, SO_PEERSEC, SO_SNDBUFFORCE, SO_RCVBUFFORCE,
    SO_PASSSEC, SO_TIMESTAMPNS_OLD, SO_MARK, SO_TIMESTAMPING_OLD, SO_PROTOCOL, SO_DOMAIN, SO_RXQ_OVFL,
    SO_WIFI_STATUS, SO_PEEK_OFF, SO_NOFCS, SO_LOCK_FILTER, SO_SELECT_ERR_QUEUE, SO_BUSY_POLL, SO_MAX_PACING_RATE,
    SO_BPF_EXTENSIONS, SO_INCOMING_CPU, SO_ATTACH_BPF, SO_ATTACH_REUSEPORT_CBPF, SO_ATTACH_REUSEPORT_EBPF,
    SO_CNX_ADVICE, SCM_TIMESTAMPING_OPT_STATS, SO_MEMINFO, SO_INCOMING_NAPI_ID, SO_COOKIE,
    SCM_TIMESTAMPING_PKTINFO, SO_PEERGROUPS, SO_ZEROCOPY, SO_TXTIME, SO_BINDTOIFINDEX, SO_TIMESTAMP_NEW,
    SO_TIMESTAMPNS_NEW, SO_TIMESTAMPING_NEW, SO_RCVTIMEO_NEW, SO_SNDTIMEO_NEW, SO_DETACH_REUSEPORT_BPF,
    SO_PREFER_BUSY_POLL, SO_BUSY_POLL_BUDGET, SO_NETNS_COOKIE, SO_BUF_LOCK, SO_RESERVE_MEM, SO_TXREHASH,
    SO_RCVMARK, SO_PASSPIDFD, SO_PEERPIDFD,
};

// Time-stamping flags (sk_tsflags).
#define SOF_TIMESTAMPING_RX_SOFTWARE (1 << 3)
#define SOF_TIMESTAMPING_OPT_ID (1 << 7)
#define SOF_TIMESTAMPING_OPT_TSONLY (1 << 11)
#define SOF_TIMESTAMPING_OPT_STATS (1 << 12)
#define SOF_TIMESTAMPING_BIND_PHC (1 << 15)
#define SOF_TIMESTAMPING_OPT_ID_TCP (1 << 16)
#define SOF_TIMESTAMPING_MASK ((SOF_TIMESTAMPING_OPT_ID_TCP << 1) - 1)

#define SOF_TXTIME_DEADLINE_MODE (1 << 0)
#define SOF_TXTIME_REPORT_ERRORS (1 << 1)
#define SOF_TXTIME_FLAGS_MASK (SOF_TXTIME_DEADLINE_MODE | SOF_TXTIME_REPORT_ERRORS)
#define CLOCK_MONOTONIC_ID 1
#define TC_PRIO_INTERACTIVE 6
#define SOCK_TXREHASH_DEFAULT 255
#define IFNAMSIZ_SOCK 16
// The largest timeout (seconds) that still fits in jiffies.
#define MAX_TIMEOUT_SECS (MAX_SCHEDULE_TIMEOUT_SOCK / HZ - 1)

struct so_timestamping {
    int flags;
    int bind_phc;
};
struct sock_txtime {
    int clockid;
    u32 flags;
};
struct old_timeval32_sock {
    s32 tv_sec;
    s32 tv_usec;
};
struct __kernel_sock_timeval {
    s64 tv_sec;
    s64 tv_usec;
};

// ---- Capabilities and locking ----

// No BPF program runs socket-option calls in this kernel, so the tests
// are the ordinary ones.
bool sockopt_ns_capable(struct user_namespace *ns, int cap) { return ns_capable(ns, cap); }
bool sockopt_capable(int cap) { return capable(cap); }
void sockopt_lock_sock(struct sock *sk) { lock_sock(sk); }
void sockopt_release_sock(struct sock *sk) { release_sock(sk); }

bool sk_ns_capable(const struct sock *sk, struct user_namespace *user_ns, int cap)
{
    return sk->sk_socket && sk->sk_socket->file && cred_ns_capable(sk->sk_socket->file->f_cred, user_ns, cap) &&
           ns_capable(user_ns, cap);
}
bool sk_capable(const struct sock *sk, int cap) { return sk_ns_capable(sk, &init_user_ns, cap); }
bool sk_net_capable(const struct sock *sk, int cap) { return sk_ns_capable(sk, sock_net(sk)->user_ns, cap); }

// ---- Timeouts ----

static int sock_copy_user_timeval(struct __kernel_sock_timeval *tv, sockptr_t optval, int optlen, bool old_timeval)
{
    if (old_timeval) {
        struct old_timeval32_sock tv32;
        if (optlen < (int)sizeof(tv32))
            return -EINVAL;
        if (copy_from_sockptr(&tv32, optval, sizeof(tv32)))
            return -EFAULT;
        tv->tv_sec = tv32.tv_sec;
        tv->tv_usec = tv32.tv_usec;
    } else {
        if (optlen < (int)sizeof(*tv))
            return -EINVAL;
        if (copy_from_sockptr(tv, optval, sizeof(*tv)))
            return -EFAULT;
    }
    return 0;
}

static int sock_set_timeout(long *timeo_p, sockptr_t optval, int optlen, bool old_timeval)
{
    struct __kernel_sock_timeval tv;
    int err = sock_copy_user_timeval(&tv, optval, optlen, old_timeval);
    if (err)
        return err;
    if (tv.tv_usec < 0 || tv.tv_usec >= USEC_PER_SEC)
        return -EDOM;
    if (tv.tv_sec < 0) {
        static int warned;
        *timeo_p = 0;
        if (warned < 10 && net_ratelimit()) {
            warned++;
            pr_info("sock: %s: `%s' (pid %d) tries to set negative timeout\n", "sock_set_timeout", current->comm,
                    task_pid_nr(current));
        }
        return 0;
    }
    long val = MAX_SCHEDULE_TIMEOUT_SOCK;
    if ((tv.tv_sec || tv.tv_usec) && tv.tv_sec < MAX_TIMEOUT_SECS)
        val = tv.tv_sec * HZ + DIV_ROUND_UP((unsigned long)tv.tv_usec, USEC_PER_SEC / HZ);
    WRITE_ONCE(*timeo_p, val);
    return 0;
}

static int sock_get_timeout(long timeo, void *optval, bool old_timeval)
{
    struct __kernel_sock_timeval tv;
    if (timeo == MAX_SCHEDULE_TIMEOUT_SOCK) {
        tv.tv_sec = 0;
        tv.tv_usec = 0;
    } else {
        tv.tv_sec = timeo / HZ;
        tv.tv_usec = ((timeo % HZ) * USEC_PER_SEC) / HZ;
    }
    if (old_timeval) {
        struct old_timeval32_sock tv32 = {(s32)tv.tv_sec, (s32)tv.tv_usec};
        memcpy(optval, &tv32, sizeof(tv32));
        return sizeof(tv32);
    }
    memcpy(optval, &tv, sizeof(tv));
    return sizeof(tv);
}

// ---- Time stamps ----

void net_enable_timestamp(void);
void net_disable_timestamp(void);

void sock_enable_timestamp(struct sock *sk, enum sock_flags flag)
{
    if (!sock_flag(sk, flag)) {
        unsigned long previous_flags = sk->sk_flags;
        sock_set_flag(sk, flag);
        // The first receive stamp user of the socket turns on the global
        // stamping for families that are not local.
        if (sk->sk_family > AF_UNIX &&
            !(previous_flags & ((1UL << SOCK_TIMESTAMP) | (1UL << SOCK_TIMESTAMPING_RX_SOFTWARE))))
            net_enable_timestamp();
    }
}

static void sock_disable_timestamp(struct sock *sk, unsigned long flags)
{
    if (sk->sk_flags & flags) {
        sk->sk_flags &= ~flags;
        if (sk->sk_family > AF_UNIX &&
            !(sk->sk_flags & ((1UL << SOCK_TIMESTAMP) | (1UL << SOCK_TIMESTAMPING_RX_SOFTWARE))))
            net_disable_timestamp();
    }
}

static void __sock_set_timestamps(struct sock *sk, bool val, bool is_new, bool ns)
{
    if (val) {
        sock_valbool_flag(sk, SOCK_TSTAMP_NEW, is_new);
        sock_valbool_flag(sk, SOCK_RCVTSTAMPNS, ns);
        sock_set_flag(sk, SOCK_RCVTSTAMP);
        sock_enable_timestamp(sk, SOCK_TIMESTAMP);
    } else {
        sock_reset_flag(sk, SOCK_RCVTSTAMP);
        sock_reset_flag(sk, SOCK_RCVTSTAMPNS);
    }
}

void sock_enable_timestamps(struct sock *sk)
{
    lock_sock(sk);
    __sock_set_timestamps(sk, true, false, true);
    release_sock(sk);
}

static void sock_set_timestamp(struct sock *sk, int optname, bool valbool)
{
    switch (optname) {
    case SO_TIMESTAMP_OLD:
        __sock_set_timestamps(sk, valbool, false, false);
        break;
    case SO_TIMESTAMPNS_OLD:
        __sock_set_timestamps(sk, valbool, false, true);
        break;
    case SO_TIMESTAMP_NEW:
        __sock_set_timestamps(sk, valbool, true, false);
        break;
    case SO_TIMESTAMPNS_NEW:
        __sock_set_timestamps(sk, valbool, true, true);
        break;
    }
}

static bool sk_is_tcp(const struct sock *sk)
{
    return (sk->sk_family == AF_INET || sk->sk_family == AF_INET6) && sk->sk_type == SOCK_STREAM &&
           sk->sk_protocol == 6;
}

static int sock_set_timestamping(struct sock *sk, int optname, struct so_timestamping timestamping)
{
    int val = timestamping.flags;
    if (val & ~SOF_TIMESTAMPING_MASK)
        return -EINVAL;
    if ((val & SOF_TIMESTAMPING_OPT_ID_TCP) && !(val & SOF_TIMESTAMPING_OPT_ID))
        return -EINVAL;
    if ((val & SOF_TIMESTAMPING_OPT_ID) && !(sk->sk_tsflags & SOF_TIMESTAMPING_OPT_ID)) {
        // Stream sequence numbers belong to the TCP stack, which is not
        // part of this kernel: only non-TCP sockets get here.
        if (sk_is_tcp(sk))
            return -EINVAL;
        atomic_set(&sk->sk_tskey, 0);
    }
    if ((val & SOF_TIMESTAMPING_OPT_STATS) && !(val & SOF_TIMESTAMPING_OPT_TSONLY))
        return -EINVAL;
    if (val & SOF_TIMESTAMPING_BIND_PHC) {
        if (!sk->sk_bound_dev_if) {
            pr_err("sock: %s: sock not bind to device\n", "sock_timestamping_bind_phc");
            return -EOPNOTSUPP;
        }
        // No device reports virtual hardware clocks here.
        return -EINVAL;
    }
    WRITE_ONCE(sk->sk_tsflags, val);
    sock_valbool_flag(sk, SOCK_TSTAMP_NEW, optname == SO_TIMESTAMPING_NEW);
    if (val & SOF_TIMESTAMPING_RX_SOFTWARE)
        sock_enable_timestamp(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
    else
        sock_disable_timestamp(sk, 1UL << SOCK_TIMESTAMPING_RX_SOFTWARE);
    return 0;
}

int sock_gettstamp(struct socket *sock, void *userstamp, bool timeval, bool time32)
{
    struct sock *sk = sock->sk;
    sock_enable_timestamp(sk, SOCK_TIMESTAMP);
    ktime_t kt = sock_read_timestamp(sk);
    if (kt == -1000000000LL)
        return -ENOENT;
    if (kt == 0) {
        kt = ktime_get_real();
        sock_write_timestamp(sk, kt);
    }
    struct timespec64 ts = ns_to_timespec64(kt);
    if (timeval)
        ts.tv_nsec /= 1000;
    if (time32) {
        s32 v[2] = {(s32)ts.tv_sec, (s32)ts.tv_nsec};
        return copy_to_user(userstamp, v, sizeof(v)) ? -EFAULT : 0;
    }
    s64 v[2] = {ts.tv_sec, ts.tv_nsec};
    return copy_to_user(userstamp, v, sizeof(v)) ? -EFAULT : 0;
}

// ---- Buffers, marks and devices ----

static void __sock_set_sndbuf(struct sock *sk, int val)
{
    // Doubled for the packet overhead; capped so that doubling stays an int.
    val = min_t(int, val, INT_MAX / 2);
    sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
    WRITE_ONCE(sk->sk_sndbuf, max_t(int, val * 2, SOCK_MIN_SNDBUF));
    sk->sk_write_space(sk);
}

static void __sock_set_rcvbuf(struct sock *sk, int val)
{
    val = min_t(int, val, INT_MAX / 2);
    sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
    WRITE_ONCE(sk->sk_rcvbuf, max_t(int, val * 2, SOCK_MIN_RCVBUF));
}

void sock_set_rcvbuf(struct sock *sk, int val)
{
    lock_sock(sk);
    __sock_set_rcvbuf(sk, val);
    release_sock(sk);
}

static void __sock_set_mark(struct sock *sk, u32 val)
{
    if (val != sk->sk_mark) {
        WRITE_ONCE(sk->sk_mark, val);
        __sk_dst_reset(sk);
    }
}

void sock_set_mark(struct sock *sk, u32 val)
{
    lock_sock(sk);
    __sock_set_mark(sk, val);
    release_sock(sk);
}

static int sock_bindtoindex_locked(struct sock *sk, int ifindex)
{
    if (sk->sk_bound_dev_if && !ns_capable(sock_net(sk)->user_ns, CAP_NET_RAW))
        return -EPERM;
    if (ifindex < 0)
        return -EINVAL;
    WRITE_ONCE(sk->sk_bound_dev_if, ifindex);
    if (sk->sk_prot->rehash)
        sk->sk_prot->rehash(sk);
    __sk_dst_reset(sk);
    return 0;
}

int sock_bindtoindex(struct sock *sk, int ifindex, bool lock_sk)
{
    if (lock_sk)
        lock_sock(sk);
    int ret = sock_bindtoindex_locked(sk, ifindex);
    if (lock_sk)
        release_sock(sk);
    return ret;
}

static int sock_setbindtodevice(struct sock *sk, sockptr_t optval, int optlen)
{
    struct net *net = sock_net(sk);
    char devname[IFNAMSIZ_SOCK];
    int index = 0;

    if (optlen < 0)
        return -EINVAL;
    if (optlen > IFNAMSIZ_SOCK - 1)
        optlen = IFNAMSIZ_SOCK - 1;
    memset(devname, 0, sizeof(devname));
    if (copy_from_sockptr(devname, optval, optlen))
        return -EFAULT;
    if (devname[0] != '\0') {
        rcu_read_lock();
        struct net_device *dev = dev_get_by_name_rcu(net, devname);
        if (dev)
            index = dev->ifindex;
        rcu_read_unlock();
        if (!dev)
            return -ENODEV;
    }
    sockopt_lock_sock(sk);
    int ret = sock_bindtoindex_locked(sk, index);
    sockopt_release_sock(sk);
    return ret;
}

void sock_set_reuseaddr(struct sock *sk)
{
    lock_sock(sk);
    sk->sk_reuse = 1;
    release_sock(sk);
}

void sock_set_reuseport(struct sock *sk)
{
    lock_sock(sk);
    sk->sk_reuseport = true;
    release_sock(sk);
}

void sock_no_linger(struct sock *sk)
{
    lock_sock(sk);
    WRITE_ONCE(sk->sk_lingertime, 0);
    sock_set_flag(sk, SOCK_LINGER);
    release_sock(sk);
}

void sock_set_priority(struct sock *sk, u32 priority)
{
    lock_sock(sk);
    WRITE_ONCE(sk->sk_priority, priority);
    release_sock(sk);
}

void sock_set_sndtimeo(struct sock *sk, s64 secs)
{
    lock_sock(sk);
    if (secs && secs < MAX_TIMEOUT_SECS)
        WRITE_ONCE(sk->sk_sndtimeo, secs * HZ);
    else
        WRITE_ONCE(sk->sk_sndtimeo, MAX_SCHEDULE_TIMEOUT_SOCK);
    release_sock(sk);
}

void sock_set_keepalive(struct sock *sk)
{
    lock_sock(sk);
    if (sk->sk_prot->keepalive)
        sk->sk_prot->keepalive(sk, true);
    sock_valbool_flag(sk, SOCK_KEEPOPEN, true);
    release_sock(sk);
}

int sk_set_peek_off(struct sock *sk, int val)
{
    WRITE_ONCE(sk->sk_peek_off, val);
    return 0;
}

// ---- Setting ----

int sk_setsockopt(struct sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    struct so_timestamping timestamping;
    struct socket *sock = sk->sk_socket;
    struct sock_txtime sk_txtime;
    int val;
    int valbool;
    struct linger ling;
    int ret = 0;

    if (optname == SO_BINDTODEVICE)
        return sock_setbindtodevice(sk, optval, optlen);
    if (optlen < sizeof(int))
        return -EINVAL;
    if (copy_from_sockptr(&val, optval, sizeof(val)))
        return -EFAULT;
    valbool = val ? 1 : 0;

    sockopt_lock_sock(sk);
    switch (optname) {
    case SO_DEBUG:
        if (val && !sockopt_capable(CAP_NET_ADMIN))
            ret = -EACCES;
        else
            sock_valbool_flag(sk, SOCK_DBG, valbool);
        break;
    case SO_REUSEADDR:
        sk->sk_reuse = valbool ? 1 : 0;
        break;
    case SO_DONTROUTE:
        sock_valbool_flag(sk, SOCK_LOCALROUTE, valbool);
        __sk_dst_reset(sk);
        break;
    case SO_BROADCAST:
        sock_valbool_flag(sk, SOCK_BROADCAST, valbool);
        break;
    case SO_SNDBUF:
        val = min_t(u32, val, READ_ONCE(sysctl_wmem_max));
        __sock_set_sndbuf(sk, val);
        break;
    case SO_SNDBUFFORCE:
        if (!sockopt_capable(CAP_NET_ADMIN)) {
            ret = -EPERM;
            break;
        }
        if (val < 0)
            val = 0;
        __sock_set_sndbuf(sk, val);
        break;
    case SO_RCVBUF:
        __sock_set_rcvbuf(sk, min_t(u32, val, READ_ONCE(sysctl_rmem_max)));
        break;
    case SO_RCVBUFFORCE:
        if (!sockopt_capable(CAP_NET_ADMIN)) {
            ret = -EPERM;
            break;
        }
        __sock_set_rcvbuf(sk, max(val, 0));
        break;
    case SO_KEEPALIVE:
        if (sk->sk_prot->keepalive)
            sk->sk_prot->keepalive(sk, valbool);
        sock_valbool_flag(sk, SOCK_KEEPOPEN, valbool);
        break;
    case SO_OOBINLINE:
        sock_valbool_flag(sk, SOCK_URGINLINE, valbool);
        break;
    case SO_NO_CHECK:
        sk->sk_no_check_tx = valbool;
        break;
    case SO_PRIORITY:
        if ((val >= 0 && val <= TC_PRIO_INTERACTIVE) || sockopt_ns_capable(sock_net(sk)->user_ns, CAP_NET_RAW) ||
            sockopt_ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
            WRITE_ONCE(sk->sk_priority, val);
        else
            ret = -EPERM;
        break;
    case SO_LINGER:
        if (optlen < sizeof(ling)) {
            ret = -EINVAL;
            break;
        }
        if (copy_from_sockptr(&ling, optval, sizeof(ling))) {
            ret = -EFAULT;
            break;
        }
        if (!ling.l_onoff) {
            sock_reset_flag(sk, SOCK_LINGER);
        } else {
            unsigned long t_sec = (unsigned int)ling.l_linger;
            if (t_sec >= MAX_SCHEDULE_TIMEOUT_SOCK / HZ)
                WRITE_ONCE(sk->sk_lingertime, MAX_SCHEDULE_TIMEOUT_SOCK);
            else
                WRITE_ONCE(sk->sk_lingertime, t_sec * HZ);
            sock_set_flag(sk, SOCK_LINGER);
        }
        break;
    case SO_BSDCOMPAT:
        break;
    case SO_REUSEPORT:
        sk->sk_reuseport = valbool;
        break;
    case SO_PASSCRED:
        if (valbool)
            set_bit(SOCK_PASSCRED, &sock->flags);
        else
            clear_bit(SOCK_PASSCRED, &sock->flags);
        break;
    case SO_PASSPIDFD:
        if (valbool)
            set_bit(SOCK_PASSPIDFD, &sock->flags);
        else
            clear_bit(SOCK_PASSPIDFD, &sock->flags);
        break;
    case SO_PASSSEC:
        if (valbool)
            set_bit(SOCK_PASSSEC, &sock->flags);
        else
            clear_bit(SOCK_PASSSEC, &sock->flags);
        break;
    case SO_TIMESTAMP_OLD:
    case SO_TIMESTAMP_NEW:
    case SO_TIMESTAMPNS_OLD:
    case SO_TIMESTAMPNS_NEW:
        sock_set_timestamp(sk, optname, valbool);
        break;
    case SO_TIMESTAMPING_NEW:
    case SO_TIMESTAMPING_OLD:
        if (optlen == sizeof(timestamping)) {
            if (copy_from_sockptr(&timestamping, optval, sizeof(timestamping))) {
                ret = -EFAULT;
                break;
            }
        } else {
            memset(&timestamping, 0, sizeof(timestamping));
            timestamping.flags = val;
        }
        ret = sock_set_timestamping(sk, optname, timestamping);
        break;
    case SO_RCVLOWAT: {
        if (val < 0)
            val = INT_MAX;
        const struct proto_ops *ops = sock ? READ_ONCE(sock->ops) : nullptr;
        if (ops && ops->set_rcvlowat)
            ret = ops->set_rcvlowat(sk, val);
        else
            WRITE_ONCE(sk->sk_rcvlowat, val ? : 1);
        break;
    }
    case SO_RCVTIMEO_OLD:
    case SO_RCVTIMEO_NEW:
        ret = sock_set_timeout(&sk->sk_rcvtimeo, optval, optlen, optname == SO_RCVTIMEO_OLD);
        break;
    case SO_SNDTIMEO_OLD:
    case SO_SNDTIMEO_NEW:
        ret = sock_set_timeout(&sk->sk_sndtimeo, optval, optlen, optname == SO_SNDTIMEO_OLD);
        break;
    // Socket filters and BPF programs come with the BPF runtime, which this
    // kernel does not have yet: every attach and detach fails alike.
    case SO_ATTACH_FILTER:
    case SO_ATTACH_REUSEPORT_CBPF:
    case SO_ATTACH_BPF:
    case SO_ATTACH_REUSEPORT_EBPF:
        ret = -ENOPROTOOPT;
        break;
    case SO_DETACH_REUSEPORT_BPF:
        ret = reuseport_detach_prog(sk);
        break;
    case SO_DETACH_FILTER:
        ret = sk->sk_filter ? -EPERM : -ENOENT;
        break;
    case SO_LOCK_FILTER:
        if (sock_flag(sk, SOCK_FILTER_LOCKED) && !valbool)
            ret = -EPERM;
        else
            sock_valbool_flag(sk, SOCK_FILTER_LOCKED, valbool);
        break;
    case SO_MARK:
        if (!sockopt_ns_capable(sock_net(sk)->user_ns, CAP_NET_RAW) &&
            !sockopt_ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN)) {
            ret = -EPERM;
            break;
        }
        __sock_set_mark(sk, val);
        break;
    case SO_RCVMARK:
        sock_valbool_flag(sk, SOCK_RCVMARK, valbool);
        break;
    case SO_RXQ_OVFL:
        sock_valbool_flag(sk, SOCK_RXQ_OVFL, valbool);
        break;
    case SO_WIFI_STATUS:
        sock_valbool_flag(sk, SOCK_WIFI_STATUS, valbool);
        break;
    case SO_PEEK_OFF: {
        const struct proto_ops *ops = sock ? READ_ONCE(sock->ops) : nullptr;
        if (ops && ops->set_peek_off)
            ret = ops->set_peek_off(sk, val);
        else
            ret = -EOPNOTSUPP;
        break;
    }
    case SO_NOFCS:
        sock_valbool_flag(sk, SOCK_NOFCS, valbool);
        break;
    case SO_SELECT_ERR_QUEUE:
        sock_valbool_flag(sk, SOCK_SELECT_ERR_QUEUE, valbool);
        break;
    case SO_BUSY_POLL:
        if (val < 0)
            ret = -EINVAL;
        else
            WRITE_ONCE(sk->sk_ll_usec, val);
        break;
    case SO_PREFER_BUSY_POLL:
        if (valbool && !sockopt_capable(CAP_NET_ADMIN))
            ret = -EPERM;
        else
            WRITE_ONCE(sk->sk_prefer_busy_poll, valbool);
        break;
    case SO_BUSY_POLL_BUDGET:
        if (val > READ_ONCE(sk->sk_busy_poll_budget) && !sockopt_capable(CAP_NET_ADMIN)) {
            ret = -EPERM;
        } else {
            if (val < 0 || val > U16_MAX)
                ret = -EINVAL;
            else
                WRITE_ONCE(sk->sk_busy_poll_budget, val);
        }
        break;
    case SO_MAX_PACING_RATE: {
        unsigned long ulval = (val == ~0U) ? ~0UL : (unsigned int)val;
        if (ulval != ~0UL)
            cmpxchg(&sk->sk_pacing_status, SK_PACING_NONE, SK_PACING_NEEDED);
        WRITE_ONCE(sk->sk_max_pacing_rate, ulval);
        sk->sk_pacing_rate = min(sk->sk_pacing_rate, ulval);
        break;
    }
    case SO_INCOMING_CPU:
        reuseport_update_incoming_cpu(sk, val);
        break;
    case SO_CNX_ADVICE:
        if (val == 1) {
            if (sk->sk_txhash && sk->sk_txrehash == 1) {
                u32 hash = get_random_u32();
                sk->sk_txhash = hash ? hash : 1;
            }
            struct dst_entry *dst = sk->sk_dst_cache;
            if (dst && dst->ops->negative_advice)
                dst->ops->negative_advice(sk, dst);
        }
        break;
    case SO_ZEROCOPY:
        if (sk->sk_family == AF_INET || sk->sk_family == AF_INET6) {
            if (!(sk->sk_type == SOCK_STREAM && sk->sk_protocol == 6) &&
                !(sk->sk_type == SOCK_DGRAM && sk->sk_protocol == 17))
                ret = -EOPNOTSUPP;
        } else if (sk->sk_family != 21) {
            ret = -EOPNOTSUPP;
        }
        if (!ret) {
            if (val < 0 || val > 1)
                ret = -EINVAL;
            else
                sock_valbool_flag(sk, SOCK_ZEROCOPY, valbool);
        }
        break;
    case SO_TXTIME:
        if (optlen != sizeof(struct sock_txtime)) {
            ret = -EINVAL;
            break;
        } else if (copy_from_sockptr(&sk_txtime, optval, sizeof(struct sock_txtime))) {
            ret = -EFAULT;
            break;
        } else if (sk_txtime.flags & ~SOF_TXTIME_FLAGS_MASK) {
            ret = -EINVAL;
            break;
        }
        if (sk_txtime.clockid != CLOCK_MONOTONIC_ID && !sockopt_ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN)) {
            ret = -EPERM;
            break;
        }
        sock_valbool_flag(sk, SOCK_TXTIME, true);
        sk->sk_clockid = sk_txtime.clockid;
        sk->sk_txtime_deadline_mode = !!(sk_txtime.flags & SOF_TXTIME_DEADLINE_MODE);
        sk->sk_txtime_report_errors = !!(sk_txtime.flags & SOF_TXTIME_REPORT_ERRORS);
        break;
    case SO_BINDTOIFINDEX:
        ret = sock_bindtoindex_locked(sk, val);
        break;
    case SO_BUF_LOCK:
        if (val & ~(SOCK_SNDBUF_LOCK | SOCK_RCVBUF_LOCK))
            ret = -EINVAL;
        else
            sk->sk_userlocks = (sk->sk_userlocks & ~(SOCK_SNDBUF_LOCK | SOCK_RCVBUF_LOCK)) |
                               (val & (SOCK_SNDBUF_LOCK | SOCK_RCVBUF_LOCK));
        break;
    case SO_RESERVE_MEM: {
        if (val < 0) {
            ret = -EINVAL;
            break;
        }
        int delta = val - sk->sk_reserved_mem;
        void sock_release_reserved_memory(struct sock *sk, int bytes);
        if (delta < 0)
            sock_release_reserved_memory(sk, -delta);
        else
            ret = sock_reserve_memory(sk, delta);
        break;
    }
    case SO_TXREHASH:
        if (val < -1 || val > 1) {
            ret = -EINVAL;
            break;
        }
        if ((u8)val == SOCK_TXREHASH_DEFAULT)
            val = READ_ONCE(sock_net(sk)->core.sysctl_txrehash);
        WRITE_ONCE(sk->sk_txrehash, (u8)val);
        break;
    default:
        ret = -ENOPROTOOPT;
        break;
    }
    sockopt_release_sock(sk);
    return ret;
}

int sock_setsockopt(struct socket *sock, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    return sk_setsockopt(sock->sk, level, optname, optval, optlen);
}

// ---- Getting ----

static int sk_get_peer_cred(struct sock *sk, struct ucred *ucred)
{
    spin_lock(&sk->sk_peer_lock);
    struct pid *pid = sk->sk_peer_pid;
    const struct cred *cred = sk->sk_peer_cred;
    ucred->pid = pid ? pid_vnr(pid) : 0;
    if (cred) {
        struct user_namespace *ns = current_user_ns();
        ucred->uid = from_kuid_munged(ns, cred->euid);
        ucred->gid = from_kgid_munged(ns, cred->egid);
    } else {
        ucred->uid = ucred->gid = ~0U;
    }
    spin_unlock(&sk->sk_peer_lock);
    return 0;
}

static int groups_to_user(sockptr_t dst, const struct group_info *src)
{
    struct user_namespace *user_ns = current_user_ns();
    for (int i = 0; i < src->ngroups; i++) {
        u32 gid = from_kgid_munged(user_ns, src->gid[i]);
        if (copy_to_sockptr_offset(dst, i * sizeof(gid), &gid, sizeof(gid)))
            return -EFAULT;
    }
    return 0;
}

u64 __sock_gen_cookie(struct sock *sk);

int sk_getsockopt(struct sock *sk, int level, int optname, sockptr_t optval, sockptr_t optlen)
{
    struct socket *sock = sk->sk_socket;
    union {
        int val;
        u64 val64;
        unsigned long ulval;
        struct linger ling;
        struct old_timeval32_sock tm32;
        struct __kernel_sock_timeval stm;
        struct sock_txtime txtime;
        struct so_timestamping timestamping;
    } v;
    int lv = sizeof(int);
    int len;

    if (copy_from_sockptr(&len, optlen, sizeof(int)))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    memset(&v, 0, sizeof(v));

    switch (optname) {
    case SO_DEBUG:
        v.val = sock_flag(sk, SOCK_DBG);
        break;
    case SO_DONTROUTE:
        v.val = sock_flag(sk, SOCK_LOCALROUTE);
        break;
    case SO_BROADCAST:
        v.val = sock_flag(sk, SOCK_BROADCAST);
        break;
    case SO_SNDBUF:
        v.val = READ_ONCE(sk->sk_sndbuf);
        break;
    case SO_RCVBUF:
        v.val = READ_ONCE(sk->sk_rcvbuf);
        break;
    case SO_REUSEADDR:
        v.val = sk->sk_reuse;
        break;
    case SO_REUSEPORT:
        v.val = sk->sk_reuseport;
        break;
    case SO_KEEPALIVE:
        v.val = sock_flag(sk, SOCK_KEEPOPEN);
        break;
    case SO_TYPE:
        v.val = sk->sk_type;
        break;
    case SO_PROTOCOL:
        v.val = sk->sk_protocol;
        break;
    case SO_DOMAIN:
        v.val = sk->sk_family;
        break;
    case SO_ERROR:
        v.val = -sock_error(sk);
        if (v.val == 0)
            v.val = xchg(&sk->sk_err_soft, 0);
        break;
    case SO_OOBINLINE:
        v.val = sock_flag(sk, SOCK_URGINLINE);
        break;
    case SO_NO_CHECK:
        v.val = sk->sk_no_check_tx;
        break;
    case SO_PRIORITY:
        v.val = READ_ONCE(sk->sk_priority);
        break;
    case SO_LINGER:
        lv = sizeof(v.ling);
        v.ling.l_onoff = sock_flag(sk, SOCK_LINGER);
        v.ling.l_linger = READ_ONCE(sk->sk_lingertime) / HZ;
        break;
    case SO_BSDCOMPAT:
        break;
    case SO_TIMESTAMP_OLD:
        v.val = sock_flag(sk, SOCK_RCVTSTAMP) && !sock_flag(sk, SOCK_TSTAMP_NEW) && !sock_flag(sk, SOCK_RCVTSTAMPNS);
        break;
    case SO_TIMESTAMPNS_OLD:
        v.val = sock_flag(sk, SOCK_RCVTSTAMPNS) && !sock_flag(sk, SOCK_TSTAMP_NEW);
        break;
    case SO_TIMESTAMP_NEW:
        v.val = sock_flag(sk, SOCK_RCVTSTAMP) && sock_flag(sk, SOCK_TSTAMP_NEW);
        break;
    case SO_TIMESTAMPNS_NEW:
        v.val = sock_flag(sk, SOCK_RCVTSTAMPNS) && sock_flag(sk, SOCK_TSTAMP_NEW);
        break;
    case SO_TIMESTAMPING_OLD:
    case SO_TIMESTAMPING_NEW:
        lv = sizeof(v.timestamping);
        if (optname == SO_TIMESTAMPING_OLD || sock_flag(sk, SOCK_TSTAMP_NEW)) {
            v.timestamping.flags = READ_ONCE(sk->sk_tsflags);
            v.timestamping.bind_phc = READ_ONCE(sk->sk_bind_phc);
        }
        break;
    case SO_RCVTIMEO_OLD:
    case SO_RCVTIMEO_NEW:
        lv = sock_get_timeout(READ_ONCE(sk->sk_rcvtimeo), &v, optname == SO_RCVTIMEO_OLD);
        break;
    case SO_SNDTIMEO_OLD:
    case SO_SNDTIMEO_NEW:
        lv = sock_get_timeout(READ_ONCE(sk->sk_sndtimeo), &v, optname == SO_SNDTIMEO_OLD);
        break;
    case SO_RCVLOWAT:
        v.val = READ_ONCE(sk->sk_rcvlowat);
        break;
    case SO_SNDLOWAT:
        v.val = 1;
        break;
    case SO_PASSCRED:
        v.val = !!test_bit(SOCK_PASSCRED, &sock->flags);
        break;
    case SO_PASSPIDFD:
        v.val = !!test_bit(SOCK_PASSPIDFD, &sock->flags);
        break;
    case SO_PEERCRED: {
        struct ucred peercred;
        if (len > (int)sizeof(peercred))
            len = sizeof(peercred);
        sk_get_peer_cred(sk, &peercred);
        if (copy_to_sockptr(optval, &peercred, len))
            return -EFAULT;
        goto lenout;
    }
    case SO_PEERPIDFD: {
        if (len > (int)sizeof(int))
            len = sizeof(int);
        spin_lock(&sk->sk_peer_lock);
        struct pid *peer_pid = get_pid(sk->sk_peer_pid);
        spin_unlock(&sk->sk_peer_lock);
        if (!peer_pid)
            return -ENODATA;
        struct file *pidfd_file = nullptr;
        int pidfd = pidfd_prepare(peer_pid, 0, &pidfd_file);
        put_pid(peer_pid);
        if (pidfd < 0)
            return pidfd;
        if (copy_to_sockptr(optval, &pidfd, len) || copy_to_sockptr(optlen, &len, sizeof(int))) {
            put_unused_fd(pidfd);
            fput(pidfd_file);
            return -EFAULT;
        }
        fd_install(pidfd, pidfd_file);
        return 0;
    }
    case SO_PEERGROUPS: {
        spin_lock(&sk->sk_peer_lock);
        const struct cred *cred = sk->sk_peer_cred ? get_cred(sk->sk_peer_cred) : nullptr;
        spin_unlock(&sk->sk_peer_lock);
        if (!cred)
            return -ENODATA;
        int n = cred->group_info->ngroups;
        int ret;
        if (len < n * (int)sizeof(u32)) {
            len = n * sizeof(u32);
            put_cred(cred);
            ret = -ERANGE;
            goto lenout_ret;
        }
        len = n * sizeof(u32);
        ret = groups_to_user(optval, cred->group_info);
        put_cred(cred);
        if (ret)
            return ret;
        goto lenout;
    lenout_ret:
        if (copy_to_sockptr(optlen, &len, sizeof(int)))
            return -EFAULT;
        return ret;
    }
    case SO_PEERNAME: {
        struct sockaddr_storage address;
        const struct proto_ops *ops = READ_ONCE(sock->ops);
        int alen = ops->getname(sock, (struct sockaddr *)&address, 2);
        if (alen < 0)
            return -ENOTCONN;
        if (alen < len)
            return -EINVAL;
        if (copy_to_sockptr(optval, &address, len))
            return -EFAULT;
        goto lenout;
    }
    case SO_ACCEPTCONN:
        v.val = sk->sk_state == TCP_LISTEN;
        break;
    case SO_PASSSEC:
        v.val = !!test_bit(SOCK_PASSSEC, &sock->flags);
        break;
    case SO_MARK:
        v.val = READ_ONCE(sk->sk_mark);
        break;
    case SO_RCVMARK:
        v.val = sock_flag(sk, SOCK_RCVMARK);
        break;
    case SO_RXQ_OVFL:
        v.val = sock_flag(sk, SOCK_RXQ_OVFL);
        break;
    case SO_WIFI_STATUS:
        v.val = sock_flag(sk, SOCK_WIFI_STATUS);
        break;
    case SO_PEEK_OFF:
        if (!READ_ONCE(sock->ops)->set_peek_off)
            return -EOPNOTSUPP;
        v.val = READ_ONCE(sk->sk_peek_off);
        break;
    case SO_NOFCS:
        v.val = sock_flag(sk, SOCK_NOFCS);
        break;
    case SO_BINDTODEVICE: {
        char devname[IFNAMSIZ_SOCK];
        int bound = READ_ONCE(sk->sk_bound_dev_if);
        if (bound == 0) {
            len = 0;
            goto lenout;
        }
        if (len < IFNAMSIZ_SOCK)
            return -EINVAL;
        int err = netdev_get_name(sock_net(sk), devname, bound);
        if (err)
            return err;
        len = strlen(devname) + 1;
        if (copy_to_sockptr(optval, devname, len))
            return -EFAULT;
        goto lenout;
    }
    case SO_ATTACH_FILTER:
        // No filter can be attached: the program has no instructions.
        len = 0;
        goto lenout;
    case SO_LOCK_FILTER:
        v.val = sock_flag(sk, SOCK_FILTER_LOCKED);
        break;
    case SO_BPF_EXTENSIONS:
        v.val = 64;
        break;
    case SO_SELECT_ERR_QUEUE:
        v.val = sock_flag(sk, SOCK_SELECT_ERR_QUEUE);
        break;
    case SO_BUSY_POLL:
        v.val = READ_ONCE(sk->sk_ll_usec);
        break;
    case SO_PREFER_BUSY_POLL:
        v.val = READ_ONCE(sk->sk_prefer_busy_poll);
        break;
    case SO_MAX_PACING_RATE:
        v.val = (int)READ_ONCE(sk->sk_max_pacing_rate);
        break;
    case SO_INCOMING_CPU:
        v.val = READ_ONCE(sk->sk_incoming_cpu);
        break;
    case SO_MEMINFO: {
        u32 meminfo[SK_MEMINFO_VARS];
        sk_get_meminfo(sk, meminfo);
        len = min_t(unsigned int, len, sizeof(meminfo));
        if (copy_to_sockptr(optval, &meminfo, len))
            return -EFAULT;
        goto lenout;
    }
    case SO_INCOMING_NAPI_ID:
        v.val = READ_ONCE(sk->sk_napi_id);
        // Identifiers 1 and 2 belong to the per-CPU senders, not to devices.
        if (v.val < 3)
            v.val = 0;
        break;
    case SO_COOKIE:
        lv = sizeof(u64);
        if (len < lv)
            return -EINVAL;
        v.val64 = __sock_gen_cookie(sk);
        break;
    case SO_ZEROCOPY:
        v.val = sock_flag(sk, SOCK_ZEROCOPY);
        break;
    case SO_TXTIME:
        lv = sizeof(v.txtime);
        v.txtime.clockid = sk->sk_clockid;
        v.txtime.flags |= sk->sk_txtime_deadline_mode ? SOF_TXTIME_DEADLINE_MODE : 0;
        v.txtime.flags |= sk->sk_txtime_report_errors ? SOF_TXTIME_REPORT_ERRORS : 0;
        break;
    case SO_BINDTOIFINDEX:
        v.val = READ_ONCE(sk->sk_bound_dev_if);
        break;
    case SO_NETNS_COOKIE:
        lv = sizeof(u64);
        if (len != lv)
            return -EINVAL;
        v.val64 = sock_net(sk)->net_cookie;
        break;
    case SO_BUF_LOCK:
        v.val = sk->sk_userlocks & (SOCK_SNDBUF_LOCK | SOCK_RCVBUF_LOCK);
        break;
    case SO_RESERVE_MEM:
        v.val = READ_ONCE(sk->sk_reserved_mem);
        break;
    case SO_TXREHASH:
        v.val = READ_ONCE(sk->sk_txrehash);
        break;
    default:
        return -ENOPROTOOPT;
    }

    if (len > lv)
        len = lv;
    if (copy_to_sockptr(optval, &v, len))
        return -EFAULT;
lenout:
    if (copy_to_sockptr(optlen, &len, sizeof(int)))
        return -EFAULT;
    return 0;
}

int sock_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen)
{
    return sk_getsockopt(sock->sk, level, optname, USER_SOCKPTR(optval), USER_SOCKPTR(optlen));
}

// ---- Wrappers and refusers for operation tables ----

int sock_common_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen)
{
    struct sock *sk = sock->sk;
    return READ_ONCE(sk->sk_prot)->getsockopt(sk, level, optname, optval, optlen);
}

int sock_common_setsockopt(struct socket *sock, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    struct sock *sk = sock->sk;
    return READ_ONCE(sk->sk_prot)->setsockopt(sk, level, optname, optval, optlen);
}

int sock_common_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
    struct sock *sk = sock->sk;
    int addr_len = 0;
    int err = sk->sk_prot->recvmsg(sk, msg, size, flags, &addr_len);
    if (err >= 0)
        msg->msg_namelen = addr_len;
    return err;
}

int sock_bind_add(struct sock *sk, struct sockaddr *addr, int addr_len)
{
    if (!sk->sk_prot->bind_add)
        return -EOPNOTSUPP;
    return sk->sk_prot->bind_add(sk, addr, addr_len);
}

int sock_no_bind(struct socket *, struct sockaddr *, int) { return -EOPNOTSUPP; }
int sock_no_connect(struct socket *, struct sockaddr *, int, int) { return -EOPNOTSUPP; }
int sock_no_socketpair(struct socket *, struct socket *) { return -EOPNOTSUPP; }
int sock_no_accept(struct socket *, struct socket *, int, bool) { return -EOPNOTSUPP; }
int sock_no_getname(struct socket *, struct sockaddr *, int) { return -EOPNOTSUPP; }
int sock_no_ioctl(struct socket *, unsigned int, unsigned long) { return -EOPNOTSUPP; }
int sock_no_listen(struct socket *, int) { return -EOPNOTSUPP; }
int sock_no_shutdown(struct socket *, int) { return -EOPNOTSUPP; }
int sock_no_sendmsg(struct socket *, struct msghdr *, size_t) { return -EOPNOTSUPP; }
int sock_no_sendmsg_locked(struct sock *sk, struct msghdr *msg, size_t len) { return -EOPNOTSUPP; }
int sock_no_recvmsg(struct socket *, struct msghdr *, size_t, int) { return -EOPNOTSUPP; }
int sock_no_mmap(struct file *file, struct socket *sock, struct vm_area_struct *vma) { return -ENODEV; }
