// The identity calls' rules on the calling task's creds: which changes need
// privilege, the saved-id rule of setreuid, calls that change nothing,
// and the sorted group list with its membership tests.
#include "support.h"
#include <norix/capability.h>
#include <norix/syscalls.h>
#include <norix/errno.h>
#include <norix/sched/signal.h>

namespace {

// The task also has a process record: the process limit is read when the
// real user changes.
class Ids : public CredTask {
protected:
    struct signal_struct sig {};
    void SetUp() override
    {
        CredTask::SetUp();
        for (auto &r : sig.rlim)
            r = { RLIM_INFINITY, RLIM_INFINITY };
        task.signal = &sig;
    }
    void TearDown() override
    {
        task.signal = nullptr;
        CredTask::TearDown();
    }
};

void unprivileged(struct cred *c, u32 uid, u32 euid, u32 suid)
{
    c->uid = KUIDT_INIT(uid);
    c->euid = c->fsuid = KUIDT_INIT(euid);
    c->suid = KUIDT_INIT(suid);
    c->cap_effective = c->cap_permitted = CAP_EMPTY_SET;
}

TEST_F(Ids, SetreuidMovesTheSavedIdOnlyAwayFromTheRealOne)
{
    become([](struct cred *c) { unprivileged(c, 1000, 1000, 2000); });
    // Back to the real id: the saved id stays.
    EXPECT_EQ(sys_setreuid(-1, 1000), 0);
    EXPECT_EQ(__kuid_val(cred()->suid), 2000u);
    // To the saved id, which is not the real one: the saved id follows.
    EXPECT_EQ(sys_setreuid(-1, 2000), 0);
    EXPECT_EQ(__kuid_val(cred()->euid), 2000u);
    EXPECT_EQ(__kuid_val(cred()->suid), 2000u);
    EXPECT_EQ(__kuid_val(cred()->fsuid), 2000u);
    // An id the task never had needs privilege, and nothing changes.
    EXPECT_EQ(sys_setreuid(-1, 3000), -EPERM);
    EXPECT_EQ(sys_setuid(0), -EPERM);
    EXPECT_EQ(__kuid_val(cred()->euid), 2000u);
}

TEST_F(Ids, CallsThatChangeNothing)
{
    become([](struct cred *c) { unprivileged(c, 1000, 1000, 1000); });
    const struct cred *before = cred();
    EXPECT_EQ(sys_setresuid(-1, -1, -1), 0);
    EXPECT_EQ(sys_setresgid(-1, -1, -1), 0);
    EXPECT_EQ(cred(), before); // not even a copy was installed
    // setfsuid answers the old id whatever it does.
    EXPECT_EQ(sys_setfsuid(-1), 1000);
    EXPECT_EQ(sys_setfsuid(5), 1000);
    EXPECT_EQ(__kuid_val(cred()->fsuid), 1000u);
    EXPECT_EQ(sys_setuid16(0xffff), -EINVAL);
}

TEST_F(Ids, GroupsAreSortedAndSearched)
{
    struct group_info *gi = groups_alloc(4);
    ASSERT_NE(gi, nullptr);
    const u32 gids[] = { 50, 7, 0xfffffff0, 7 };
    for (int i = 0; i < 4; i++)
        gi->gid[i] = KGIDT_INIT(gids[i]);
    groups_sort(gi);
    EXPECT_EQ(__kgid_val(gi->gid[0]), 7u);
    EXPECT_EQ(__kgid_val(gi->gid[1]), 7u);
    EXPECT_EQ(__kgid_val(gi->gid[2]), 50u);
    EXPECT_EQ(__kgid_val(gi->gid[3]), 0xfffffff0u);
    EXPECT_TRUE(groups_search(gi, KGIDT_INIT(0xfffffff0)));
    EXPECT_FALSE(groups_search(gi, KGIDT_INIT(8)));
    EXPECT_FALSE(groups_search(nullptr, KGIDT_INIT(7)));

    EXPECT_EQ(set_current_groups(gi), 0);
    put_group_info(gi);
    become([](struct cred *c) { c->fsgid = KGIDT_INIT(99); c->egid = KGIDT_INIT(98); });
    EXPECT_TRUE(in_group_p(KGIDT_INIT(50)));
    EXPECT_TRUE(in_group_p(KGIDT_INIT(99)));
    EXPECT_FALSE(in_group_p(KGIDT_INIT(98)));
    EXPECT_TRUE(in_egroup_p(KGIDT_INIT(98)));
    EXPECT_EQ(groups_alloc(-1), nullptr);
}

} // namespace
