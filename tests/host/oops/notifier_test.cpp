// Notifier chains: priority order, duplicate and missing blocks, the stop
// bit, the transactional (robust) calls and the error conversions.
#include <gtest/gtest.h>

#include <host/layer.h>
#include <norix/init.h>
#include <norix/notifier.h>

#include <string>
#include <vector>

enum system_states system_state = SYSTEM_RUNNING;

// Sleepable RCU as the boot stand-in provides it.
int init_srcu_struct(struct srcu_struct *ssp) { return ssp->readers = 0; }
int srcu_read_lock(struct srcu_struct *ssp) { return ++ssp->readers, 0; }
void srcu_read_unlock(struct srcu_struct *ssp, int idx) { --ssp->readers; }
static int srcu_syncs;
void synchronize_srcu(struct srcu_struct *ssp)
{
    EXPECT_EQ(ssp->readers, 0);
    srcu_syncs++;
}

namespace {

struct rec_block {
    struct notifier_block nb;
    std::string name;
    int result;
    std::vector<std::string> *log;
};

int record(struct notifier_block *nb, unsigned long val, void *v)
{
    auto *b = reinterpret_cast<rec_block *>(nb);
    b->log->push_back(b->name + ":" + std::to_string(val));
    return b->result;
}

rec_block make(std::vector<std::string> *log, const char *name, int prio, int result = NOTIFY_DONE)
{
    rec_block b = {};
    b.nb.notifier_call = record;
    b.nb.priority = prio;
    b.name = name;
    b.result = result;
    b.log = log;
    return b;
}

TEST(Notifier, PriorityOrderAndRegistrationErrors)
{
    std::vector<std::string> log;
    RAW_NOTIFIER_HEAD(chain);
    rec_block a = make(&log, "a0", 0), b = make(&log, "b10", 10), c = make(&log, "c0", 0);
    EXPECT_EQ(raw_notifier_chain_register(&chain, &a.nb), 0);
    EXPECT_EQ(raw_notifier_chain_register(&chain, &b.nb), 0);
    EXPECT_EQ(raw_notifier_chain_register(&chain, &c.nb), 0);
    EXPECT_EQ(raw_notifier_call_chain(&chain, 5, nullptr), NOTIFY_DONE);
    EXPECT_EQ(log, (std::vector<std::string>{"b10:5", "a0:5", "c0:5"}));

    unsigned long warns = host_warn_count();
    EXPECT_EQ(raw_notifier_chain_register(&chain, &a.nb), -EEXIST);
    EXPECT_EQ(host_warn_count(), warns + 1);
    EXPECT_EQ(raw_notifier_chain_unregister(&chain, &a.nb), 0);
    EXPECT_EQ(raw_notifier_chain_unregister(&chain, &a.nb), -ENOENT);
    log.clear();
    raw_notifier_call_chain(&chain, 1, nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"b10:1", "c0:1"}));
}

TEST(Notifier, UniquePriority)
{
    std::vector<std::string> log;
    BLOCKING_NOTIFIER_HEAD(chain);
    rec_block a = make(&log, "a", 3), b = make(&log, "b", 3), c = make(&log, "c", 4);
    EXPECT_EQ(blocking_notifier_chain_register_unique_prio(&chain, &a.nb), 0);
    EXPECT_EQ(blocking_notifier_chain_register_unique_prio(&chain, &b.nb), -EBUSY);
    EXPECT_EQ(blocking_notifier_chain_register_unique_prio(&chain, &c.nb), 0);

    ATOMIC_NOTIFIER_HEAD(achain);
    EXPECT_TRUE(atomic_notifier_call_chain_is_empty(&achain));
    EXPECT_EQ(atomic_notifier_chain_register_unique_prio(&achain, &b.nb), 0);
    EXPECT_EQ(atomic_notifier_chain_register_unique_prio(&achain, &a.nb), -EBUSY);
    EXPECT_FALSE(atomic_notifier_call_chain_is_empty(&achain));
}

