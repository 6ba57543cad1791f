// Credentials and the capability policy: which capability a cred holds in
// which namespace, the capset rules, set-id fix-ups, prctl options, and
// the capget and capset calls over user memory.
#include "support.h"
#include <norix/capability.h>
#include <norix/uaccess.h>
#include <norix/errno.h>
#include <host/layer.h>

namespace {

constexpr u64 bit(int cap) { return 1ULL << cap; }

using Creds = CredTask;

TEST_F(Creds, CapableFollowsNamespaceOwnership)
{
    auto mine = make_child_ns(&init_user_ns, 1000);
    auto theirs = make_child_ns(&init_user_ns, 2000);
    auto grandchild = make_child_ns(mine.get(), 1000);
    become([](struct cred *c) {
        c->euid = KUIDT_INIT(1000);
        c->cap_effective = CAP_EMPTY_SET;
    });
    // No capability in its own namespace, every one in a child it owns
    // (and below it), none in a sibling owned by someone else.
    EXPECT_NE(cap_capable(cred(), &init_user_ns, CAP_SYS_ADMIN, 0), 0);
    EXPECT_EQ(cap_capable(cred(), mine.get(), CAP_SYS_ADMIN, 0), 0);
    EXPECT_EQ(cap_capable(cred(), grandchild.get(), CAP_NET_ADMIN, 0), 0);
    EXPECT_NE(cap_capable(cred(), theirs.get(), CAP_SYS_ADMIN, 0), 0);

    // A cred inside the child has only its effective set there, and
    // nothing in the parent.
    struct cred inner = *cred();
    inner.user_ns = mine.get();
    inner.cap_effective = { bit(CAP_KILL) };
    EXPECT_EQ(cap_capable(&inner, mine.get(), CAP_KILL, 0), 0);
    EXPECT_NE(cap_capable(&inner, mine.get(), CAP_SETUID, 0), 0);
    EXPECT_NE(cap_capable(&inner, &init_user_ns, CAP_KILL, 0), 0);

    task.flags = 0;
    EXPECT_FALSE(capable(CAP_SYS_ADMIN));
    EXPECT_EQ(task.flags & PF_SUPERPRIV, 0u);
    EXPECT_TRUE(ns_capable(mine.get(), CAP_SYS_ADMIN));
    EXPECT_EQ(task.flags & PF_SUPERPRIV, (unsigned)PF_SUPERPRIV);
}

TEST_F(Creds, CapsetRules)
{
    const u64 P = bit(CAP_KILL) | bit(CAP_CHOWN) | bit(CAP_NET_RAW);
    become([&](struct cred *c) {
        c->cap_permitted = c->cap_effective = { P };
        c->cap_inheritable = { bit(CAP_NET_RAW) };
        c->cap_ambient = { bit(CAP_NET_RAW) };
        c->cap_bset = CAP_FULL_SET;
    });
    struct Case {
        const char *what;
        u64 e, i, p;
        int want;
    } cases[] = {
        { "same sets", P, bit(CAP_NET_RAW), P, 0 },
        { "effective beyond permitted", P | bit(CAP_SYS_ADMIN), 0, P, -EPERM },
        { "permitted beyond old permitted", P, 0, P | bit(CAP_SYS_ADMIN), -EPERM },
        { "inheritable beyond old I and P without CAP_SETPCAP", 0, bit(CAP_SYS_ADMIN), P, -EPERM },
        { "inheritable within old P", 0, bit(CAP_KILL), P, 0 },
    };
    for (const auto &c : cases) {
        struct cred *n = prepare_creds();
        kernel_cap_t e = { c.e }, i = { c.i }, p = { c.p };
        EXPECT_EQ(cap_capset(n, cred(), &e, &i, &p), c.want) << c.what;
        abort_creds(n);
    }

    // Lowering P lowers the ambient set with it.
    struct cred *n = prepare_creds();
    kernel_cap_t e = { bit(CAP_KILL) }, i = { bit(CAP_NET_RAW) }, p = { bit(CAP_KILL) };
    ASSERT_EQ(cap_capset(n, cred(), &e, &i, &p), 0);
    EXPECT_EQ(n->cap_ambient.val, 0u);
    abort_creds(n);

    // With CAP_SETPCAP, I may go beyond P, but never beyond the bounding set.
    become([&](struct cred *c) {
        c->cap_effective = { P | bit(CAP_SETPCAP) };
        c->cap_permitted = { P | bit(CAP_SETPCAP) };
        c->cap_bset = { P | bit(CAP_SETPCAP) | bit(CAP_SYS_ADMIN) };
    });
    n = prepare_creds();
    e = {0}, p = cred()->cap_permitted;
    i = { bit(CAP_SYS_ADMIN) };
    EXPECT_EQ(cap_capset(n, cred(), &e, &i, &p), 0);
    i = { bit(CAP_SYS_TIME) };
    EXPECT_EQ(cap_capset(n, cred(), &e, &i, &p), -EPERM);
    abort_creds(n);
}

TEST_F(Creds, SetuidFixups)
{
    become([](struct cred *c) { c->cap_ambient = { bit(CAP_KILL) }; c->cap_inheritable = { bit(CAP_KILL) }; });
    auto leave_root = [&](unsigned securebits) {
        const struct cred *old = cred();
        struct cred *n = prepare_creds();
        n->securebits = securebits;
        n->uid = n->euid = n->suid = KUIDT_INIT(1000);
        EXPECT_EQ(cap_task_fix_setuid(n, old, LSM_SETID_RES), 0);
        return n;
    };
    struct cred *n = leave_root(0);
    EXPECT_EQ(n->cap_permitted.val, 0u);
    EXPECT_EQ(n->cap_effective.val, 0u);
    EXPECT_EQ(n->cap_ambient.val, 0u);
    abort_creds(n);

    // Keeping capabilities keeps P; E follows the euid, A is always lost.
    become([](struct cred *c) { c->securebits = issecure_mask(SECURE_KEEP_CAPS); });
    n = leave_root(issecure_mask(SECURE_KEEP_CAPS));
    EXPECT_EQ(n->cap_permitted.val, CAP_VALID_MASK);
    EXPECT_EQ(n->cap_effective.val, 0u);
    EXPECT_EQ(n->cap_ambient.val, 0u);
    abort_creds(n);

    // fsuid away from root drops exactly the file-system set.
    n = prepare_creds();
    n->fsuid = KUIDT_INIT(1000);
    EXPECT_EQ(cap_task_fix_setuid(n, cred(), LSM_SETID_FS), 0);
    const u64 fs = bit(0) | bit(1) | bit(2) | bit(3) | bit(4) | bit(9) | bit(27) | bit(32);
    EXPECT_EQ(n->cap_effective.val, CAP_VALID_MASK & ~fs);
    EXPECT_EQ(cap_task_fix_setuid(n, cred(), 3), -EINVAL);
    abort_creds(n);

    // Nothing at all with the no-fixup bit.
    become([](struct cred *c) { c->securebits = issecure_mask(SECURE_NO_SETUID_FIXUP); });
    n = leave_root(0);
    EXPECT_EQ(n->cap_permitted.val, CAP_VALID_MASK);
    abort_creds(n);
}

TEST_F(Creds, PrctlOptions)
{
    EXPECT_EQ(cap_task_prctl(23, CAP_SYS_ADMIN, 0, 0, 0), 1);
    EXPECT_EQ(cap_task_prctl(23, 41, 0, 0, 0), -EINVAL);
    EXPECT_EQ(cap_task_prctl(24, CAP_SYS_ADMIN, 0, 0, 0), 0);
    EXPECT_EQ(cap_task_prctl(23, CAP_SYS_ADMIN, 0, 0, 0), 0);

    // Secure bits: the value in force may be set again; a lock bit may
    // not be cleared, nor its bit changed; unknown bits are refused.
    EXPECT_EQ(cap_task_prctl(28, 0x30, 0, 0, 0), 0); // keep caps, locked
    EXPECT_EQ(cap_task_prctl(27, 0, 0, 0, 0), 0x30);
    EXPECT_EQ(cap_task_prctl(28, 0x30, 0, 0, 0), 0);
    EXPECT_EQ(cap_task_prctl(28, 0x20, 0, 0, 0), -EPERM);
    EXPECT_EQ(cap_task_prctl(28, 0x10, 0, 0, 0), -EPERM);
    EXPECT_EQ(cap_task_prctl(28, 0x130, 0, 0, 0), -EPERM);
    EXPECT_EQ(cap_task_prctl(7, 0, 0, 0, 0), 1);
    EXPECT_EQ(cap_task_prctl(8, 0, 0, 0, 0), -EPERM); // locked
    EXPECT_EQ(cap_task_prctl(8, 2, 0, 0, 0), -EINVAL);

    // Ambient: only what is both permitted and inheritable.
    EXPECT_EQ(cap_task_prctl(47, 2, CAP_KILL, 0, 0), -EPERM);
    become([](struct cred *c) { c->cap_inheritable = { bit(CAP_KILL) }; });
    EXPECT_EQ(cap_task_prctl(47, 2, CAP_KILL, 0, 0), 0);
    EXPECT_EQ(cap_task_prctl(47, 1, CAP_KILL, 0, 0), 1);
    EXPECT_EQ(cap_task_prctl(47, 3, CAP_KILL, 0, 0), 0);
    EXPECT_EQ(cap_task_prctl(47, 1, CAP_KILL, 0, 0), 0);
    EXPECT_EQ(cap_task_prctl(47, 4, 1, 0, 0), -EINVAL);
    EXPECT_EQ(cap_task_prctl(47, 9, CAP_KILL, 0, 0), -EINVAL);
    EXPECT_EQ(cap_task_prctl(47, 2, 41, 0, 0), -EINVAL);
    EXPECT_EQ(cap_task_prctl(1, 0, 0, 0, 0), -ENOSYS);

    // Without CAP_SETPCAP the bounding set stays.
    become([](struct cred *c) { cap_lower(c->cap_effective, CAP_SETPCAP); });
    EXPECT_EQ(cap_task_prctl(24, CAP_KILL, 0, 0, 0), -EPERM);
}

TEST_F(Creds, CommitClearsParentDeathSignalOnlyWhenPrivilegeChanges)
{
    become([](struct cred *c) { c->cap_permitted = c->cap_effective = { bit(CAP_KILL) }; });
    task.pdeath_signal = 9;
    become([](struct cred *c) { c->cap_permitted = { 0 }; c->cap_effective = { 0 }; });
    EXPECT_EQ(task.pdeath_signal, 9);
    become([](struct cred *c) { c->cap_permitted = { bit(CAP_KILL) }; });
    EXPECT_EQ(task.pdeath_signal, 0);
    task.pdeath_signal = 9;
    become([](struct cred *c) { c->fsuid = KUIDT_INIT(5); });
    EXPECT_EQ(task.pdeath_signal, 0);

    // Overrides change only the subjective creds, and nest.
    const struct cred *real = task.real_cred;
    struct cred *other = prepare_creds();
    other->euid = KUIDT_INIT(77);
    const struct cred *old = override_creds(other);
    EXPECT_EQ(task.cred, other);
    EXPECT_EQ(task.real_cred, real);
    revert_creds(old);
    EXPECT_EQ(task.cred, real);
    put_cred(other);
    const struct cred *got = get_task_cred(&task);
    EXPECT_EQ(got, real);
    put_cred(got);
}

class CapCalls : public CredTask {
protected:
    struct {
        struct __user_cap_header_struct header;
        struct __user_cap_data_struct data[2];
        u32 guard;
    } user = {};
    static constexpr unsigned long UBASE = 0x20000;
    void SetUp() override
    {
        CredTask::SetUp();
        host_user_map(UBASE, &user, sizeof(user));
    }
    void TearDown() override
    {
        host_user_unmap_all();
        CredTask::TearDown();
    }
    struct __user_cap_header_struct *uheader() { return (struct __user_cap_header_struct *)UBASE; }
    struct __user_cap_data_struct *udata() { return (struct __user_cap_data_struct *)(UBASE + sizeof(user.header)); }
};

TEST_F(CapCalls, VersionsAndCopies)
{
    user.header.version = 0x12345678;
    EXPECT_EQ(sys_capget(uheader(), nullptr), 0);
    EXPECT_EQ(user.header.version, 0x20080522u);
    user.header.version = 0x12345678;
    EXPECT_EQ(sys_capget(uheader(), udata()), -EINVAL);
    EXPECT_EQ(user.header.version, 0x20080522u);

    // Version 1 moves exactly one element.
    user.header.version = 0x19980330;
    user.data[1].effective = 0xdead;
    EXPECT_EQ(sys_capget(uheader(), udata()), 0);
    EXPECT_EQ(user.data[0].effective, 0xffffffffu);
    EXPECT_EQ(user.data[1].effective, 0xdeadu);
    user.header.version = 0x20080522;
    EXPECT_EQ(sys_capget(uheader(), udata()), 0);
    EXPECT_EQ(user.data[1].permitted, 0x1ffu);
    user.header.pid = -1;
    EXPECT_EQ(sys_capget(uheader(), udata()), -EINVAL);
    user.header.pid = 4242;
    EXPECT_EQ(sys_capget(uheader(), udata()), -ESRCH);
    EXPECT_EQ(sys_capget((struct __user_cap_header_struct *)0x90000, udata()), -EFAULT);

    // capset with version 1 clears capabilities 32 to 40.
    user.header = { 0x19980330, 0 };
    user.data[0] = { 0xffffffff, 0xffffffff, 0 };
    EXPECT_EQ(sys_capset(uheader(), udata()), 0);
    EXPECT_EQ(cred()->cap_permitted.val, 0xffffffffULL);
    EXPECT_EQ(cred()->cap_effective.val, 0xffffffffULL);

    // Only one's own sets.
    user.header = { 0x20080522, 4242 };
    EXPECT_EQ(sys_capset(uheader(), udata()), -EPERM);
    user.header = { 0x20080522, 100 };
    user.data[0] = { 0x1, 0x1, 0 };
    user.data[1] = { 0, 0, 0 };
    EXPECT_EQ(sys_capset(uheader(), udata()), 0);
    EXPECT_EQ(cred()->cap_permitted.val, 1u);
    // Raising permitted again fails.
    user.data[0] = { 0x3, 0x3, 0 };
    EXPECT_EQ(sys_capset(uheader(), udata()), -EPERM);
    EXPECT_EQ(cred()->cap_permitted.val, 1u);
}

} // namespace
