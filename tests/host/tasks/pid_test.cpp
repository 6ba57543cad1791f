// The PID allocator: numbering, wrap-around above the reserved range,
// exhaustion, requested numbers, nested namespaces and the identifier's
// life across attach, detach and RCU.
#include <norix/pid.h>
#include <norix/pid_namespace.h>
#include <norix/sched/task.h>
#include <norix/sched/signal.h>
#include <norix/slab.h>
#include <norix/xarray.h>
#include <host/layer.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

struct NodeCache : ::testing::Environment {
    void SetUp() override { radix_tree_init(); }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new NodeCache);

struct Pids : ::testing::Test {
    struct task_struct self {};
    struct task_struct reaper {};
    struct pid_namespace ns {};
    std::vector<struct pid *> held;
    int saved_pid_max = pid_max;

    void SetUp() override
    {
        self.flags = PF_KTHREAD;
        host_current_task = &self;
        init_ns(&ns, nullptr);
    }
    void init_ns(struct pid_namespace *n, struct pid_namespace *parent)
    {
        idr_init(&n->idr);
        n->pid_allocated = PIDNS_ADDING;
        n->child_reaper = &reaper;
        n->parent = parent;
        n->level = parent ? parent->level + 1 : 0;
        n->pid_cachep = kmem_cache_create("pid", sizeof(struct pid) + n->level * sizeof(struct upid), 0, 0,
                                          nullptr);
    }
    struct pid *take(struct pid_namespace *n, pid_t *set_tid = nullptr, size_t size = 0)
    {
        struct pid *p = alloc_pid(n, set_tid, size);
        if (!IS_ERR(p))
            held.push_back(p);
        return p;
    }
    void release(struct pid *p)
    {
        std::erase(held, p);
        free_pid(p);
    }
    void TearDown() override
    {
        while (!held.empty())
            release(held.back());
        host_rcu_flush();
        idr_destroy(&ns.idr);
        kmem_cache_destroy(ns.pid_cachep);
        pid_max = saved_pid_max;
        host_current_task = nullptr;
    }
};

TEST_F(Pids, BootFiguresAndMessage)
{
    host_take_log();
    pid_idr_init();
    EXPECT_NE(host_take_log().find("pid_max: default: 32768 minimum: 301\n"), std::string::npos);
    EXPECT_NE(init_pid_ns.pid_cachep, nullptr);
}

TEST_F(Pids, NumbersStartAtOneWrapToReservedEndAndRunOut)
{
    pid_max = 310;
    for (int nr = 1; nr < 310; nr++) {
        struct pid *p = take(&ns);
        ASSERT_FALSE(IS_ERR(p));
        ASSERT_EQ(pid_nr(p), nr);
        ASSERT_EQ(find_pid_ns(nr, &ns), p);
    }
    EXPECT_EQ(PTR_ERR(take(&ns)), -EAGAIN);

    // Numbers below the reserved end are not handed out again once the
    // cursor has passed it: 5 stays free, 305 is reused.
    release(find_pid_ns(5, &ns));
    release(find_pid_ns(305, &ns));
    struct pid *p = take(&ns);
    ASSERT_FALSE(IS_ERR(p));
    EXPECT_EQ(pid_nr(p), 305);
    EXPECT_EQ(PTR_ERR(take(&ns)), -EAGAIN);
    EXPECT_EQ(find_pid_ns(5, &ns), nullptr);
    EXPECT_EQ(ns.pid_allocated, PIDNS_ADDING + 308);
}

TEST_F(Pids, FailuresLeaveNothingTaken)
{
    long live = host_live_allocs();
    host_fail_alloc_after(0);
    EXPECT_EQ(PTR_ERR(take(&ns)), -ENOMEM);
    host_fail_alloc_after(-1);
    EXPECT_EQ(host_live_allocs(), live);

    // A namespace that stopped admitting new identifiers.
    disable_pid_allocation(&ns);
    EXPECT_EQ(PTR_ERR(take(&ns)), -ENOMEM);
    ns.pid_allocated |= PIDNS_ADDING;
    struct pid *p = take(&ns);
    ASSERT_FALSE(IS_ERR(p));
    EXPECT_EQ(pid_nr(p), 2) << "the refused allocation's number was released";
}

TEST_F(Pids, RequestedNumbers)
{
    struct {
        pid_t tid;
        bool has_reaper;
        int expect; // 0: success
    } cases[] = {
        { 5, false, -EINVAL }, { 0, true, -EINVAL },       { 310, true, -EINVAL },
        { 1, false, 0 },       { 1, true, -EEXIST },       { 7, true, 0 },
        { 7, true, -EEXIST },
    };
    pid_max = 310;
    for (auto &c : cases) {
        ns.child_reaper = c.has_reaper ? &reaper : nullptr;
        pid_t tid = c.tid;
        struct pid *p = take(&ns, &tid, 1);
        if (c.expect)
            EXPECT_EQ(PTR_ERR(p), c.expect) << "tid " << c.tid;
        else
            EXPECT_EQ(IS_ERR(p) ? 0 : pid_nr(p), c.tid);
    }
    pid_t two[2] = { 1, 1 };
    EXPECT_EQ(PTR_ERR(take(&ns, two, 2)), -EINVAL) << "more numbers than levels";

    // Only the privileged may ask for numbers.
    self.flags = 0;
    pid_t tid = 9;
    EXPECT_EQ(PTR_ERR(take(&ns, &tid, 1)), -EPERM);
}

