// The table registry: directories made and reused along a path, duplicate
// names, table checks, permanently empty directories, links from another
// set, and directories that go with their last table.
#include <gtest/gtest.h>
#include <host/layer.h>
#include <norix/sysctl.h>
#include <norix/fs.h>
#include <norix/spinlock.h>
#include <string>

// No procfs inodes exist in these tests.
void proc_sys_invalidate_dcache(struct ctl_table_header *head) {}

namespace {

int a_value, b_value;

// The log without its level and continuation markers.
std::string plain(const std::string &log)
{
    std::string out;
    for (size_t i = 0; i < log.size(); i++) {
        if (log[i] == '\001') {
            i++;
            continue;
        }
        out += log[i];
    }
    return out;
}

// The entry at a slash-separated path of the default set, or NULL.
const struct ctl_table *lookup(const std::string &path, struct ctl_table_header **phead = nullptr)
{
    struct ctl_table_header *head = sysctl_root_header();
    const struct ctl_table *entry = nullptr;
    size_t start = 0;
    spin_lock(&sysctl_lock);
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        std::string comp = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        struct ctl_dir *dir = container_of(head, struct ctl_dir, header);
        entry = find_entry(&head, dir, comp.c_str(), (int)comp.size());
        if (!entry || slash == std::string::npos)
            break;
        start = slash + 1;
    }
    spin_unlock(&sysctl_lock);
    if (phead)
        *phead = head;
    return entry;
}

struct ctl_table int_entry(const char *name, int *data, umode_t mode = 0644)
{
    return { .procname = name, .data = data, .maxlen = sizeof(int), .mode = mode, .proc_handler = proc_dointvec };
}

TEST(SysctlRegistry, PathsShareDirectoriesAndEmptyComponentsVanish)
{
    struct ctl_table t1[] = { int_entry("a", &a_value) };
    struct ctl_table t2[] = { int_entry("b", &b_value) };
    struct ctl_table_header *h1 = register_sysctl("reg//sub/", t1);
    struct ctl_table_header *h2 = register_sysctl("reg/sub", t2);
    ASSERT_NE(h1, nullptr);
    ASSERT_NE(h2, nullptr);
    struct ctl_table_header *ha, *hb;
    ASSERT_NE(lookup("reg/sub/a", &ha), nullptr);
    ASSERT_NE(lookup("reg/sub/b", &hb), nullptr);
    EXPECT_EQ(ha->parent, hb->parent) << "one directory for both";
    const struct ctl_table *d = lookup("reg/sub");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->mode, S_IFDIR | 0555);

    // The directory lives while something is registered below it.
    unregister_sysctl_table(h1);
    EXPECT_EQ(lookup("reg/sub/a"), nullptr);
    EXPECT_NE(lookup("reg/sub/b"), nullptr);
    struct ctl_table other[] = { int_entry("c", &a_value) };
    struct ctl_table_header *h3 = register_sysctl("reg", other);
    unregister_sysctl_table(h2);
    EXPECT_EQ(lookup("reg/sub"), nullptr);
    EXPECT_NE(lookup("reg/c"), nullptr);
    unregister_sysctl_table(h3);
    EXPECT_EQ(lookup("reg"), nullptr);
    unregister_sysctl_table(nullptr);
}

TEST(SysctlRegistry, DuplicateNameFailsWholeAndKeepsTheFirst)
{
    struct ctl_table first[] = { int_entry("x", &a_value) };
    struct ctl_table second[] = { int_entry("y", &b_value), int_entry("x", &b_value) };
    struct ctl_table_header *h = register_sysctl("dup/dir", first);
    ASSERT_NE(h, nullptr);
    host_take_log();
    EXPECT_EQ(register_sysctl("dup/dir", second), nullptr);
    std::string log = plain(host_take_log());
    EXPECT_NE(log.find("sysctl duplicate entry: /dup/dir/x"), std::string::npos) << log;
    EXPECT_EQ(lookup("dup/dir/y"), nullptr) << "none of the second table stays";
    const struct ctl_table *x = lookup("dup/dir/x");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->data, &a_value);
    unregister_sysctl_table(h);
    EXPECT_EQ(lookup("dup"), nullptr);
}

