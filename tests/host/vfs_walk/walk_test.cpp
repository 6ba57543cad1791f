// The path walk over a model tree: dots, slashes, symlinks, mounts and the
// errors a caller sees; RCU mode falling back to reference mode; names
// copied into the kernel; allocation failure leaving the caches intact.
#include "walk_fixture.h"
#include <norix/string.h>
#include <asm/uaccess.h>
#include <thread>
#include <atomic>
#include <sys/mman.h>

void host_user_map(unsigned long uaddr, void *buf, size_t len);
void host_user_unmap_all(void);
long nr_dentry_sum();

namespace {

struct TreeWalk : WalkTest {
    struct dentry *a, *b, *f, *sub, *mnt_point;
    std::unique_ptr<model_fs> other;
    void SetUp() override
    {
        WalkTest::SetUp();
        // /a/b/  /a/f  /a/sub/  /mnt/ (other fs mounted)  and links
        a = fs->add(root(), "a", S_IFDIR | 0755);
        b = fs->add(a, "b", S_IFDIR | 0755);
        f = fs->add(a, "f", S_IFREG | 0644);
        sub = fs->add(a, "sub", S_IFDIR | 0755);
        fs->add(root(), "abs_to_b", S_IFLNK | 0777, "/a/b");
        fs->add(a, "rel_to_f", S_IFLNK | 0777, "f");
        fs->add(a, "dangling", S_IFLNK | 0777, "nowhere");
        fs->add(root(), "slashes", S_IFLNK | 0777, "///");
        mnt_point = fs->add(root(), "mnt", S_IFDIR | 0755);
        other = std::make_unique<model_fs>();
        other->add(other->root, "inner", S_IFREG | 0644);
        model_attach(&other->mnt, &fs->mnt, mnt_point);
    }
    void TearDown() override
    {
        model_detach(&other->mnt);
        other.reset();
        WalkTest::TearDown();
    }
    struct dentry *resolve(const char *name, unsigned flags = LOOKUP_FOLLOW)
    {
        struct path p;
        int err = walk(name, flags, &p);
        if (err)
            return (struct dentry *)ERR_PTR(err);
        struct dentry *d = p.dentry;
        path_put(&p);
        return d;
    }
};

TEST_F(TreeWalk, NamesResolveAsTheTreeSays)
{
    struct {
        const char *name;
        unsigned flags;
        struct dentry *TreeWalk::*want;
        int err;
    } cases[] = {
        { "/", 0, nullptr, 0 },
        { "////", 0, nullptr, 0 },
        { ".", 0, nullptr, 0 },
        { "/..", 0, nullptr, 0 },       // ".." at the root stays there
        { "/../../a/b", 0, &TreeWalk::b, 0 },
        { "a/b/../f", 0, &TreeWalk::f, 0 },
        { "a//b///", 0, &TreeWalk::b, 0 },
        { "a/./sub/.", 0, &TreeWalk::sub, 0 },
        { "a/f/", 0, nullptr, -ENOTDIR }, // trailing slash on a file
        { "a/f/x", 0, nullptr, -ENOTDIR },
        { "a/missing", 0, nullptr, -ENOENT },
        { "a/missing/x", 0, nullptr, -ENOENT },
        { "a/f", LOOKUP_DIRECTORY, nullptr, -ENOTDIR },
        { "abs_to_b/../f", 0, &TreeWalk::f, 0 }, // middle links are followed
        { "abs_to_b/", 0, &TreeWalk::b, 0 },     // a trailing slash follows too
        { "abs_to_b", LOOKUP_FOLLOW, &TreeWalk::b, 0 },
        { "a/rel_to_f", LOOKUP_FOLLOW, &TreeWalk::f, 0 },
        { "a/rel_to_f/", 0, nullptr, -ENOTDIR },
        { "a/dangling", LOOKUP_FOLLOW, nullptr, -ENOENT },
        { "slashes", LOOKUP_FOLLOW, nullptr, 0 }, // a body of only slashes is the root
        { "", 0, nullptr, 0 }, // a kernel name may be empty: the start
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        struct dentry *d = resolve(c.name, c.flags);
        if (c.err) {
            EXPECT_EQ(PTR_ERR(d), c.err);
            continue;
        }
        ASSERT_FALSE(IS_ERR(d)) << PTR_ERR(d);
        EXPECT_EQ(d, c.want ? this->*c.want : root());
    }
    // Without LOOKUP_FOLLOW the trailing link itself is the result.
    struct dentry *l = resolve("abs_to_b", 0);
    ASSERT_FALSE(IS_ERR(l));
    EXPECT_TRUE(d_is_symlink(l));
}

TEST_F(TreeWalk, MountsAreCrossedBothWays)
{
    struct path p;
    ASSERT_EQ(walk("/mnt", 0, &p), 0);
    EXPECT_EQ(p.mnt, other->vfs());
    EXPECT_EQ(p.dentry, other->root);
    path_put(&p);

    ASSERT_EQ(walk("/mnt/inner", 0, &p), 0);
    EXPECT_EQ(p.mnt, other->vfs());
    path_put(&p);

    // ".." at the root of a mount goes to the mount point's parent.
    ASSERT_EQ(walk("/mnt/..", 0, &p), 0);
    EXPECT_EQ(p.mnt, fs->vfs());
    EXPECT_EQ(p.dentry, root());
    path_put(&p);

    EXPECT_EQ(walk("/mnt", LOOKUP_NO_XDEV), -EXDEV);
    // Every reference the walks took was dropped again.
    EXPECT_EQ(model_mnt_refs(other->vfs()), 0);
}

TEST_F(TreeWalk, MountSteppingMovesOneBoundaryAtATime)
{
    // A third tree stacked on the root of the mounted one.
    model_fs top;
    model_attach(&top.mnt, &other->mnt, other->root);
    long base_refs = model_mnt_refs(fs->vfs());

    struct path p = { fs->vfs(), root() };
    path_get(&p);
    EXPECT_EQ(follow_up(&p), 0); // the top of the tree
    EXPECT_EQ(p.dentry, root());
    path_put(&p);

    p = { fs->vfs(), mnt_point };
    path_get(&p);
    EXPECT_EQ(follow_down_one(&p), 1);
    EXPECT_EQ(p.mnt, other->vfs());
    EXPECT_EQ(p.dentry, other->root);
    EXPECT_EQ(follow_up(&p), 1);
    EXPECT_EQ(p.mnt, fs->vfs());
    EXPECT_EQ(p.dentry, mnt_point);
    // Through both stacked mounts, holding one reference on each part.
    EXPECT_EQ(follow_down(&p, 0), 0);
    EXPECT_EQ(p.mnt, top.vfs());
    EXPECT_EQ(p.dentry, top.root);
    EXPECT_EQ(model_mnt_refs(top.vfs()), 1);
    EXPECT_EQ(model_mnt_refs(other->vfs()), 0);
    path_put(&p);

    // No "pts" beside the entry: the path stays at its directory.
    p = { fs->vfs(), b };
    path_get(&p);
    EXPECT_EQ(path_pts(&p), -ENOENT);
    EXPECT_EQ(p.dentry, a);
    path_put(&p);
    model_detach(&top.mnt);
    EXPECT_EQ(model_mnt_refs(fs->vfs()), base_refs);
}

TEST_F(TreeWalk, SymlinkChainsStopAtForty)
{
    // l0 -> l1 -> ... -> lN -> a/b
    auto chain = [&](const char *prefix, int n) {
        char name[32], target[32];
        for (int i = 0; i < n; i++) {
            snprintf(name, sizeof(name), "%s%d", prefix, i);
            if (i == n - 1)
                snprintf(target, sizeof(target), "a/b");
            else
                snprintf(target, sizeof(target), "%s%d", prefix, i + 1);
            fs->add(root(), name, S_IFLNK | 0777, target);
        }
    };
    chain("ok", 40);
    chain("bad", 41);
    EXPECT_EQ(resolve("ok0"), b);
    EXPECT_EQ(PTR_ERR(resolve("bad0")), -ELOOP);
    // Middle components count too.
    EXPECT_EQ(PTR_ERR(resolve("bad0/..", 0)), -ELOOP);
    EXPECT_EQ(walk("abs_to_b", LOOKUP_FOLLOW | LOOKUP_NO_SYMLINKS), -ELOOP);
}

TEST_F(TreeWalk, NestedLinksMoveTheStackToTheHeap)
{
    // n1's body goes through n2 whose body goes through n3: three levels.
    fs->add(root(), "n3", S_IFLNK | 0777, "a");
    fs->add(root(), "n2", S_IFLNK | 0777, "/n3/sub/..");
    fs->add(root(), "n1", S_IFLNK | 0777, "/n2/b/../f");
    EXPECT_EQ(resolve("n1"), f);
    EXPECT_EQ(resolve("n1/", 0), (struct dentry *)ERR_PTR(-ENOTDIR));
    EXPECT_EQ(resolve("/n1/../b"), (struct dentry *)ERR_PTR(-ENOTDIR));
}

TEST_F(TreeWalk, LongNamesAreRefused)
{
    std::string name(4095, 'x');
    struct filename *fn = getname_kernel(name.c_str());
    ASSERT_FALSE(IS_ERR(fn));
    EXPECT_NE(fn->name, fn->iname); // the long layout
    EXPECT_EQ(strlen(fn->name), 4095u);
    putname(fn);
    name.push_back('x');
    EXPECT_EQ(PTR_ERR(getname_kernel(name.c_str())), -ENAMETOOLONG);
    EXPECT_EQ(walk(name.c_str(), 0), -ENAMETOOLONG);
    fn = getname_kernel("");
    ASSERT_FALSE(IS_ERR(fn));
    putname(fn);
}

TEST_F(TreeWalk, UserNamesUseTheInlineOrLongLayout)
{
    static char buf[8192];
    const unsigned long ubase = 0x100000;
    host_user_map(ubase, buf, sizeof(buf));
    struct {
        size_t len;
        long err;
        bool inline_layout;
    } cases[] = {
        { EMBEDDED_NAME_MAX - 1, 0, true },
        { EMBEDDED_NAME_MAX, 0, false },
        { 4095, 0, false },
        { 4096, -ENAMETOOLONG, false },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.len);
        memset(buf, 'y', sizeof(buf));
        buf[c.len] = 0;
        struct filename *fn = getname((const char *)ubase);
        if (c.err) {
            EXPECT_EQ(PTR_ERR(fn), c.err);
            continue;
        }
        ASSERT_FALSE(IS_ERR(fn));
        EXPECT_EQ(fn->name == fn->iname, c.inline_layout);
        EXPECT_EQ(strlen(fn->name), c.len);
        EXPECT_EQ(fn->uptr, (const char *)ubase);
        putname(fn);
    }
    // Empty names: refused unless asked for, and reported either way.
    buf[0] = 0;
    int empty = 0;
    EXPECT_EQ(PTR_ERR(getname_flags((const char *)ubase, 0, &empty)), -ENOENT);
    EXPECT_EQ(empty, 1);
    empty = 0;
    struct filename *fn = getname_uflags((const char *)ubase, AT_EMPTY_PATH);
    ASSERT_FALSE(IS_ERR(fn));
    putname(fn);
    // A name running into unmapped memory is a fault, a bad pointer too.
    memset(buf, 'z', sizeof(buf));
    EXPECT_EQ(PTR_ERR(getname((const char *)(ubase + sizeof(buf) - 10))), -EFAULT);
    EXPECT_EQ(PTR_ERR(getname((const char *)0x10)), -EFAULT);
    host_user_unmap_all();
}

