// The Unix collector on random in-flight graphs, against a reachability
// model: after the process closes some sockets and a collection runs,
// exactly the sockets no open socket can reach through queued descriptors
// are released, the reachable ones keep every queued message, and all
// in-flight counts return to zero once everything is closed.
#include <gtest/gtest.h>
#include "skb_fixture.h"

#include <net/af_unix.h>
#include <net/scm.h>
#include <norix/cred.h>
#include <norix/file.h>
#include <norix/fs.h>
#include <norix/net.h>
#include <norix/skbuff.h>
#include <norix/slab.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>

#include <random>
#include <set>
#include <vector>

namespace {

struct fake_socket {
    struct socket_alloc alloc; // socket and its inode
    struct unix_sock u;
    struct file file;
    bool released;
};

std::vector<fake_socket *> sockets;
struct user_struct sender;

// The sender's open-file limit, which bounds descriptors in flight.
void give_current_limits(void)
{
    static struct signal_struct signal;
    for (auto &r : signal.rlim)
        r.rlim_cur = r.rlim_max = 1024;
    if (!current->signal)
        current->signal = &signal;
}

const struct proto_ops unix_like_ops = { .family = PF_UNIX };

fake_socket *make_socket(void)
{
    auto *s = new fake_socket();
    memset(&s->u, 0, sizeof(s->u));
    s->alloc.vfs_inode.i_mode = S_IFSOCK | 0777;
    s->alloc.socket.sk = &s->u.sk;
    s->alloc.socket.ops = &unix_like_ops;
    s->alloc.socket.file = &s->file;
    s->u.sk.sk_socket = &s->alloc.socket;
    s->u.sk.sk_state = TCP_CLOSE;
    skb_queue_head_init(&s->u.sk.sk_receive_queue);
    spin_lock_init(&s->u.lock);
    INIT_LIST_HEAD(&s->u.link);
    s->file.f_inode = &s->alloc.vfs_inode;
    atomic_long_set(&s->file.f_count, 1); // the process's descriptor
    return s;
}

fake_socket *of_file(struct file *f) { return container_of(f, fake_socket, file); }

} // namespace

// The last reference to a socket file releases the socket: its queue goes,
// and with it the references its messages carried.
void fput(struct file *file)
{
    if (atomic_long_dec_and_test(&file->f_count)) {
        fake_socket *s = of_file(file);
        ASSERT_FALSE(s->released);
        s->released = true;
        struct sk_buff *skb;
        while ((skb = skb_dequeue(&s->u.sk.sk_receive_queue)) != nullptr)
            kfree_skb(skb);
    }
}

struct scm_fp_list *scm_fp_dup(struct scm_fp_list *fpl)
{
    auto *copy = (struct scm_fp_list *)kmemdup(fpl, sizeof(*fpl), GFP_KERNEL);
    for (int i = 0; i < copy->count; i++)
        get_file(copy->fp[i]);
    copy->max = copy->count;
    return copy;
}

void __scm_destroy(struct scm_cookie *scm)
{
    struct scm_fp_list *fpl = scm->fp;
    if (!fpl)
        return;
    scm->fp = nullptr;
    for (int i = fpl->count - 1; i >= 0; i--)
        fput(fpl->fp[i]);
    kfree(fpl);
}

void put_pid(struct pid *pid) {}