TEST_F(Pids, NestedNamespaceFirstFailureKeepsNumberOne)
{
    struct pid_namespace child {};
    init_ns(&child, &ns);
    pid_max = 303;
    for (int i = 1; i < 303; i++)
        ASSERT_FALSE(IS_ERR(take(&ns)));

    // The child namespace gives its number, the full parent refuses: the
    // child's cursor goes back so that its init still gets 1.
    EXPECT_EQ(PTR_ERR(take(&child)), -EAGAIN);
    release(find_pid_ns(302, &ns));
    struct pid *p = take(&child);
    ASSERT_FALSE(IS_ERR(p));
    EXPECT_EQ(pid_nr_ns(p, &child), 1);
    EXPECT_EQ(pid_nr_ns(p, &ns), 302);
    EXPECT_EQ(pid_nr(p), 302);
    EXPECT_EQ(ns_of_pid(p), &child);
    EXPECT_EQ(find_pid_ns(1, &child), p);

    // Its number in an unrelated namespace of the same depth is 0.
    struct pid_namespace other {};
    init_ns(&other, &ns);
    EXPECT_EQ(pid_nr_ns(p, &other), 0);
    EXPECT_EQ(pid_nr_ns(nullptr, &ns), 0);

    // The first process of the child namespace never started: freeing it
    // closes the namespace (warning if it has a reaper already).
    unsigned long warns = host_warn_count();
    child.child_reaper = nullptr;
    release(p);
    EXPECT_EQ(child.pid_allocated, 0u);
    EXPECT_EQ(host_warn_count(), warns);
    host_rcu_flush();
    idr_destroy(&child.idr);
    kmem_cache_destroy(child.pid_cachep);
    kmem_cache_destroy(other.pid_cachep);
}

TEST_F(Pids, TasksLinkAndTheLastDetachFreesTheNumber)
{
    struct signal_struct sig {};
    struct task_struct a {}, b {};
    a.signal = b.signal = &sig;
    struct pid *pa = take(&ns), *pb = take(&ns);
    ASSERT_FALSE(IS_ERR(pa));
    ASSERT_FALSE(IS_ERR(pb));
    a.thread_pid = pa;
    b.thread_pid = pb;
    sig.pids[PIDTYPE_TGID] = pa;
    attach_pid(&a, PIDTYPE_PID);
    attach_pid(&b, PIDTYPE_PID);
    attach_pid(&a, PIDTYPE_TGID);
    EXPECT_EQ(pid_task(pa, PIDTYPE_PID), &a);
    EXPECT_EQ(pid_task(pa, PIDTYPE_TGID), &a);
    EXPECT_EQ(pid_task(pb, PIDTYPE_TGID), nullptr);
    EXPECT_EQ(pid_task(nullptr, PIDTYPE_PID), nullptr);
    EXPECT_EQ(find_task_by_pid_ns(pid_nr(pb), &ns), &b);

    // Swapping the identifiers swaps the numbers the tasks carry.
    exchange_tids(&a, &b);
    EXPECT_EQ(a.thread_pid, pb);
    EXPECT_EQ(a.pid, pid_nr(pb));
    EXPECT_EQ(pid_task(pa, PIDTYPE_PID), &b);
    exchange_tids(&a, &b);

    // The identifier stays while any role still uses it.
    std::erase(held, pa);
    std::erase(held, pb);
    detach_pid(&a, PIDTYPE_PID);
    EXPECT_EQ(find_pid_ns(pid_nr(pa), &ns), pa);
    struct pid *ref = get_pid(pa);
    detach_pid(&a, PIDTYPE_TGID);
    EXPECT_EQ(find_pid_ns(pid_nr(pa), &ns), nullptr);
    host_rcu_flush();
    // A holder keeps the object, with no task on it.
    EXPECT_EQ(pid_task(ref, PIDTYPE_PID), nullptr);
    EXPECT_TRUE(thread_group_exited(ref));
    put_pid(ref);
    // The last identifier of a namespace that has a reaper going away is
    // reported, and the namespace closes.
    unsigned long warns = host_warn_count();
    detach_pid(&b, PIDTYPE_PID);
    host_rcu_flush();
    EXPECT_EQ(ns.pid_allocated, 0u);
    EXPECT_EQ(host_warn_count(), warns + 1);
}

} // namespace