TEST(NameHashWords, NamesBeforeAnUnmappedPageHashAsAnywhere)
{
    // Word loads never cross into the next page: a name ending right
    // before an unmapped one is read without a fault.
    char *map = (char *)mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_EQ(mprotect(map + 4096, 4096, PROT_NONE), 0);
    for (const char *name : { "a", "ab", "abc", "abcdefg", "ab/cd" }) {
        size_t n = strlen(name) + 1;
        char *at = map + 4096 - n;
        memcpy(at, name, n);
        char elsewhere[32];
        memcpy(elsewhere, name, n);
        EXPECT_EQ(hashlen_string((void *)0x40, at), hashlen_string((void *)0x40, elsewhere)) << name;
        EXPECT_EQ(hash_name((void *)0x40, at), hash_name((void *)0x40, elsewhere)) << name;
        size_t comp = strcspn(name, "/");
        EXPECT_EQ(hash_name((void *)0x40, at), hashlen_create(full_name_hash((void *)0x40, name, comp), comp));
    }
    munmap(map, 2 * 4096);
}

// A dentry whose revalidation cannot be done without sleeping: RCU mode
// hands it to reference mode.
std::atomic<int> rcu_asks, ref_asks;
int revalidate_in_ref_mode(struct dentry *d, unsigned int flags)
{
    if (flags & LOOKUP_RCU) {
        rcu_asks++;
        return -ECHILD;
    }
    ref_asks++;
    return 1;
}
const struct dentry_operations slow_revalidate_ops = { .d_revalidate = revalidate_in_ref_mode };

