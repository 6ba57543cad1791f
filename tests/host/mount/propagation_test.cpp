// The mount call and propagation over real ramfs mounts: peer groups,
// slaves, private and unbindable mounts checked against a small model of
// who receives a mount event, unmount propagation with toppers, the busy
// test of copies, the mount limit, namespace copies and the flag rules of
// the call itself.
#include <gtest/gtest.h>
#include <host/layer.h>
#include <norix/ramfs.h>
#include <norix/libfs.h>
#include <norix/workqueue.h>
#include <norix/sched.h>
#include <norix/nsproxy.h>
#include <norix/namei.h>
#include <norix/fs_struct.h>
#include <norix/mnt_idmapping.h>
#include <norix/mount.h>
#include "../../../fs/mount.h"
#include <norix/seq_file.h>
#include <norix/kdev_t.h>
#include "mount_env.h"
#include "../../../fs/proc/internal.h"
#include <map>
#include <set>
#include <string>
#include <vector>


namespace {

// A child dentry by name, with a reference, or NULL.
struct dentry *lookup(struct dentry *parent, const char *name)
{
    struct qstr q = QSTR_INIT(name, (u32)strlen(name));
    return d_hash_and_lookup(parent, &q);
}

struct PropagationTest : ::testing::Test {
    struct vfsmount *root_mnt = nullptr;
    struct mnt_namespace *ns = nullptr;
    struct fs_struct fs = {};
    std::vector<std::string> names;

    void SetUp() override
    {
        host_take_log();
        root_mnt = vfs_kern_mount(&ramfs_fs_type, 0, "root", nullptr);
        ASSERT_FALSE(IS_ERR(root_mnt));
        ns = alloc_mnt_ns(&init_user_ns, false);
        ASSERT_FALSE(IS_ERR(ns));
        struct mount *m = real_mount(root_mnt);
        ns->root = m;
        ns->mounts = 1;
        list_add(&m->mnt_list, &ns->list);
        m->mnt_ns = ns;
        current->nsproxy->mnt_ns = ns;
        spin_lock_init(&fs.lock);
        fs.root.mnt = root_mnt;
        fs.root.dentry = root_mnt->mnt_root;
        fs.pwd = fs.root;
        current->fs = &fs;
    }
    void TearDown() override
    {
        for (auto &n : names)
            mount_test_name(n.c_str(), nullptr);
        current->fs = nullptr;
        put_mnt_ns(ns);
        current->nsproxy->mnt_ns = nullptr;
        settle();
        spin_lock(&sb_lock);
        EXPECT_TRUE(list_empty(&ramfs_fs_type.fs_supers));
        spin_unlock(&sb_lock);
        EXPECT_EQ(host_take_log().find("Busy inodes"), std::string::npos);
    }
    static void settle()
    {
        for (int i = 0; i < 3; i++) {
            host_rcu_flush();
            flush_scheduled_work();
        }
    }
    // A directory, found again by name when it exists.
    struct dentry *dir(struct dentry *parent, const char *name)
    {
        struct dentry *d = lookup(parent, name);
        if (d) {
            dput(d);
            return d;
        }
        d = d_alloc_name(parent, name);
        struct inode *inode = d_inode(parent);
        EXPECT_EQ(inode->i_op->lookup(inode, d, 0), nullptr);
        EXPECT_EQ(inode->i_op->mkdir(&nop_mnt_idmap, inode, d, 0755), 0);
        dput(d); // ramfs pins its dentries
        return d;
    }
    // The mount on top of (mnt, dentry), or mnt itself.
    static struct vfsmount *top(struct vfsmount *mnt, struct dentry *d)
    {
        for (;;) {
            rcu_read_lock();
            struct mount *child = __lookup_mnt(mnt, d);
            rcu_read_unlock();
            if (!child)
                return mnt;
            mnt = &child->mnt;
            d = mnt->mnt_root;
        }
    }
    int call(struct vfsmount *mnt, struct dentry *d, const char *source, const char *type, unsigned long flags,
             void *data = nullptr)
    {
        struct path p = { mnt, d };
        path_get(&p);
        int ret = path_mount(source, &p, type, flags, data);
        path_put(&p);
        return ret;
    }
    // A new ramfs on (mnt, d); returns the new mount.
    struct vfsmount *mount_ramfs(struct vfsmount *mnt, struct dentry *d)
    {
        EXPECT_EQ(call(mnt, d, "none", "ramfs", 0), 0);
        return top(mnt, d);
    }
    void name(const char *n, struct vfsmount *mnt, struct dentry *d)
    {
        struct path p = { mnt, d };
        mount_test_name(n, &p);
        names.push_back(n);
    }
    // A bind of (smnt, sd) on (mnt, d).
    struct vfsmount *bind(struct vfsmount *smnt, struct dentry *sd, struct vfsmount *mnt, struct dentry *d,
                          unsigned long more = 0)
    {
        name("src", smnt, sd);
        EXPECT_EQ(call(mnt, d, "src", nullptr, MS_BIND | more), 0);
        return top(mnt, d);
    }
    int make(struct vfsmount *mnt, unsigned long type) { return call(mnt, mnt->mnt_root, nullptr, nullptr, type); }
    static bool has_child_at(struct vfsmount *mnt, const char *dname)
    {
        struct dentry *d = lookup(mnt->mnt_root, dname);
        if (!d)
            return false;
        rcu_read_lock();
        bool res = __lookup_mnt(mnt, d) != nullptr;
        rcu_read_unlock();
        dput(d);
        return res;
    }
    int umount(struct vfsmount *mnt, int flags = 0)
    {
        mntget(mnt);
        int ret = do_umount(real_mount(mnt), flags);
        mntput(mnt);
        return ret;
    }
};

// Who receives a mount event made on a mount: its peers and, through
// every member of the group, the slaves and what they pass on.
struct Model {
    std::map<int, int> group;  // node -> peer group (0: none)
    std::map<int, int> master; // node -> master node (-1: none)