TEST(SysctlRegistry, TableChecksLogEveryBadEntry)
{
    u8 byte;
    struct ctl_table bad[] = {
        int_entry("mode", &a_value, 0755),
        { .procname = "array", .data = &a_value, .maxlen = 4, .mode = 0644, .proc_handler = proc_dou8vec_minmax },
        { .procname = "nodata", .maxlen = 4, .mode = 0644, .proc_handler = proc_dointvec },
        { .procname = "nohandler", .data = &byte, .maxlen = 1, .mode = 0644 },
    };
    host_take_log();
    EXPECT_EQ(register_sysctl("chk", bad), nullptr);
    std::string log = host_take_log();
    for (const char *n : { "chk/mode ", "chk/array ", "chk/nodata ", "chk/nohandler " })
        EXPECT_NE(log.find(std::string("sysctl table check failed: ") + n), std::string::npos) << n << log;
    EXPECT_EQ(lookup("chk"), nullptr);
}

TEST(SysctlRegistry, MountPointStaysEmpty)
{
    struct ctl_table_header *mp = register_sysctl_mount_point("mp/here");
    ASSERT_NE(mp, nullptr);
    struct ctl_table t[] = { int_entry("in", &a_value) };
    EXPECT_EQ(register_sysctl("mp/here", t), nullptr);
    EXPECT_EQ(register_sysctl("mp/here/deeper", t), nullptr);
    // Nor can a non-empty directory become one.
    struct ctl_table_header *h = register_sysctl("mp/full", t);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(register_sysctl_mount_point("mp/full"), nullptr);
    unregister_sysctl_table(h);
    unregister_sysctl_table(mp);
    EXPECT_EQ(lookup("mp"), nullptr);
}

// Another set's tables appear in the default set as links to its root.
struct ctl_table_root other_root;
int other_seen = 1;
int other_is_seen(struct ctl_table_set *) { return other_seen; }

TEST(SysctlRegistry, OtherSetsAreLinkedIntoTheDefaultSet)
{
    struct ctl_table base[] = { int_entry("keep", &a_value) };
    struct ctl_table_header *hb = register_sysctl("net", base);
    setup_sysctl_set(&other_root.default_set, &other_root, other_is_seen);
    struct ctl_table mine[] = { int_entry("own", &b_value) };
    struct ctl_table_header *h = __register_sysctl_table(&other_root.default_set, "net", mine, 1);
    ASSERT_NE(h, nullptr);
    struct ctl_table_header *lh;
    const struct ctl_table *link = lookup("net/own", &lh);
    ASSERT_NE(link, nullptr);
    EXPECT_TRUE(S_ISLNK(link->mode));
    EXPECT_EQ(link->data, &other_root);

    // Following it reaches the entry in the other set.
    struct ctl_table_header *head = sysctl_head_grab(lh);
    ASSERT_FALSE(IS_ERR(head));
    const struct ctl_table *entry = link;
    ASSERT_EQ(sysctl_follow_link(&head, &entry), 0);
    EXPECT_EQ(entry->data, &b_value);
    EXPECT_TRUE(sysctl_is_seen(head));
    sysctl_head_finish(head);

    unregister_sysctl_table(h);
    EXPECT_EQ(lookup("net/own"), nullptr);
    retire_sysctl_set(&other_root.default_set);
    unregister_sysctl_table(hb);
}

TEST(SysctlRegistry, DirectoriesListInNameOrderAcrossTables)
{
    struct ctl_table t1[] = { int_entry("bb", &a_value), int_entry("a", &a_value) };
    struct ctl_table t2[] = { int_entry("b", &b_value), int_entry("c", &b_value) };
    struct ctl_table_header *h1 = register_sysctl("walk", t1);
    struct ctl_table_header *h2 = register_sysctl("walk", t2);
    struct ctl_table_header *dh;
    ASSERT_NE(lookup("walk/a", &dh), nullptr);
    std::string names;
    struct ctl_table_header *h;
    const struct ctl_table *e;
    for (sysctl_first_entry(dh->parent, &h, &e); h; sysctl_next_entry(&h, &e))
        names += std::string(e->procname) + " ";
    EXPECT_EQ(names, "a b bb c ");
    unregister_sysctl_table(h1);
    unregister_sysctl_table(h2);
}

TEST(SysctlRegistry, UnregisteringRefusesNewUses)
{
    struct ctl_table t[] = { int_entry("busy", &a_value) };
    struct ctl_table_header *h = register_sysctl("use", t);
    ASSERT_NE(h, nullptr);
    struct ctl_table_header *got = sysctl_head_grab(h);
    ASSERT_EQ(got, h);
    sysctl_head_get(h); // an inode's reference keeps the memory
    sysctl_head_finish(got);
    unregister_sysctl_table(h);
    EXPECT_TRUE(IS_ERR(sysctl_head_grab(h)));
    spin_lock(&sysctl_lock);
    sysctl_head_put_locked(h);
    spin_unlock(&sysctl_lock);
}

} // namespace