TEST_F(TreeWalk, RcuWalkFallsBackToReferenceWalk)
{
    struct dentry *d = fs->add(b, "slow", S_IFREG | 0644);
    d_set_d_op(d, &slow_revalidate_ops);
    rcu_asks = ref_asks = 0;
    EXPECT_EQ(resolve("a/b/slow"), d);
    EXPECT_EQ(rcu_asks.load(), 1);
    EXPECT_EQ(ref_asks.load(), 1);

    // A cached-only walk refuses to switch modes.
    EXPECT_EQ(walk("a/b/slow", LOOKUP_CACHED), -EAGAIN);
    EXPECT_EQ(walk("a/b", LOOKUP_CACHED | LOOKUP_RCU), 0);
}

TEST_F(TreeWalk, ScopedWalksStayBeneathTheStart)
{
    struct path start;
    ASSERT_EQ(walk("a", 0, &start), 0);
    struct path p;
    EXPECT_EQ(vfs_path_lookup(start.dentry, start.mnt, "b/..", 0, &p), 0);
    EXPECT_EQ(p.dentry, a);
    path_put(&p);
    // A preset root clamps ".." and absolute links.
    EXPECT_EQ(vfs_path_lookup(start.dentry, start.mnt, "../..", 0, &p), 0);
    EXPECT_EQ(p.dentry, a);
    path_put(&p);
    path_put(&start);
}