TEST(Notifier, StopBitEndsTheWalkAndRobustCallsRollBack)
{
    std::vector<std::string> log;
    BLOCKING_NOTIFIER_HEAD(chain);
    rec_block a = make(&log, "a", 30, NOTIFY_OK), b = make(&log, "b", 20, NOTIFY_OK),
              bad = make(&log, "bad", 10, NOTIFY_BAD), d = make(&log, "d", 0);
    for (auto *x : {&a, &b, &bad, &d})
        blocking_notifier_chain_register(&chain, &x->nb);

    EXPECT_EQ(blocking_notifier_call_chain(&chain, 1, nullptr), NOTIFY_BAD);
    EXPECT_EQ(log, (std::vector<std::string>{"a:1", "b:1", "bad:1"}));

    // The blocks before the refusing one are told val_down; it is not.
    log.clear();
    EXPECT_EQ(blocking_notifier_call_chain_robust(&chain, 1, 2, nullptr), NOTIFY_BAD);
    EXPECT_EQ(log, (std::vector<std::string>{"a:1", "b:1", "bad:1", "a:2", "b:2"}));

    // Without a refusal nothing is rolled back; the last result counts.
    blocking_notifier_chain_unregister(&chain, &bad.nb);
    log.clear();
    EXPECT_EQ(blocking_notifier_call_chain_robust(&chain, 1, 2, nullptr), NOTIFY_DONE);
    EXPECT_EQ(log, (std::vector<std::string>{"a:1", "b:1", "d:1"}));

    RAW_NOTIFIER_HEAD(raw);
    rec_block first = make(&log, "first", 1, NOTIFY_STOP), second = make(&log, "second", 0);
    raw_notifier_chain_register(&raw, &first.nb);
    raw_notifier_chain_register(&raw, &second.nb);
    log.clear();
    EXPECT_EQ(raw_notifier_call_chain_robust(&raw, 7, 8, nullptr), NOTIFY_STOP);
    EXPECT_EQ(log, (std::vector<std::string>{"first:7"}));

    BLOCKING_NOTIFIER_HEAD(empty);
    EXPECT_EQ(blocking_notifier_call_chain(&empty, 1, nullptr), 0);
    EXPECT_EQ(blocking_notifier_call_chain_robust(&empty, 1, 2, nullptr), 0);
}

// A callback may remove its own block while the chain is being walked (a
// raw chain: the others wait for their readers on removal).
TEST(Notifier, CallbackUnregistersItself)
{
    static struct raw_notifier_head chain = RAW_NOTIFIER_INIT(chain);
    static std::vector<std::string> log;
    static struct notifier_block self, next;
    self.priority = 1;
    self.notifier_call = [](struct notifier_block *nb, unsigned long, void *) {
        log.push_back("self");
        raw_notifier_chain_unregister(&chain, nb);
        return NOTIFY_OK;
    };
    next.notifier_call = [](struct notifier_block *, unsigned long, void *) {
        log.push_back("next");
        return NOTIFY_OK;
    };
    raw_notifier_chain_register(&chain, &self);
    raw_notifier_chain_register(&chain, &next);
    EXPECT_EQ(raw_notifier_call_chain(&chain, 0, nullptr), NOTIFY_OK);
    EXPECT_EQ(raw_notifier_call_chain(&chain, 0, nullptr), NOTIFY_OK);
    EXPECT_EQ(log, (std::vector<std::string>{"self", "next", "next"}));
}

TEST(Notifier, SrcuChainWaitsForReadersOnRemoval)
{
    std::vector<std::string> log;
    struct srcu_notifier_head chain;
    srcu_init_notifier_head(&chain);
    rec_block a = make(&log, "a", 0);
    EXPECT_EQ(srcu_notifier_chain_register(&chain, &a.nb), 0);
    EXPECT_EQ(srcu_notifier_call_chain(&chain, 3, nullptr), NOTIFY_DONE);
    int before = srcu_syncs;
    EXPECT_EQ(srcu_notifier_chain_unregister(&chain, &a.nb), 0);
    EXPECT_EQ(srcu_syncs, before + 1);
    EXPECT_EQ(log, (std::vector<std::string>{"a:3"}));
}

TEST(Notifier, DieChainAndErrnoConversions)
{
    static struct die_args seen;
    static struct notifier_block nb;
    nb.notifier_call = [](struct notifier_block *, unsigned long val, void *v) {
        seen = *static_cast<struct die_args *>(v);
        return val == DIE_OOPS ? NOTIFY_STOP : NOTIFY_DONE;
    };
    register_die_notifier(&nb);
    EXPECT_EQ(notify_die(DIE_OOPS, "Oops", nullptr, 0x805, 6, 11), NOTIFY_STOP);
    EXPECT_STREQ(seen.str, "Oops");
    EXPECT_EQ(seen.err, 0x805);
    EXPECT_EQ(seen.trapnr, 6);
    EXPECT_EQ(seen.signr, 11);
    unregister_die_notifier(&nb);
    EXPECT_EQ(notify_die(DIE_OOPS, "Oops", nullptr, 0, 0, 11), NOTIFY_DONE);

    EXPECT_EQ(notifier_from_errno(0), NOTIFY_OK);
    EXPECT_EQ(notifier_from_errno(-EINVAL), 0x8000 | (1 + EINVAL));
    EXPECT_EQ(notifier_to_errno(notifier_from_errno(-EBUSY)), -EBUSY);
    EXPECT_EQ(notifier_to_errno(NOTIFY_OK), 0);
    EXPECT_EQ(notifier_to_errno(NOTIFY_STOP), 0);
}

}  // namespace