namespace {

// Queues one message on `owner` carrying the files of `carried`, as a
// send would: the buffer holds its own references, the cookie's go.
void send_files(fake_socket *owner, const std::vector<fake_socket *> &carried)
{
    struct scm_cookie scm = {};
    scm.fp = (struct scm_fp_list *)kzalloc(sizeof(*scm.fp), GFP_KERNEL);
    scm.fp->max = SCM_MAX_FD;
    scm.fp->user = &sender;
    for (fake_socket *c : carried)
        scm.fp->fp[scm.fp->count++] = get_file(&c->file);

    struct sk_buff *skb = alloc_skb(0, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    skb->destructor = unix_destruct_scm;
    ASSERT_EQ(unix_attach_fds(&scm, skb), 0);
    skb_queue_tail(&owner->u.sk.sk_receive_queue, skb);
    __scm_destroy(&scm);
}

struct graph_case {
    unsigned seed;
    int nsockets;
    int nmessages;
};

class UnixGc : public SkbTest, public ::testing::WithParamInterface<graph_case> {};

TEST_P(UnixGc, CollectsExactlyTheUnreachable)
{
    const graph_case &gc = GetParam();
    std::mt19937 rng(gc.seed);
    give_current_limits();
    sockets.clear();
    for (int i = 0; i < gc.nsockets; i++)
        sockets.push_back(make_socket());

    std::vector<std::vector<int>> edges(gc.nsockets); // owner -> carried
    std::vector<int> queued(gc.nsockets);
    for (int m = 0; m < gc.nmessages; m++) {
        int owner = rng() % gc.nsockets;
        std::vector<fake_socket *> carried;
        int n = 1 + rng() % 3;
        for (int k = 0; k < n; k++) {
            int c = rng() % gc.nsockets;
            carried.push_back(sockets[c]);
            edges[owner].push_back(c);
        }
        send_files(sockets[owner], carried);
        queued[owner]++;
    }

    std::vector<bool> held(gc.nsockets);
    for (int i = 0; i < gc.nsockets; i++)
        held[i] = rng() % 4 == 0;

    // The model: what the held sockets reach through their queues.
    std::vector<bool> reach(held);
    std::vector<int> work;
    for (int i = 0; i < gc.nsockets; i++)
        if (held[i])
            work.push_back(i);
    while (!work.empty()) {
        int x = work.back();
        work.pop_back();
        for (int y : edges[x])
            if (!reach[y]) {
                reach[y] = true;
                work.push_back(y);
            }
    }

    for (int i = 0; i < gc.nsockets; i++)
        if (!held[i])
            fput(&sockets[i]->file);
    unix_gc();

    for (int i = 0; i < gc.nsockets; i++) {
        EXPECT_EQ(sockets[i]->released, !reach[i]) << "socket " << i << " seed " << gc.seed;
        if (reach[i]) {
            EXPECT_EQ((int)skb_queue_len(&sockets[i]->u.sk.sk_receive_queue), queued[i]) << "socket " << i;
            EXPECT_FALSE(test_bit(UNIX_GC_CANDIDATE, &sockets[i]->u.gc_flags));
        }
    }

    // A second collection with nothing changed finds nothing more.
    unix_gc();
    for (int i = 0; i < gc.nsockets; i++)
        EXPECT_EQ(sockets[i]->released, !reach[i]);

    for (int i = 0; i < gc.nsockets; i++)
        if (held[i])
            fput(&sockets[i]->file);
    unix_gc();
    for (int i = 0; i < gc.nsockets; i++)
        EXPECT_TRUE(sockets[i]->released) << "socket " << i;
    EXPECT_EQ(unix_tot_inflight, 0u);
    EXPECT_EQ(sender.unix_inflight, 0ul);
    for (fake_socket *s : sockets)
        delete s;
}

std::vector<graph_case> random_graphs()
{
    std::vector<graph_case> cases;
    for (unsigned seed = 1; seed <= 40; seed++)
        cases.push_back({ seed, 2 + (int)(seed % 12), (int)(seed % 5) * 6 + 1 });
    return cases;
}

INSTANTIATE_TEST_SUITE_P(RandomGraphs, UnixGc, ::testing::ValuesIn(random_graphs()));

// A socket a process still holds is never collected, even when the only
// other references to it are in its own queue.
class UnixGcFixed : public SkbTest {};

TEST_F(UnixGcFixed, HeldSelfReferenceStays)
{
    give_current_limits();
    fake_socket *a = make_socket();
    sockets = { a };
    send_files(a, { a });
    unix_gc();
    EXPECT_FALSE(a->released);
    EXPECT_EQ(skb_queue_len(&a->u.sk.sk_receive_queue), 1u);
    fput(&a->file);
    EXPECT_FALSE(a->released); // only its own queue holds it now
    unix_gc();
    EXPECT_TRUE(a->released);
    EXPECT_EQ(unix_tot_inflight, 0u);
    delete a;
}

} // namespace
