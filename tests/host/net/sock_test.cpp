// The socket object over the host layer: write memory keeping a closed
// socket alive until its last packet goes, the backlog drained in arrival
// order at release, buffer options capped, doubled and held at their
// minimums, option-memory limits, and control messages written into short
// buffers.
#include "skb_fixture.h"
#include <net/sock.h>
#include <net/scm.h>
#include <net/sock_reuseport.h>
#include <norix/smp.h>
#include <norix/net_namespace.h>

#include <vector>

namespace {

struct Env : ::testing::Environment {
    void SetUp() override
    {
        fake_pages_init();
        skb_init();
    }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new Env);

std::vector<u32> received_marks;
int destructed;

int record_backlog(struct sock *sk, struct sk_buff *skb)
{
    received_marks.push_back(skb->mark);
    kfree_skb(skb);
    return 0;
}

void count_destruct(struct sock *sk) { destructed++; }

struct proto test_proto = [] {
    struct proto p = {};
    p.obj_size = sizeof(struct sock);
    strcpy(p.name, "TEST");
    return p;
}();

struct sock *new_sock()
{
    struct sock *sk = sk_alloc(&init_net, AF_UNIX, GFP_KERNEL, &test_proto, 1);
    EXPECT_NE(sk, nullptr);
    sock_init_data(nullptr, sk);
    sk->sk_destruct = count_destruct;
    sk->sk_backlog_rcv = record_backlog;
    return sk;
}

TEST(Sock, WriteMemoryKeepsTheSocketUntilTheLastPacket)
{
    destructed = 0;
    struct sock *sk = new_sock();
    EXPECT_EQ(refcount_read(&sk->sk_wmem_alloc), 1u);
    struct sk_buff *a = sock_wmalloc(sk, 100, 1, GFP_KERNEL);
    struct sk_buff *b = sock_wmalloc(sk, 300, 1, GFP_KERNEL);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(sk_wmem_alloc_get(sk), (int)(a->truesize + b->truesize));
    sock_put(sk);
    EXPECT_EQ(destructed, 0);
    kfree_skb(a);
    EXPECT_EQ(destructed, 0);
    kfree_skb(b);
    EXPECT_EQ(destructed, 1);
}

TEST(Sock, WriteAllocationStopsAtTheSendBuffer)
{
    struct sock *sk = new_sock();
    sk->sk_sndbuf = 1;
    // The count includes its extra unit: 1 < 1 fails unless forced.
    EXPECT_EQ(sock_wmalloc(sk, 10, 0, GFP_KERNEL), nullptr);
    struct sk_buff *forced = sock_wmalloc(sk, 10, 1, GFP_KERNEL);
    ASSERT_NE(forced, nullptr);
    kfree_skb(forced);
    sock_put(sk);
}

TEST(Sock, BacklogDrainsInArrivalOrderAtRelease)
{
    received_marks.clear();
    struct sock *sk = new_sock();
    lock_sock(sk);
    for (u32 mark = 1; mark <= 3; mark++) {
        struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
        skb->mark = mark;
        spin_lock_bh(&sk->sk_lock.slock);
        ASSERT_TRUE(sock_owned_by_user(sk));
        ASSERT_EQ(sk_add_backlog(sk, skb, sk->sk_rcvbuf), 0);
        spin_unlock_bh(&sk->sk_lock.slock);
    }
    EXPECT_GT(sk->sk_backlog.len, 0);
    EXPECT_TRUE(received_marks.empty());
    release_sock(sk);
    EXPECT_EQ(received_marks, (std::vector<u32>{1, 2, 3}));
    EXPECT_EQ(sk->sk_backlog.len, 0);
    EXPECT_FALSE(sock_owned_by_user(sk));
    sock_put(sk);
}

TEST(Sock, BacklogRefusesOverTheLimit)
{
    struct sock *sk = new_sock();
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    sk->sk_backlog.len = sk->sk_rcvbuf;
    EXPECT_EQ(sk_add_backlog(sk, skb, sk->sk_rcvbuf - 1), -ENOBUFS);
    sk->sk_backlog.len = 0;
    kfree_skb(skb);
    sock_put(sk);
}

struct BufferCase {
    int optname, value, want_sndbuf, want_rcvbuf;
};

TEST(SockOptions, BufferSizesAreCappedDoubledAndKeptAboveTheMinimum)
{
    const BufferCase cases[] = {
        {7, -1, 2 * 180224, -1},   // unsigned minimum with wmem_max
        {7, 1, 4480, -1},          // doubled, then the send minimum
        {7, 5000, 10000, -1},
        {8, 1, -1, 2240},          // the receive minimum
        {8, 0x7fffffff, -1, 2 * 180224},
    };
    for (const BufferCase &c : cases) {
        struct sock *sk = new_sock();
        int v = c.value;
        ASSERT_EQ(sk_setsockopt(sk, SOL_SOCKET, c.optname, KERNEL_SOCKPTR(&v), sizeof(v)), 0);
        if (c.want_sndbuf >= 0) {
            EXPECT_EQ(sk->sk_sndbuf, c.want_sndbuf) << c.value;
            EXPECT_TRUE(sk->sk_userlocks & SOCK_SNDBUF_LOCK);
        }
        if (c.want_rcvbuf >= 0) {
            EXPECT_EQ(sk->sk_rcvbuf, c.want_rcvbuf) << c.value;
            EXPECT_TRUE(sk->sk_userlocks & SOCK_RCVBUF_LOCK);
        }
        int out = 0, len = 3;
        // Reads are cut to the caller's length and the length written back.
        ASSERT_EQ(sk_getsockopt(sk, SOL_SOCKET, c.optname, KERNEL_SOCKPTR(&out), KERNEL_SOCKPTR(&len)), 0);
        EXPECT_EQ(len, 3);
        sock_put(sk);
    }
}

TEST(SockOptions, ShortAndUnknownOptions)
{
    struct sock *sk = new_sock();
    int v = 1;
    EXPECT_EQ(sk_setsockopt(sk, SOL_SOCKET, 2, KERNEL_SOCKPTR(&v), 3), -EINVAL);
    EXPECT_EQ(sk_setsockopt(sk, SOL_SOCKET, 78, KERNEL_SOCKPTR(&v), sizeof(v)), -ENOPROTOOPT);
    EXPECT_EQ(sk_setsockopt(sk, SOL_SOCKET, 3, KERNEL_SOCKPTR(&v), sizeof(v)), -ENOPROTOOPT);
    int len = -1;
    EXPECT_EQ(sk_getsockopt(sk, SOL_SOCKET, 3, KERNEL_SOCKPTR(&v), KERNEL_SOCKPTR(&len)), -EINVAL);
    sock_put(sk);
}

TEST(SockMemory, OptionMemoryStaysStrictlyBelowTheLimit)
{
    struct sock *sk = new_sock();
    EXPECT_EQ(sock_kmalloc(sk, 10240, GFP_KERNEL), nullptr);
    void *p = sock_kmalloc(sk, 10239, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 10239);
    EXPECT_EQ(sock_kmalloc(sk, 1, GFP_KERNEL), nullptr);
    sock_kfree_s(sk, p, 10239);
    EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0);
    sock_put(sk);
}

