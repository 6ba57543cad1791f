// Directory records of both getdents forms, and the validation of open
// requests.
#include "files_env.h"
#include <asm/uaccess.h>
#include <host/layer.h>
#include <norix/namei.h>
#include <norix/syscalls.h>
#include <cstring>

namespace {
struct ubuf {
    std::vector<unsigned char> mem;
    explicit ubuf(size_t n) : mem(n, 0xee) { host_user_map(UBASE, mem.data(), n); }
    void *u() const { return (void *)UBASE; }
    template <typename T> T at(size_t off) const
    {
        T v;
        memcpy(&v, mem.data() + off, sizeof(v));
        return v;
    }
};
} // namespace

TEST(Getdents, Records64)
{
    files_task t;
    int fd = t.open(t.make_dir({ { "hello", 7, DT_REG }, { "d", 8, DT_DIR } }), O_RDONLY);
    ubuf b(256);
    EXPECT_EQ(sys_getdents64(fd, b.u(), 24), -EINVAL); // "hello" needs 32
    EXPECT_EQ(sys_getdents64(fd, b.u(), 32), 32);
    EXPECT_EQ(b.at<u64>(0), 7u);
    EXPECT_EQ(b.at<s64>(8), 1); // where a later read resumes
    EXPECT_EQ(b.at<u16>(16), 32);
    EXPECT_EQ(b.mem[18], DT_REG);
    EXPECT_EQ(memcmp(&b.mem[19], "hello", 6), 0);
    EXPECT_EQ(b.mem[25], 0xee); // padding untouched
    EXPECT_EQ(sys_getdents64(fd, b.u(), 256), 24); // a 1-character name
    EXPECT_EQ(b.at<s64>(8), 2);
    EXPECT_EQ(b.mem[18], DT_DIR);
    EXPECT_EQ(sys_getdents64(fd, b.u(), 256), 0);
    EXPECT_EQ(sys_getdents64(fd, b.u(), 256), 0);
    // Rewound, both records come in one call, each d_off the next position.
    EXPECT_EQ(sys_lseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(sys_getdents64(fd, b.u(), 256), 56);
    EXPECT_EQ(b.at<s64>(8), 1);
    EXPECT_EQ(b.at<s64>(32 + 8), 2);
}

TEST(Getdents, OldRecordsTypeInTheLastByte)
{
    files_task t;
    int fd = t.open(t.make_dir({ { "a", 5, DT_LNK }, { "big", 0x100000000ull, DT_REG } }), O_RDONLY);
    ubuf b(256);
    EXPECT_EQ(sys_getdents(fd, b.u(), 256), 16); // stops before the 64-bit number
    EXPECT_EQ(b.at<u32>(0), 5u);
    EXPECT_EQ(b.at<u32>(4), 1u);
    EXPECT_EQ(b.at<u16>(8), 16);
    EXPECT_EQ(b.mem[10], 'a');
    EXPECT_EQ(b.mem[11], 0);
    EXPECT_EQ(b.mem[12], 0xee);
    EXPECT_EQ(b.mem[15], DT_LNK);
    EXPECT_EQ(sys_getdents(fd, b.u(), 256), -EOVERFLOW); // first now
    // getdents64 has no such limit.
    EXPECT_EQ(sys_getdents64(fd, b.u(), 256), 24);
    EXPECT_EQ(b.at<u64>(0), 0x100000000ull);
}

TEST(Getdents, BadNamesFaultsAndNonDirectories)
{
    files_task t;
    int fd = t.open(t.make_dir({ { "ok", 1, DT_REG }, { "a/b", 2, DT_REG } }), O_RDONLY);
    ubuf b(256);
    EXPECT_EQ(sys_getdents64(fd, (void *)0x20000000, 256), -EFAULT);
    EXPECT_EQ(sys_getdents64(fd, b.u(), 256), 24); // stops at the bad name
    EXPECT_EQ(sys_getdents64(fd, b.u(), 256), -EIO);
    int file = t.open(t.make_file(), O_RDONLY);
    EXPECT_EQ(sys_getdents64(file, b.u(), 256), -ENOTDIR);
    EXPECT_EQ(sys_getdents64(77, b.u(), 256), -EBADF);
    // A removed directory.
    mem_inode *dead = t.make_dir({ { "x", 3, DT_REG } });
    int dfd = t.open(dead, O_RDONLY);
    dead->inode.i_flags |= S_DEAD;
    EXPECT_EQ(sys_getdents64(dfd, b.u(), 256), -ENOENT);
}

TEST(Getdents, SignalBetweenRecordsReturnsWhatIsDone)
{
    files_task t;
    int fd = t.open(t.make_dir({ { "a", 1, DT_REG }, { "b", 2, DT_REG }, { "c", 3, DT_REG } }), O_RDONLY);
    ubuf b(256);
    host_set_signal_pending(current, 1);
    EXPECT_EQ(sys_getdents64(fd, b.u(), 256), 24);
    host_set_signal_pending(current, 0);
    EXPECT_EQ(sys_getdents64(fd, b.u(), 256), 48);
}

TEST(OpenFlags, ValidationInOrder)
{
    struct {
        u64 flags, mode, resolve;
        int want;
    } cases[] = {
        { O_RDONLY, 0, 0, 0 },
        { 1ull << 23, 0, 0, -EINVAL },
        { 1ull << 40, 0, 0, -EINVAL },
        { O_RDONLY | O_CLOEXEC | __FMODE_NONOTIFY, 0, 0, 0 },
        { O_RDONLY, 0, 0x40, -EINVAL },
        { O_RDONLY, 0, RESOLVE_BENEATH | RESOLVE_IN_ROOT, -EINVAL },
        { O_CREAT, 010000, 0, -EINVAL },
        { O_CREAT, 1ull << 33, 0, -EINVAL },
        { O_RDONLY, 0644, 0, -EINVAL },
        { O_DIRECTORY | O_CREAT, 0, 0, -EINVAL },
        { __O_TMPFILE | O_WRONLY, 0, 0, -EINVAL },
        { O_TMPFILE | O_RDONLY, 0, 0, -EINVAL },
        { O_TMPFILE | O_RDWR, 0600, 0, 0 },
        { O_PATH | O_RDWR, 0, 0, -EINVAL },
        { O_PATH | O_DIRECTORY | O_NOFOLLOW, 0, 0, 0 },
        { O_CREAT, 0, RESOLVE_CACHED, -EAGAIN },
        { O_RDONLY, 0, RESOLVE_CACHED, 0 },
    };
    for (auto &c : cases) {
        struct open_how how = { c.flags, c.mode, c.resolve };
        struct open_flags op;
        EXPECT_EQ(build_open_flags(&how, &op), c.want) << std::hex << c.flags;
    }
}

TEST(OpenFlags, WhatTheWalkIsGiven)
{
    struct open_flags op;
    struct open_how how = { O_CREAT | O_EXCL | O_WRONLY | O_TRUNC | O_APPEND | O_SYNC, 0640, RESOLVE_NO_XDEV };
    ASSERT_EQ(build_open_flags(&how, &op), 0);
    EXPECT_EQ(op.mode, S_IFREG | 0640);
    EXPECT_EQ(op.acc_mode, MAY_WRITE | MAY_APPEND);
    EXPECT_EQ(op.intent, LOOKUP_OPEN | LOOKUP_CREATE | LOOKUP_EXCL);
    EXPECT_EQ(op.lookup_flags, LOOKUP_NO_XDEV); // O_EXCL: no follow
    EXPECT_EQ(op.open_flag & O_NOFOLLOW, 0);
    EXPECT_TRUE(op.open_flag & O_DSYNC);

    how = { O_PATH | O_DIRECTORY, 0, 0 };
    ASSERT_EQ(build_open_flags(&how, &op), 0);
    EXPECT_EQ(op.acc_mode, 0);
    EXPECT_EQ(op.intent, 0);
    EXPECT_EQ(op.lookup_flags, LOOKUP_FOLLOW | LOOKUP_DIRECTORY);

    // The older calls drop what openat2 refuses.
    how = build_open_how(O_PATH | O_RDWR | O_TRUNC, 0);
    EXPECT_EQ(how.flags, (u64)O_PATH);
    how = build_open_how(O_CREAT, 010644);
    EXPECT_EQ(how.mode, 0644u);
    how = build_open_how(O_RDONLY, 0644);
    EXPECT_EQ(how.mode, 0u);
}

TEST(OpenFlags, Openat2StructureSize)
{
    files_task t;
    std::vector<unsigned char> mem(64, 0);
    host_user_map(UBASE, mem.data(), mem.size());
    auto *how = (struct open_how *)UBASE;
    const char *name = (const char *)(UBASE + 48);
    EXPECT_EQ(sys_openat2(AT_FDCWD, name, how, 23), -EINVAL);
    mem[30] = 1;
    EXPECT_EQ(sys_openat2(AT_FDCWD, name, how, 32), -E2BIG);
    mem[30] = 0;
    // Past the structure checks, the name lookup answers (nothing to walk
    // in this test).
    EXPECT_NE(sys_openat2(AT_FDCWD, name, how, 32), -E2BIG);
    EXPECT_EQ(sys_openat2(AT_FDCWD, name, (struct open_how *)0x20000000, 24), -EFAULT);
    EXPECT_EQ(sys_openat2(AT_FDCWD, name, (struct open_how *)(UBASE + 60), 24), -EFAULT);
}

extern bool test_capable;
extern int tty_hangups;

// vhangup needs the terminal-configuration privilege.
TEST(OpenClose, VhangupNeedsPrivilege)
{
    int before = tty_hangups;
    test_capable = false;
    EXPECT_EQ(sys_vhangup(), -EPERM);
    EXPECT_EQ(tty_hangups, before);
    test_capable = true;
    EXPECT_EQ(sys_vhangup(), 0);
    EXPECT_EQ(tty_hangups, before + 1);
}