    std::set<int> peers_of(int n) const
    {
        std::set<int> s{ n };
        if (group.at(n))
            for (auto &[m, g] : group)
                if (g == group.at(n))
                    s.insert(m);
        return s;
    }
    std::set<int> receivers(int n) const
    {
        std::set<int> out, todo = peers_of(n);
        while (!todo.empty()) {
            int m = *todo.begin();
            todo.erase(todo.begin());
            if (!out.insert(m).second)
                continue;
            for (auto &[s, mst] : master)
                if (mst == m)
                    for (int p : peers_of(s))
                        todo.insert(p);
        }
        return out;
    }
};

TEST_F(PropagationTest, MountEventsReachPeersAndSlavesAsTheModelSays)
{
    // Node 0 shared; 1 a peer (bind); 2 a slave of the group; 3 a shared
    // bind of 2 (peer of 2, itself slave of the group); 4 a slave of 3;
    // 5 a private bind.
    struct dentry *top_dir = dir(root_mnt->mnt_root, "t");
    struct vfsmount *n[6];
    n[0] = mount_ramfs(root_mnt, top_dir);
    dir(n[0]->mnt_root, "x");
    ASSERT_EQ(make(n[0], MS_SHARED), 0);
    const char *where[] = { "", "b1", "b2", "b3", "b4", "b5" };
    for (int i = 1; i < 6; i++) {
        struct dentry *d = dir(root_mnt->mnt_root, where[i]);
        struct vfsmount *src = i == 3 ? n[2] : i == 4 ? n[3] : n[0];
        n[i] = bind(src, src->mnt_root, root_mnt, d);
        if (i == 2 || i == 4)
            ASSERT_EQ(make(n[i], MS_SLAVE), 0);
        if (i == 3) {
            ASSERT_EQ(make(n[i], MS_SHARED), 0);
            EXPECT_TRUE(IS_MNT_SLAVE(real_mount(n[3])));
        }
        if (i == 5)
            ASSERT_EQ(make(n[i], MS_PRIVATE), 0);
    }

    Model model;
    for (int i = 0; i < 6; i++) {
        struct mount *m = real_mount(n[i]);
        model.group[i] = m->mnt_group_id;
        int mst = -1;
        for (int j = 0; j < 6; j++)
            if (m->mnt_master == real_mount(n[j]))
                mst = j;
        model.master[i] = mst;
    }
    // The relations the calls should have made.
    EXPECT_NE(model.group[0], 0);
    EXPECT_EQ(model.group[1], model.group[0]);
    // A slave's master is a member of the group with its root.
    ASSERT_GE(model.master[2], 0);
    EXPECT_EQ(model.group[model.master[2]], model.group[0]);
    EXPECT_EQ(model.group[2], 0);
    EXPECT_NE(model.group[3], 0);
    EXPECT_EQ(model.master[3], model.master[2]);
    EXPECT_EQ(model.master[4], 3);
    EXPECT_EQ(model.group[5], 0);
    EXPECT_EQ(model.master[5], -1);

    // A mount on each node in turn, checked against the model, then
    // unmounted from where it was made: every copy goes with it.
    for (int origin = 0; origin < 6; origin++) {
        struct dentry *x = lookup(n[origin]->mnt_root, "x");
        ASSERT_NE(x, nullptr);
        struct vfsmount *made = mount_ramfs(n[origin], x);
        dput(x);
        std::set<int> expected = model.receivers(origin);
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(has_child_at(n[i], "x"), expected.count(i) == 1) << "origin " << origin << " node " << i;
        EXPECT_EQ(umount(made), 0);
        for (int i = 0; i < 6; i++)
            EXPECT_FALSE(has_child_at(n[i], "x")) << "origin " << origin << " node " << i;
    }
}

TEST_F(PropagationTest, TypeChangesRegroupPeersAndSlaves)
{
    struct dentry *a = dir(root_mnt->mnt_root, "a");
    struct vfsmount *base = mount_ramfs(root_mnt, a);
    struct dentry *sub = dir(base->mnt_root, "sub");
    ASSERT_EQ(make(base, MS_SHARED), 0);
    int group = real_mount(base)->mnt_group_id;

    // A peer of a subtree and a peer of the whole: made a slave, the
    // whole-tree peer is the one with the same root it chooses as master.
    struct vfsmount *subpeer = bind(base, sub, root_mnt, dir(root_mnt->mnt_root, "sp"));
    struct vfsmount *whole = bind(base, base->mnt_root, root_mnt, dir(root_mnt->mnt_root, "w"));
    struct vfsmount *slave = bind(base, base->mnt_root, root_mnt, dir(root_mnt->mnt_root, "s"));
    EXPECT_EQ(real_mount(subpeer)->mnt_group_id, group);
    ASSERT_EQ(make(slave, MS_SLAVE), 0);
    struct mount *s = real_mount(slave);
    EXPECT_EQ(s->mnt_group_id, 0);
    EXPECT_FALSE(IS_MNT_SHARED(s));
    EXPECT_EQ(s->mnt_master->mnt.mnt_root, base->mnt_root);
    EXPECT_EQ(real_mount(base)->mnt_group_id, group) << "the group keeps its ID";

    // A mount under sub reaches the subtree peer; one beside it does not.
    struct dentry *other = dir(base->mnt_root, "other");
    dir(sub, "in");
    struct dentry *in = lookup(sub, "in");
    struct vfsmount *under = mount_ramfs(base, in);
    dput(in);
    EXPECT_TRUE(has_child_at(subpeer, "in"));
    struct vfsmount *beside = mount_ramfs(base, other);
    EXPECT_TRUE(has_child_at(whole, "other"));
    EXPECT_TRUE(has_child_at(slave, "other"));
    struct dentry *other_in_sub = lookup(subpeer->mnt_root, "other");
    EXPECT_EQ(other_in_sub, nullptr);
    EXPECT_EQ(umount(beside), 0);
    EXPECT_EQ(umount(under), 0);

    // Making the whole group private frees the slave, which stays private.
    for (struct vfsmount *m : { base, subpeer, whole })
        ASSERT_EQ(make(m, MS_PRIVATE), 0);
    EXPECT_EQ(s->mnt_master, nullptr);
    EXPECT_TRUE(list_empty(&real_mount(base)->mnt_slave_list));
    EXPECT_EQ(real_mount(base)->mnt_group_id, 0);

    // Unbindable refuses binds; recursive binds leave it out.
    ASSERT_EQ(make(whole, MS_UNBINDABLE), 0);
    name("src", whole, whole->mnt_root);
    EXPECT_EQ(call(root_mnt, dir(root_mnt->mnt_root, "u"), "src", nullptr, MS_BIND), -EINVAL);
}

TEST_F(PropagationTest, BadPropagationFlagsAndMountFlagRules)
{
    struct dentry *a = dir(root_mnt->mnt_root, "a");
    struct vfsmount *m = mount_ramfs(root_mnt, a);
    struct {
        unsigned long flags;
        int err;
    } type_cases[] = {
        { MS_SHARED | MS_SLAVE, -EINVAL },
        { MS_PRIVATE | MS_RDONLY, -EINVAL },
        { MS_PRIVATE | MS_REC | MS_SILENT, 0 },
        { MS_NOUSER, -EINVAL },
        // The magic drops the whole top half.
        { MS_MGC_VAL | MS_NOUSER | MS_REMOUNT | MS_BIND, 0 },
        { MS_MGC_VAL | MS_PRIVATE, -EINVAL },
    };
    for (auto &c : type_cases)
        EXPECT_EQ(make(m, c.flags), c.err) << std::hex << c.flags;
    // Not the root of its mount.
    struct dentry *sub = dir(m->mnt_root, "sub");
    EXPECT_EQ(call(m, sub, nullptr, nullptr, MS_SHARED), -EINVAL);

    EXPECT_EQ(call(root_mnt, dir(root_mnt->mnt_root, "b"), "none", "bogus", 0), -ENODEV);
    EXPECT_EQ(call(root_mnt, dir(root_mnt->mnt_root, "b"), "none", nullptr, 0), -EINVAL);

    // A remount without access-time flags keeps noatime; strictatime
    // clears both.
    EXPECT_EQ(call(m, m->mnt_root, nullptr, nullptr, MS_REMOUNT | MS_BIND | MS_NOATIME), 0);
    EXPECT_TRUE(m->mnt_flags & MNT_NOATIME);
    EXPECT_EQ(call(m, m->mnt_root, nullptr, nullptr, MS_REMOUNT | MS_BIND | MS_NOSUID), 0);
    EXPECT_TRUE(m->mnt_flags & MNT_NOATIME);
    EXPECT_TRUE(m->mnt_flags & MNT_NOSUID);
    EXPECT_EQ(call(m, m->mnt_root, nullptr, nullptr, MS_REMOUNT | MS_BIND | MS_STRICTATIME), 0);
    EXPECT_FALSE(m->mnt_flags & (MNT_NOATIME | MNT_RELATIME));
    EXPECT_FALSE(m->mnt_flags & MNT_NOSUID);

    // A writer holds off a per-mount read-only change; the superblock is
    // not touched either way.
    ASSERT_EQ(mnt_want_write(m), 0);
    EXPECT_EQ(call(m, m->mnt_root, nullptr, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY), -EBUSY);
    mnt_drop_write(m);
    EXPECT_EQ(call(m, m->mnt_root, nullptr, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY), 0);
    EXPECT_TRUE(m->mnt_flags & MNT_READONLY);
    EXPECT_FALSE(sb_rdonly(m->mnt_sb));
    EXPECT_EQ(mnt_want_write(m), -EROFS);
    // Locked flags cannot be loosened.
    m->mnt_flags |= MNT_LOCK_READONLY;
    EXPECT_EQ(call(m, m->mnt_root, nullptr, nullptr, MS_REMOUNT | MS_BIND), -EPERM);
    m->mnt_flags &= ~MNT_LOCK_READONLY;

    // The magic with read-only mounts read-only.
    struct vfsmount *ro = nullptr;
    EXPECT_EQ(call(root_mnt, dir(root_mnt->mnt_root, "ro"), "none", "ramfs", MS_MGC_VAL | MS_RDONLY), 0);
    ro = top(root_mnt, dir(root_mnt->mnt_root, "ro"));
    EXPECT_TRUE(ro->mnt_flags & MNT_READONLY);
    EXPECT_TRUE(sb_rdonly(ro->mnt_sb));
}

TEST_F(PropagationTest, UnmountMovesToppersOntoSurvivingParents)
{
    struct dentry *a = dir(root_mnt->mnt_root, "a");
    struct vfsmount *master = mount_ramfs(root_mnt, a);
    dir(master->mnt_root, "x");
    ASSERT_EQ(make(master, MS_SHARED), 0);
    struct vfsmount *slave = bind(master, master->mnt_root, root_mnt, dir(root_mnt->mnt_root, "s"));
    ASSERT_EQ(make(slave, MS_SLAVE), 0);

    struct dentry *x = lookup(master->mnt_root, "x");
    struct vfsmount *made = mount_ramfs(master, x);
    dput(x);
    struct dentry *sx = lookup(slave->mnt_root, "x");
    struct vfsmount *copy = top(slave, sx);
    ASSERT_NE(copy, slave);
    // A topper covers the copy's root in the slave.
    struct vfsmount *topper = mount_ramfs(copy, copy->mnt_root);

    // The copy with a single topper still counts as idle.
    EXPECT_EQ(propagate_mount_busy(real_mount(made), 2), 0);
    EXPECT_EQ(umount(made), 0);
    rcu_read_lock();
    EXPECT_EQ(__lookup_mnt(slave, sx), real_mount(topper)) << "the topper sits on the slave now";
    rcu_read_unlock();
    EXPECT_EQ(umount(topper), 0);
    dput(sx);

    // A copy with another submount keeps the unmount from reaching it, and
    // the busy test ignores it.
    x = lookup(master->mnt_root, "x");
    made = mount_ramfs(master, x);
    dput(x);
    sx = lookup(slave->mnt_root, "x");
    copy = top(slave, sx);
    struct vfsmount *inner = mount_ramfs(copy, dir(copy->mnt_root, "deeper"));
    EXPECT_EQ(propagate_mount_busy(real_mount(made), 2), 0);
    EXPECT_EQ(umount(made), 0);
    EXPECT_EQ(top(slave, sx), copy) << "the copy stays with its submount";
    EXPECT_EQ(real_mount(inner)->mnt_parent, real_mount(copy));
    EXPECT_EQ(umount(copy, MNT_DETACH), 0);
    dput(sx);
}

TEST_F(PropagationTest, MountLimitRefusesPropagatedCopiesWhole)
{
    struct dentry *a = dir(root_mnt->mnt_root, "a");
    struct vfsmount *m = mount_ramfs(root_mnt, a);
    dir(m->mnt_root, "x");
    ASSERT_EQ(make(m, MS_SHARED), 0);
    struct vfsmount *peer = bind(m, m->mnt_root, root_mnt, dir(root_mnt->mnt_root, "p"));
    unsigned int saved = sysctl_mount_max;
    // Room for the new mount but not for its copy on the peer.
    sysctl_mount_max = ns->mounts + 1;
    struct dentry *x = lookup(m->mnt_root, "x");
    EXPECT_EQ(call(m, x, "none", "ramfs", 0), -ENOSPC);
    dput(x);
    sysctl_mount_max = saved;
    EXPECT_FALSE(has_child_at(m, "x"));
    EXPECT_FALSE(has_child_at(peer, "x"));
    EXPECT_EQ(ns->pending_mounts, 0u);
}

TEST_F(PropagationTest, MoveAndRecursiveBind)
{
    struct dentry *a = dir(root_mnt->mnt_root, "a");
    struct vfsmount *m = mount_ramfs(root_mnt, a);
    struct vfsmount *child = mount_ramfs(m, dir(m->mnt_root, "c"));
    struct vfsmount *hidden = mount_ramfs(m, dir(m->mnt_root, "h"));
    ASSERT_EQ(make(hidden, MS_UNBINDABLE), 0);

    // A recursive bind copies the child and leaves the unbindable one out.
    struct vfsmount *copy = bind(m, m->mnt_root, root_mnt, dir(root_mnt->mnt_root, "r"), MS_REC);
    EXPECT_TRUE(has_child_at(copy, "c"));
    EXPECT_FALSE(has_child_at(copy, "h"));
    EXPECT_FALSE(has_child_at(bind(m, m->mnt_root, root_mnt, dir(root_mnt->mnt_root, "nr")), "c"));

    // Moving the child elsewhere, then into itself.
    name("src", child, child->mnt_root);
    struct dentry *dest = dir(root_mnt->mnt_root, "dest");
    EXPECT_EQ(call(root_mnt, dest, "src", nullptr, MS_MOVE), 0);
    EXPECT_EQ(real_mount(child)->mnt_parent, real_mount(root_mnt));
    EXPECT_FALSE(has_child_at(m, "c"));
    struct dentry *inside = dir(child->mnt_root, "in");
    EXPECT_EQ(call(child, inside, "src", nullptr, MS_MOVE), -ELOOP);
    // Moving out of a shared parent is refused.
    ASSERT_EQ(make(root_mnt, MS_SHARED), 0);
    EXPECT_EQ(call(m, dir(m->mnt_root, "c"), "src", nullptr, MS_MOVE), -EINVAL);
    ASSERT_EQ(make(root_mnt, MS_PRIVATE), 0);
}

TEST_F(PropagationTest, PrivateCloneLeavesThePeerGroup)
{
    struct vfsmount *m = mount_ramfs(root_mnt, dir(root_mnt->mnt_root, "a"));
    struct dentry *sub = dir(m->mnt_root, "sub");
    ASSERT_EQ(make(m, MS_SHARED), 0);
    struct path p = { m, sub };
    struct vfsmount *clone = clone_private_mount(&p);
    ASSERT_FALSE(IS_ERR(clone));
    struct mount *c = real_mount(clone);
    EXPECT_EQ(clone->mnt_root, sub);
    EXPECT_EQ(c->mnt_group_id, 0);
    EXPECT_FALSE(IS_MNT_SHARED(c));
    EXPECT_TRUE(list_empty(&real_mount(m)->mnt_share));
    EXPECT_EQ(c->mnt_ns, (struct mnt_namespace *)MNT_NS_INTERNAL);
    kern_unmount(clone);
    ASSERT_EQ(make(m, MS_UNBINDABLE), 0);
    EXPECT_EQ(clone_private_mount(&p), (struct vfsmount *)ERR_PTR(-EINVAL));
}

TEST_F(PropagationTest, NamespaceCopyKeepsPeersAndMovesTheRoot)
{
    struct dentry *a = dir(root_mnt->mnt_root, "a");
    struct vfsmount *m = mount_ramfs(root_mnt, a);
    ASSERT_EQ(make(m, MS_SHARED), 0);
    struct vfsmount *priv = mount_ramfs(root_mnt, dir(root_mnt->mnt_root, "p"));

    struct fs_struct new_fs = {};
    spin_lock_init(&new_fs.lock);
    new_fs.root = fs.root;
    new_fs.pwd = { m, m->mnt_root };
    path_get(&new_fs.root);
    path_get(&new_fs.pwd);
    struct mnt_namespace *copy = copy_mnt_ns(CLONE_NEWNS, ns, &init_user_ns, &new_fs);
    ASSERT_FALSE(IS_ERR(copy));
    EXPECT_GT(copy->seq, ns->seq);
    EXPECT_EQ(copy->mounts, ns->mounts);

    struct mount *new_root = copy->root;
    EXPECT_EQ(&new_root->mnt, new_fs.root.mnt);
    EXPECT_EQ(new_root->mnt_ns, copy);
    struct mount *new_m = real_mount(new_fs.pwd.mnt);
    EXPECT_NE(new_m, real_mount(m));
    EXPECT_EQ(new_m->mnt_group_id, real_mount(m)->mnt_group_id) << "same user namespace: still peers";
    EXPECT_TRUE(has_child_at(&new_root->mnt, "p"));
    EXPECT_NE(top(&new_root->mnt, real_mount(priv)->mnt_mountpoint), priv);

    // A mount in the original reaches the copy through the peer group.
    dir(m->mnt_root, "x");
    struct dentry *x = lookup(m->mnt_root, "x");
    struct vfsmount *made = mount_ramfs(m, x);
    dput(x);
    EXPECT_TRUE(has_child_at(&new_m->mnt, "x"));
    EXPECT_EQ(copy->mounts, ns->mounts);
    EXPECT_EQ(umount(made), 0);
    EXPECT_FALSE(has_child_at(&new_m->mnt, "x"));

    path_put(&new_fs.root);
    path_put(&new_fs.pwd);
    put_mnt_ns(copy);
    // Without the flag the namespace is shared.
    EXPECT_EQ(copy_mnt_ns(0, ns, &init_user_ns, nullptr), ns);
    put_mnt_ns(ns);
}

// ---- The listing files ----

// The process directory inode the listing files are opened on.
static struct inode *listing_inode()
{
    static struct proc_inode pi;
    return &pi.vfs_inode;
}

static std::string read_listing(const struct file_operations *fops, size_t chunk = 4096)
{
    struct file file = {};
    file.f_mode = FMODE_READ | FMODE_PREAD | FMODE_LSEEK;
    EXPECT_EQ(fops->open(listing_inode(), &file), 0);
    std::string out;
    std::vector<char> buf(chunk);
    for (;;) {
        ssize_t n = seq_read(&file, buf.data(), chunk, &file.f_pos);
        EXPECT_GE(n, 0);
        if (n <= 0)
            break;
        out.append(buf.data(), (size_t)n);
    }
    fops->release(listing_inode(), &file);
    return out;
}

static std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

TEST_F(PropagationTest, ListingLinesEscapeAndShowPropagation)
{
    struct dentry *spaced = dir(root_mnt->mnt_root, "a b");
    ASSERT_EQ(call(root_mnt, spaced, "dev#1", "ramfs", 0), 0);
    struct vfsmount *m = top(root_mnt, spaced);
    ASSERT_EQ(make(m, MS_SHARED), 0);
    struct dentry *odd = dir(root_mnt->mnt_root, "t\tn\\");
    struct vfsmount *slave = bind(m, m->mnt_root, root_mnt, odd);
    ASSERT_EQ(make(slave, MS_SLAVE), 0);
    ASSERT_EQ(call(slave, slave->mnt_root, nullptr, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY), 0);

    struct mount *r = real_mount(root_mnt), *rm = real_mount(m), *rs = real_mount(slave);
    auto dev = [](struct vfsmount *v) {
        return std::to_string(MAJOR(v->mnt_sb->s_dev)) + ":" + std::to_string(MINOR(v->mnt_sb->s_dev));
    };
    std::vector<std::string> want_mounts = {
        // The kernel's own mount carries no access-time flag.
        "root / ramfs rw 0 0",
        "dev\\0431 /a\\040b ramfs rw,relatime 0 0",
        // Read-only per mount on a writable superblock.
        "dev\\0431 /t\\011n\\134 ramfs ro,relatime 0 0",
    };
    EXPECT_EQ(lines(read_listing(&proc_mounts_operations)), want_mounts);

    std::vector<std::string> want_info = {
        std::to_string(r->mnt_id) + " " + std::to_string(r->mnt_id) + " " + dev(root_mnt) +
            " / / rw - ramfs root rw",
        std::to_string(rm->mnt_id) + " " + std::to_string(r->mnt_id) + " " + dev(m) +
            " / /a\\040b rw,relatime shared:" + std::to_string(rm->mnt_group_id) + " - ramfs dev\\0431 rw",
        std::to_string(rs->mnt_id) + " " + std::to_string(r->mnt_id) + " " + dev(slave) +
            " / /t\\011n\\134 ro,relatime master:" + std::to_string(rm->mnt_group_id) + " - ramfs dev\\0431 rw",
    };
    EXPECT_EQ(lines(read_listing(&proc_mountinfo_operations)), want_info);

    std::vector<std::string> want_stats = {
        "device root mounted on / with fstype ramfs",
        "device dev\\0431 mounted on /a\\040b with fstype ramfs",
        "device dev\\0431 mounted on /t\\011n\\134 with fstype ramfs",
    };
    EXPECT_EQ(lines(read_listing(&proc_mountstats_operations)), want_stats);

    // From a changed root inside the first mount, the others are not
    // reachable and their lines go entirely; the slave's master has no
    // visible member.
    struct path saved = fs.root;
    fs.root = { m, m->mnt_root };
    std::vector<std::string> inside = lines(read_listing(&proc_mountinfo_operations));
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_NE(inside[0].find(" / / rw,relatime shared:"), std::string::npos) << inside[0];
    fs.root = saved;
}

TEST_F(PropagationTest, ListingReadInSmallPiecesListsEveryMountOnce)
{
    for (const char *n : { "one", "two", "three" })
        mount_ramfs(root_mnt, dir(root_mnt->mnt_root, n));
    std::string whole = read_listing(&proc_mounts_operations);
    EXPECT_EQ(read_listing(&proc_mounts_operations, 7), whole);

    // Mounts added behind the cursor between reads are not listed; those
    // ahead of it are, and nothing twice.
    struct file file = {};
    file.f_mode = FMODE_READ | FMODE_PREAD | FMODE_LSEEK;
    ASSERT_EQ(proc_mounts_operations.open(listing_inode(), &file), 0);
    char buf[64];
    ssize_t n = seq_read(&file, buf, 30, &file.f_pos);
    ASSERT_GT(n, 0);
    std::string out(buf, (size_t)n);
    mount_ramfs(root_mnt, dir(root_mnt->mnt_root, "later"));
    while ((n = seq_read(&file, buf, sizeof(buf), &file.f_pos)) > 0)
        out.append(buf, (size_t)n);
    proc_mounts_operations.release(listing_inode(), &file);
    auto got = lines(out);
    EXPECT_EQ(got.size(), 5u);
    std::set<std::string> unique(got.begin(), got.end());
    EXPECT_EQ(unique.size(), got.size());
    EXPECT_NE(out.find("/later"), std::string::npos);
}

} // namespace