// put_cmsg into a kernel control buffer of a given length.
struct CmsgCase {
    size_t buffer, data;
    size_t want_len;   // the length field written, 0 for none
    size_t want_used;  // control bytes consumed
    bool truncated;
};

TEST(ControlMessages, PutCmsgTruncatesRatherThanFails)
{
    // In terms of the header size: 12 bytes on the target, 16 on this host.
    const size_t h = sizeof(struct cmsghdr);
    const CmsgCase cases[] = {
        {64, 16, h + 16, CMSG_SPACE(16), false},
        {64, 5, h + 5, CMSG_SPACE(5), false}, // padded to a whole word
        {h + 4, 16, h + 4, h + 4, true},      // cut: the length field says so
        {h - 1, 4, 0, 0, true},               // no room for a header
        {h, 4, h, h, true},                   // a header without data
    };
    for (const CmsgCase &c : cases) {
        alignas(8) unsigned char buf[64];
        unsigned char data[16];
        memset(buf, 0xee, sizeof(buf));
        memset(data, 0x5a, sizeof(data));
        struct msghdr msg = {};
        msg.msg_control = buf;
        msg.msg_controllen = c.buffer;
        ASSERT_EQ(put_cmsg(&msg, SOL_SOCKET, 29, c.data, data), 0);
        auto *cm = reinterpret_cast<struct cmsghdr *>(buf);
        if (c.want_len) {
            EXPECT_EQ(cm->cmsg_len, c.want_len) << c.buffer << "/" << c.data;
            EXPECT_EQ(cm->cmsg_level, SOL_SOCKET);
            EXPECT_EQ(cm->cmsg_type, 29);
        } else {
            EXPECT_EQ(buf[0], 0xee);
        }
        EXPECT_EQ(c.buffer - msg.msg_controllen, c.want_used) << c.buffer << "/" << c.data;
        EXPECT_EQ(!!(msg.msg_flags & MSG_CTRUNC), c.truncated) << c.buffer << "/" << c.data;
    }
}

