// Reading, writing and seeking through descriptors, with user memory from
// the host layer's model.
#include "files_env.h"
#include <asm/uaccess.h>
#include <host/layer.h>
#include <norix/uio.h>
#include <cstring>

namespace {
// A user buffer at UBASE.
struct ubuf {
    std::vector<char> mem;
    explicit ubuf(size_t n, unsigned long at = UBASE) : mem(n) { host_user_map(at, mem.data(), n); }
    char *u(size_t off = 0) const { return (char *)(UBASE + off); }
};
} // namespace

TEST(ReadWrite, PlainCallsMoveThePosition)
{
    files_task t;
    mem_inode *mi = t.make_file("hello world");
    int fd = t.open(mi, O_RDWR);
    ubuf b(64);
    EXPECT_EQ(sys_read(fd, b.u(), 5), 5);
    EXPECT_EQ(std::string(b.mem.data(), 5), "hello");
    EXPECT_EQ(sys_read(fd, b.u(), 64), 6);
    EXPECT_EQ(sys_read(fd, b.u(), 64), 0); // end of file
    memcpy(b.mem.data(), "!!", 2);
    EXPECT_EQ(sys_write(fd, b.u(), 2), 2);
    EXPECT_EQ(std::string(mi->data.begin(), mi->data.end()), "hello world!!");
    // Positional calls leave f_pos alone.
    EXPECT_EQ(sys_pread64(fd, b.u(), 4, 6), 4);
    EXPECT_EQ(std::string(b.mem.data(), 4), "worl");
    EXPECT_EQ(sys_pwrite64(fd, b.u(), 1, 0), 1);
    EXPECT_EQ(sys_lseek(fd, 0, SEEK_CUR), 13);
    EXPECT_EQ(mi->data[0], 'w');
}

