// User-namespace id maps: the line parser and its limits, who may write
// which map, setgroups, translation through five and through more extents,
// and how a map reads back.
#include "support.h"
#include <norix/uaccess.h>
#include <norix/slab.h>
#include <norix/errno.h>
#include <host/layer.h>
#include <string>

namespace {

class IdMaps : public CredTask {
protected:
    static constexpr unsigned long UBUF = 0x30000;
    char text[8192] = {};
    std::unique_ptr<struct user_namespace> ns;
    void SetUp() override
    {
        CredTask::SetUp();
        host_user_map(UBUF, text, sizeof(text));
        ns = make_child_ns(&init_user_ns, 1000, 1000);
    }
    void TearDown() override
    {
        for (auto *map : { &ns->uid_map, &ns->gid_map, &ns->projid_map })
            if (map->nr_extents > UID_GID_MAP_MAX_BASE_EXTENTS) {
                kfree(map->forward);
                kfree(map->reverse);
            }
        host_user_unmap_all();
        CredTask::TearDown();
    }
    ssize_t write_map(int kind, const std::string &s, loff_t pos = 0)
    {
        memcpy(text, s.data(), s.size());
        auto *f = kind == USERNS_UID_MAP ? proc_uid_map_write : kind == USERNS_GID_MAP ? proc_gid_map_write
                                                                                      : proc_projid_map_write;
        return f(ns.get(), cred(), (const char *)UBUF, s.size(), &pos);
    }
    ssize_t write_setgroups(const std::string &s)
    {
        memcpy(text, s.data(), s.size());
        loff_t pos = 0;
        return proc_setgroups_write(ns.get(), (const char *)UBUF, s.size(), &pos);
    }
    // An unprivileged owner: uid and gid 1000, no capabilities.
    void become_owner()
    {
        become([](struct cred *c) {
            c->uid = c->euid = c->suid = c->fsuid = KUIDT_INIT(1000);
            c->gid = c->egid = c->sgid = c->fsgid = KGIDT_INIT(1000);
            c->cap_effective = c->cap_permitted = CAP_EMPTY_SET;
        });
    }
};

TEST_F(IdMaps, ParserAcceptsAndRejects)
{
    struct Case {
        std::string text;
        ssize_t want; // the byte count, or the error
    } cases[] = {
        { "0 1000 1\n", 0 },
        { "0 1000 1 \n", 0 },
        { "0\t1000\t1", 0 },
        { "  0   1000   10\n5000 70000 3\n", 0 },
        { "0 0", -EINVAL },
        { "0 0 0", -EINVAL },
        { "0 0 1 x", -EINVAL },
        { "0 0 1\n\n1 1 1\n", -EINVAL },
        { "4294967295 0 1", -EINVAL },
        { "0 4294967295 1", -EINVAL },
        { "4294967290 0 10", -EINVAL },
        { "0 0 10\n5 100 1", -EINVAL },   // first ids overlap
        { "0 100 10\n50 105 1", -EINVAL }, // lower ids overlap
        { "a 0 1", -EINVAL },
        { "", -EINVAL },
    };
    for (const auto &c : cases) {
        ns = make_child_ns(&init_user_ns, 1000, 1000);
        ssize_t got = write_map(USERNS_UID_MAP, c.text);
        EXPECT_EQ(got, c.want ? c.want : (ssize_t)c.text.size()) << '"' << c.text << '"';
        if (c.want)
            EXPECT_EQ(ns->uid_map.nr_extents, 0u) << c.text;
    }
}

TEST_F(IdMaps, WrittenOnceAtOffsetZeroAndShort)
{
    EXPECT_EQ(write_map(USERNS_UID_MAP, "0 0 1", 1), -EINVAL);
    EXPECT_EQ(write_map(USERNS_UID_MAP, std::string(4096, ' ')), -EINVAL);
    EXPECT_EQ(write_map(USERNS_UID_MAP, "0 1000 1"), 8);
    EXPECT_EQ(write_map(USERNS_UID_MAP, "1 2000 1"), -EPERM);
    EXPECT_EQ(from_kuid(ns.get(), KUIDT_INIT(1000)), 0u);
    EXPECT_EQ(make_kuid(ns.get(), 0).val, 1000u);
    EXPECT_EQ(make_kuid(ns.get(), 1).val, (u32)-1);
    EXPECT_EQ(from_kuid_munged(ns.get(), KUIDT_INIT(5)), 65534u);
}

TEST_F(IdMaps, OwnerMayMapOnlyItselfWithoutPrivilege)
{
    become_owner();
    EXPECT_EQ(write_map(USERNS_UID_MAP, "0 1000 2"), -EPERM);
    EXPECT_EQ(ns->uid_map.nr_extents, 0u);
    EXPECT_EQ(write_map(USERNS_UID_MAP, "0 1001 1"), -EPERM);
    EXPECT_EQ(write_map(USERNS_UID_MAP, "0 1000 1\n"), 9);

    // The gid map only once setgroups is denied.
    EXPECT_EQ(write_map(USERNS_GID_MAP, "0 1000 1"), -EPERM);
    EXPECT_EQ(write_setgroups("deny "), 5);
    EXPECT_FALSE(userns_may_setgroups(ns.get()));
    EXPECT_EQ(write_map(USERNS_GID_MAP, "0 1000 1"), 8);
    EXPECT_EQ(write_setgroups("allow\n"), -EPERM);
    EXPECT_EQ(write_setgroups("deny"), -EPERM); // gid map already written

    // Project ids need nothing.
    EXPECT_EQ(write_map(USERNS_PROJID_MAP, "0 0 100"), 7);
}

TEST_F(IdMaps, SetgroupsWrites)
{
    EXPECT_EQ(write_setgroups("allow\n"), 6);
    EXPECT_EQ(write_setgroups("maybe"), -EINVAL);
    EXPECT_EQ(write_setgroups("allowx"), -EINVAL);
    EXPECT_EQ(write_setgroups("allow   "), -EINVAL); // 8 bytes: too long
    EXPECT_EQ(write_setgroups("deny"), 4);
    EXPECT_EQ(write_setgroups("allow"), -EPERM);
    char line[32];
    EXPECT_GT(proc_setgroups_show(ns.get(), line, sizeof(line)), 0);
    EXPECT_STREQ(line, "deny\n");
    // The initial namespace allows it and has a gid map.
    EXPECT_TRUE(userns_may_setgroups(&init_user_ns));
}

TEST_F(IdMaps, ManyExtentsSortAndTranslateLikeFew)
{
    // 340 lines in descending order of first; each maps one id.
    std::string s;
    for (int k = 339; k >= 0; k--)
        s += std::to_string(k) + " " + std::to_string(1000 + k) + " 1\n";
    ASSERT_LT(s.size(), 4096u); // fits a single write
    EXPECT_EQ(write_map(USERNS_UID_MAP, s), (ssize_t)s.size());
    EXPECT_EQ(ns->uid_map.nr_extents, 340u);
    for (u32 id : { 0u, 9u, 10u, 123u, 339u }) {
        EXPECT_EQ(make_kuid(ns.get(), id).val, 1000 + id);
        EXPECT_EQ(from_kuid(ns.get(), KUIDT_INIT(1000 + id)), id);
    }
    EXPECT_EQ(make_kuid(ns.get(), 340).val, (u32)-1);
    char line[64];
    EXPECT_GT(userns_map_show_line(ns.get(), &init_user_ns, USERNS_UID_MAP, 0, line, sizeof(line)), 0);
    EXPECT_STREQ(line, "         0       1000          1\n");
    EXPECT_EQ(userns_map_show_line(ns.get(), &init_user_ns, USERNS_UID_MAP, 340, line, sizeof(line)), 0);

    // A 341st line is refused, and the map stays empty.
    EXPECT_EQ(write_map(USERNS_GID_MAP, s + "5000 5000 1\n"), -EINVAL);
    EXPECT_EQ(ns->gid_map.nr_extents, 0u);
}

TEST_F(IdMaps, SixExtentsTranslateAsFive)
{
    const char *five = "0 100 1\n1 200 1\n2 300 1\n3 400 1\n4 500 1\n";
    EXPECT_GT(write_map(USERNS_UID_MAP, five), 0);
    EXPECT_GT(write_map(USERNS_GID_MAP, std::string(five) + "5 600 1\n"), 0);
    for (u32 id = 0; id < 5; id++) {
        EXPECT_EQ(make_kuid(ns.get(), id).val, make_kgid(ns.get(), id).val);
        EXPECT_EQ(from_kgid(ns.get(), KGIDT_INIT(100 * (id + 1))), id);
    }
    EXPECT_EQ(make_kgid(ns.get(), 5).val, 600u);
    // In the order written for five; the parent's ids in the second column.
    char line[64];
    userns_map_show_line(ns.get(), ns.get(), USERNS_UID_MAP, 4, line, sizeof(line));
    EXPECT_STREQ(line, "         4        500          1\n");
}

TEST_F(IdMaps, ExtentsMustFitTheParentMap)
{
    auto child = make_child_ns(ns.get(), 0);
    EXPECT_GT(write_map(USERNS_UID_MAP, "0 1000 100"), 0);
    // The grandchild's writer must be in ns or its parent: from the initial
    // namespace it is neither.
    loff_t pos = 0;
    memcpy(text, "0 0 10", 6);
    EXPECT_EQ(proc_uid_map_write(child.get(), cred(), (const char *)UBUF, 6, &pos), -EPERM);
    // Mapping the parent's root needs CAP_SETFCAP over the parent; a range
    // that leaves the parent's map cannot be installed.
    struct cred inside = *cred();
    inside.user_ns = ns.get();
    pos = 0;
    memcpy(text, "0 50 60", 7);
    EXPECT_EQ(proc_uid_map_write(child.get(), &inside, (const char *)UBUF, 7, &pos), -EPERM);
    EXPECT_EQ(child->uid_map.nr_extents, 0u);
}

} // namespace