TEST_F(TreeWalk, BeneathRefusesAndInRootClampsEscapes)
{
    fs->add(a, "abs", S_IFLNK | 0777, "/b");
    struct path start = { fs->vfs(), a };
    set_fs_pwd(&fsx, &start);
    struct {
        const char *name;
        unsigned flags;
        struct dentry *TreeWalk::*want;
        int err;
    } cases[] = {
        { "b/..", LOOKUP_BENEATH, &TreeWalk::a, 0 },
        { "..", LOOKUP_BENEATH, nullptr, -EXDEV },
        { "/a", LOOKUP_BENEATH, nullptr, -EXDEV },
        { "abs", LOOKUP_BENEATH | LOOKUP_FOLLOW, nullptr, -EXDEV },
        { "../..", LOOKUP_IN_ROOT, &TreeWalk::a, 0 },
        { "/b", LOOKUP_IN_ROOT, &TreeWalk::b, 0 },
        { "abs", LOOKUP_IN_ROOT | LOOKUP_FOLLOW, &TreeWalk::b, 0 },
        { "rel_to_f", LOOKUP_NO_SYMLINKS | LOOKUP_FOLLOW, nullptr, -ELOOP },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        struct dentry *d = resolve(c.name, c.flags);
        if (c.err)
            EXPECT_EQ(PTR_ERR(d), c.err);
        else
            EXPECT_EQ(d, this->*c.want);
    }
}

TEST_F(TreeWalk, RenamesDuringRcuWalksGiveConsistentResults)
{
    // Two parents; "moving" hops between them while walkers resolve it
    // through both. A walk sees it under one parent or gets -ENOENT.
    struct dentry *p1 = fs->add(root(), "p1", S_IFDIR | 0755);
    struct dentry *p2 = fs->add(root(), "p2", S_IFDIR | 0755);
    struct dentry *moving = fs->add(p1, "moving", S_IFDIR | 0755);
    struct dentry *leaf = fs->add(moving, "leaf", S_IFREG | 0644);
    struct dentry *hole2 = d_alloc_name(p2, "moving");
    d_add(hole2, nullptr);
    std::atomic<bool> stop{ false };
    std::atomic<long> ok{ 0 }, missing{ 0 }, wrong{ 0 };

    // Each thread is a task of its own sharing the caller's context.
    auto thread_task = [&] {
        auto *t = (struct task_struct *)calloc(1, sizeof(struct task_struct) + 4096);
        t->cred = t->real_cred = task->cred;
        t->fs = task->fs;
        t->signal = task->signal;
        return t;
    };
    std::thread mover([&] {
        host_current_task = thread_task();
        for (int i = 0; !stop; i++) {
            // Over a fresh negative entry in the other parent.
            struct dentry *target = d_alloc_name((i & 1) ? p1 : p2, "moving");
            d_add(target, nullptr);
            d_move(moving, target);
            dput(target);
        }
        free(host_current_task);
        host_current_task = nullptr;
    });
    std::vector<std::thread> walkers;
    for (int t = 0; t < 2; t++)
        walkers.emplace_back([&] {
            host_current_task = thread_task();
            for (int n = 0; n < 3000; n++) {
                for (const char *name : { "p1/moving/leaf", "p2/moving/leaf" }) {
                    struct path p;
                    int err = kern_path(name, 0, &p);
                    if (!err) {
                        (p.dentry == leaf ? ok : wrong)++;
                        path_put(&p);
                    } else if (err == -ENOENT) {
                        missing++;
                    } else {
                        wrong++;
                    }
                }
            }
            free(host_current_task);
            host_current_task = nullptr;
        });
    for (auto &w : walkers)
        w.join();
    stop = true;
    mover.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(ok.load(), 0);
    dput(hole2);
    host_rcu_flush();
}

TEST_F(TreeWalk, AllocationFailureInASlowLookupLeavesTheCacheIntact)
{
    long before = nr_dentry_sum();
    long live = host_live_allocs();
    bool saw_enomem = false;
    for (long n = 0; n < 20; n++) {
        host_fail_alloc_after(n);
        int err = walk("a/b/not-there", 0);
        host_fail_alloc_after(-1);
        if (err == -ENOMEM) {
            saw_enomem = true;
            EXPECT_EQ(nr_dentry_sum(), before);
            EXPECT_EQ(host_live_allocs(), live);
        } else {
            EXPECT_EQ(err, -ENOENT);
            break;
        }
    }
    EXPECT_TRUE(saw_enomem);
    // The tree still resolves.
    EXPECT_EQ(resolve("a/b"), b);
}

} // namespace