TEST(ReadWrite, ErrorsInOrder)
{
    files_task t;
    mem_inode *mi = t.make_file("data");
    int ro = t.open(mi, O_RDONLY), wo = t.open(mi, O_WRONLY);
    int dir = t.open(t.make_dir({}), O_RDONLY);
    ubuf b(16);
    struct {
        long got, want;
    } cases[] = {
        { sys_read(9, b.u(), 1), -EBADF },
        { sys_read(wo, b.u(), 1), -EBADF },
        { sys_write(ro, b.u(), 1), -EBADF },
        { sys_read(dir, b.u(), 1), -EINVAL }, // no read operation
        // The buffer check comes before the range check.
        { sys_read(ro, b.u(), 0xbf000001u), -EFAULT },
        // (A count negative as ssize_t, -EINVAL, is the board test's: on
        // the host no such count passes the buffer check.)
        { sys_read(ro, (char *)0xbefff000, 0x2000), -EFAULT },
        { sys_pread64(ro, b.u(), 1, -1), -EINVAL },
        { sys_pwrite64(wo, b.u(), 1, -1), -EINVAL },
        { sys_read(ro, (char *)0x20000000, 4), -EFAULT }, // unmapped: the operation's fault
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
        EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
    EXPECT_EQ(sys_lseek(ro, 0, SEEK_CUR), 0); // nothing half done
}

TEST(ReadWrite, CountCappedAtMaxRwCount)
{
    files_task t;
    mem_inode *mi = t.make_file();
    struct file *f = t.open_file(mi, O_RDWR);
    // rw_verify_area and the cap, seen through the position arithmetic.
    loff_t pos = 0x7fffffffffffffffLL - 10;
    EXPECT_EQ(rw_verify_area(READ, f, &pos, 11), -EINVAL);
    EXPECT_EQ(rw_verify_area(READ, f, &pos, 10), 0);
    f->f_mode |= FMODE_UNSIGNED_OFFSET;
    pos = -4096;
    EXPECT_EQ(rw_verify_area(READ, f, &pos, 4096), -EOVERFLOW);
    EXPECT_EQ(rw_verify_area(READ, f, &pos, 4095), 0);
    fput(f);
}

// A table with only read: the vector is walked one segment at a time.
static int plain_reads;
static ssize_t plain_read(struct file *f, char *buf, size_t n, loff_t *pos)
{
    plain_reads++;
    const char src[] = "abcdefghij";
    size_t left = *pos >= 10 ? 0 : 10 - *pos;
    n = std::min(n, left);
    if (copy_to_user(buf, src + *pos, n))
        return -EFAULT;
    *pos += n;
    return n;
}

TEST(ReadWrite, VectorsSegmentLimitAndFaults)
{
    files_task t;
    mem_inode *mi = t.make_file("0123456789");
    int fd = t.open(mi, O_RDWR);
    ubuf b(0x10000);
    auto *iov = (struct iovec *)(b.mem.data() + 0x8000);
    struct iovec *uiov = (struct iovec *)b.u(0x8000);
    for (int i = 0; i < 1025; i++)
        iov[i] = { b.u(i), 1 };
    EXPECT_EQ(sys_readv(fd, uiov, 1025), -EINVAL);
    EXPECT_EQ(sys_readv(fd, uiov, 1024), 10);
    EXPECT_EQ(std::string(b.mem.data(), 10), "0123456789");
    // A bad segment anywhere: EFAULT before anything moves.
    sys_lseek(fd, 0, SEEK_SET);
    iov[2].iov_base = (void *)0xbf000000;
    EXPECT_EQ(sys_writev(fd, uiov, 3), -EFAULT);
    EXPECT_EQ(sys_lseek(fd, 0, SEEK_CUR), 0);
    iov[2].iov_len = (size_t)1 << (sizeof(size_t) * 8 - 1); // negative as ssize_t
    EXPECT_EQ(sys_writev(fd, uiov, 3), -EINVAL);
    // The vector array itself unmapped.
    EXPECT_EQ(sys_readv(fd, (struct iovec *)0x20000000, 2), -EFAULT);
    // Zero segments: nothing to do.
    EXPECT_EQ(sys_readv(fd, uiov, 0), 0);

    // Three segments of 0x40000000 (not all mapped: the cap is computed
    // before any copy).
    struct iovec kv[UIO_FASTIOV];
    struct iovec *p = kv;
    struct iov_iter it;
    for (int i = 0; i < 3; i++)
        iov[i] = { (void *)(0x1000 + i * 0x3f000000ul), 0x40000000 };
    EXPECT_EQ(import_iovec(ITER_DEST, uiov, 3, UIO_FASTIOV, &p, &it), (ssize_t)MAX_RW_COUNT);
    EXPECT_EQ(kv[1].iov_len, MAX_RW_COUNT - 0x40000000);
    EXPECT_EQ(kv[2].iov_len, 0u);
    EXPECT_EQ(p, nullptr);

    // The loop form for a table without iterators.
    static const struct file_operations plain_fops = { .read = plain_read };
    mem_inode *pm = t.make_file();
    pm->inode.i_fop = &plain_fops;
    int pfd = t.open(pm, O_RDONLY);
    for (int i = 0; i < 3; i++)
        iov[i] = { b.u(i * 8), 4 };
    plain_reads = 0;
    EXPECT_EQ(sys_readv(pfd, uiov, 3), 10); // 4 + 4 + a short 2
    EXPECT_EQ(plain_reads, 3);
    EXPECT_EQ(std::string(b.mem.data() + 16, 2), "ij");
}

TEST(Seek, EveryWhence)
{
    files_task t;
    mem_inode *mi = t.make_file(std::string(100, 'x'));
    t.sb.s_maxbytes = 1 << 20;
    int fd = t.open(mi, O_RDONLY);
    struct {
        long off;
        unsigned whence;
        long want;
    } cases[] = {
        { 50, SEEK_SET, 50 },   { 10, SEEK_CUR, 60 },     { -10, SEEK_END, 90 },  { 50, SEEK_DATA, 50 },
        { 50, SEEK_HOLE, 100 }, { 100, SEEK_DATA, -ENXIO }, { -1, SEEK_DATA, -ENXIO }, { -1, SEEK_SET, -EINVAL },
        { 1 << 21, SEEK_SET, -EINVAL }, { 0, 5, -EINVAL }, { -200, SEEK_CUR, -EINVAL },
    };
    for (auto &c : cases)
        EXPECT_EQ(sys_lseek(fd, c.off, c.whence), c.want) << c.off << " " << c.whence;
    EXPECT_EQ(sys_lseek(fd, 0, SEEK_CUR), 100);
    EXPECT_EQ(sys_lseek(42, 0, SEEK_SET), -EBADF);
}

TEST(Seek, QueryKeepsVersionAndMovesClearIt)
{
    files_task t;
    mem_inode *mi = t.make_dir({});
    struct file *f = t.open_file(mi, O_RDONLY);
    f->f_version = 7;
    EXPECT_EQ(vfs_llseek(f, 0, SEEK_CUR), 0);
    EXPECT_EQ(vfs_llseek(f, 0, SEEK_SET), 0); // same position
    EXPECT_EQ(f->f_version, 7u);
    EXPECT_EQ(vfs_llseek(f, 3, SEEK_SET), 3);
    EXPECT_EQ(f->f_version, 0u);
    fput(f);
}

TEST(Seek, HelpersAndNonSeekable)
{
    files_task t;
    mem_inode *mi = t.make_file();
    struct file *f = t.open_file(mi, O_RDONLY);
    EXPECT_EQ(fixed_size_llseek(f, 1, SEEK_END, 4096), -EINVAL);
    EXPECT_EQ(fixed_size_llseek(f, 0, SEEK_DATA, 4096), -EINVAL);
    EXPECT_EQ(fixed_size_llseek(f, 0, SEEK_END, 4096), 4096);
    EXPECT_EQ(no_seek_end_llseek(f, 0, SEEK_END), -EINVAL);
    EXPECT_EQ(noop_llseek(f, 99, SEEK_SET), 4096);
    // default_llseek: SEEK_DATA at -1 passes the signed test, then fails as
    // a negative position; no upper limit.
    mi->inode.i_size = 100;
    EXPECT_EQ(default_llseek(f, -1, SEEK_DATA), -EINVAL);
    EXPECT_EQ(default_llseek(f, 1LL << 62, SEEK_SET), 1LL << 62);
    nonseekable_open(&mi->inode, f);
    EXPECT_EQ(vfs_llseek(f, 0, SEEK_SET), -ESPIPE);
    fput(f);
}

TEST(Seek, LargePositionsThroughBothCalls)
{
    files_task t;
    mem_inode *mi = t.make_file();
    mi->inode.i_size = 3LL << 30; // 3 GiB
    int fd = t.open(mi, O_RDONLY | O_LARGEFILE);
    // The 32-bit result cannot hold it: EOVERFLOW, but the position moved.
    EXPECT_EQ(sys_lseek(fd, 0, SEEK_END), -EOVERFLOW);
    ubuf b(16);
    EXPECT_EQ(sys_llseek(fd, 0, 0, (loff_t *)b.u(), SEEK_CUR), 0);
    loff_t got;
    memcpy(&got, b.mem.data(), 8);
    EXPECT_EQ(got, 3LL << 30);
    EXPECT_EQ(sys_llseek(fd, 1, 5, (loff_t *)b.u(), SEEK_SET), 0);
    memcpy(&got, b.mem.data(), 8);
    EXPECT_EQ(got, (1LL << 32) | 5);
    // A fault on the result pointer: EFAULT, the position stays moved.
    EXPECT_EQ(sys_llseek(fd, 0, 7, (loff_t *)0x20000000, SEEK_SET), -EFAULT);
    EXPECT_EQ(sys_llseek(fd, 0, 0, (loff_t *)b.u(), SEEK_CUR), 0);
    memcpy(&got, b.mem.data(), 8);
    EXPECT_EQ(got, 7);
    EXPECT_EQ(sys_llseek(fd, 0xffffffff, 0xffffffff, (loff_t *)b.u(), SEEK_SET), -EINVAL);
}

TEST(ReadWrite, WriteLimits)
{
    files_task t;
    mem_inode *mi = t.make_file();
    t.sb.s_maxbytes = 1LL << 40;
    struct file *f = t.open_file(mi, O_WRONLY);
    loff_t count = 10;
    EXPECT_EQ(generic_write_check_limits(f, 0x7fffffff, &count), -EFBIG); // no O_LARGEFILE
    f->f_flags |= O_LARGEFILE;
    t.sig.rlim[RLIMIT_FSIZE].rlim_cur = 1000;
    count = 2000;
    EXPECT_EQ(generic_write_check_limits(f, 500, &count), 0);
    EXPECT_EQ(count, 500);
    last_sig_sent = 0;
    EXPECT_EQ(generic_write_check_limits(f, 1000, &count), -EFBIG);
    EXPECT_EQ(last_sig_sent, SIGXFSZ);
    fput(f);
}

TEST(ReadWrite, SharedFilesTakeThePositionLock)
{
    files_task t;
    mem_inode *mi = t.make_file("abc");
    int fd = t.open(mi, O_RDONLY);
    struct fd f = fdget_pos(fd);
    EXPECT_EQ(fd_flags(f), 0u); // private table, one reference
    fdput_pos(f);
    ASSERT_EQ(sys_dup(fd), fd + 1);
    f = fdget_pos(fd);
    EXPECT_EQ(fd_flags(f), (unsigned)FDPUT_POS_UNLOCK);
    EXPECT_TRUE(mutex_is_locked(&fd_file(f)->f_pos_lock));
    fdput_pos(f);
    EXPECT_FALSE(mutex_is_locked(&fd_file(f)->f_pos_lock));
}