TEST(Reuseport, GroupGrowsPastItsFirstSizeAndKeepsSelecting)
{
    std::vector<struct sock *> socks;
    for (int i = 0; i < 129; i++)
        socks.push_back(new_sock());
    ASSERT_EQ(reuseport_alloc(socks[0], false), 0);
    for (int i = 1; i < 129; i++)
        ASSERT_EQ(reuseport_add_sock(socks[i], socks[0], false), 0) << i;
    // Every member points at the one grown group.
    for (struct sock *sk : socks)
        EXPECT_EQ(sk->sk_reuseport_cb, socks[0]->sk_reuseport_cb);
    // The hash picks a member by its high word: 0 the first, ~0 the last.
    EXPECT_EQ(reuseport_select_sock(socks[0], 0, nullptr, 0), socks[0]);
    EXPECT_EQ(reuseport_select_sock(socks[0], 0xffffffffu, nullptr, 0), socks[128]);
    // A socket already in a bigger group cannot join another.
    struct sock *other = new_sock();
    ASSERT_EQ(reuseport_alloc(other, false), 0);
    EXPECT_EQ(reuseport_add_sock(socks[5], other, false), -EBUSY);
    for (struct sock *sk : socks) {
        reuseport_detach_sock(sk);
        EXPECT_EQ(sk->sk_reuseport_cb, nullptr);
    }
    reuseport_detach_sock(other);
    rcu_barrier();
    for (struct sock *sk : socks)
        sock_put(sk);
    sock_put(other);
}

TEST(Reuseport, MembersOnTheCurrentCpuAndUnconnectedOnesArePreferred)
{
    struct sock *a = new_sock(), *b = new_sock(), *c = new_sock();
    int here = raw_smp_processor_id();
    ASSERT_EQ(reuseport_alloc(a, false), 0);
    ASSERT_EQ(reuseport_add_sock(b, a, false), 0);
    ASSERT_EQ(reuseport_add_sock(c, a, false), 0);
    reuseport_update_incoming_cpu(a, here + 1);
    reuseport_update_incoming_cpu(b, here);
    // Wherever the hash points, the member on this CPU wins.
    for (u32 hash : {0u, 0x60000000u, 0xffffffffu})
        EXPECT_EQ(reuseport_select_sock(a, hash, nullptr, 0), b) << hash;
    // A connected member is never chosen.
    b->sk_state = TCP_ESTABLISHED;
    EXPECT_NE(reuseport_select_sock(a, 0x60000000u, nullptr, 0), b);
    for (struct sock *sk : {a, b, c})
        reuseport_detach_sock(sk);
    rcu_barrier();
    for (struct sock *sk : {a, b, c})
        sock_put(sk);
}

} // namespace
