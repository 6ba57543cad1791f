// The pipe ring against a model of its buffers: what each write and read
// returns, the bytes in order, and how many slots are in use; packet mode;
// resizing; small writes from several blocking writers never interleave;
// sizing rules and per-user limits.
#include "pipe_env.h"
#include <gtest/gtest.h>
#include <host/layer.h>
#include <norix/fcntl.h>
#include <norix/mm.h>
#include <norix/mutex.h>
#include <norix/wait.h>
#include <deque>
#include <random>
#include <thread>
#include <vector>

namespace {

// The ring as the rules describe it: each buffer holds the bytes of one
// page from `off`; a write first appends its part beyond whole pages to
// the newest mergeable buffer when that fits in the page, then fills new
// pages while slots are free.
struct model {
    struct buf {
        size_t off;
        std::string data;
        bool merge;
    };
    std::deque<buf> bufs;
    size_t slots = PIPE_DEF_BUFFERS;
    bool packet = false;

    ssize_t write(const std::string &s)
    {
        size_t n = s.size(), written = 0;
        if (!n)
            return 0;
        size_t r = n % PAGE_SIZE;
        if (r && !bufs.empty() && bufs.back().merge && bufs.back().off + bufs.back().data.size() + r <= PAGE_SIZE) {
            bufs.back().data += s.substr(0, r);
            written = r;
        }
        while (written < n && bufs.size() < slots) {
            size_t chunk = std::min(PAGE_SIZE, n - written);
            bufs.push_back({ 0, s.substr(written, chunk), !packet });
            written += chunk;
        }
        return written ? (ssize_t)written : -EAGAIN;
    }

    ssize_t read(std::string *out, size_t n)
    {
        out->clear();
        if (!n)
            return 0;
        if (bufs.empty())
            return -EAGAIN;
        while (n && !bufs.empty()) {
            buf &b = bufs.front();
            size_t c = std::min(b.data.size(), n);
            *out += b.data.substr(0, c);
            b.data.erase(0, c);
            b.off += c;
            n -= c;
            if (packet) {
                b.data.clear();
                n = 0;
            }
            if (b.data.empty())
                bufs.pop_front();
        }
        return out->size();
    }
};

std::string pattern(std::mt19937 &rng, size_t n)
{
    std::string s(n, '\0');
    for (auto &c : s)
        c = (char)rng();
    return s;
}

size_t pick_write_size(std::mt19937 &rng)
{
    static const size_t sizes[] = { 0, 1, 7, 100, 904, 4095, 4096, 4097, 5000, 8192, 10000, 70000 };
    if (rng() % 3 == 0)
        return rng() % 9000;
    return sizes[rng() % (sizeof(sizes) / sizeof(sizes[0]))];
}

void run_against_model(unsigned int wr_flags, unsigned int seed)
{
    pipe_env env(wr_flags);
    model m;
    m.packet = wr_flags & O_DIRECT;
    std::mt19937 rng(seed);

    for (int step = 0; step < 6000; step++) {
        unsigned op = rng() % 10;
        if (op < 5) {
            std::string s = pattern(rng, pick_write_size(rng));
            ASSERT_EQ(env.write(s), m.write(s)) << "step " << step << " write of " << s.size();
        } else if (op < 9) {
            size_t n = rng() % 3 ? rng() % 5000 : rng() % 70000;
            std::string got, want;
            ASSERT_EQ(env.read(&got, n), m.read(&want, n)) << "step " << step << " read of " << n;
            ASSERT_EQ(got, want) << "step " << step;
        } else {
            // Resizing: refused while more buffers are in use than fit.
            size_t slots = 1u << (rng() % 6);
            long want = m.bufs.size() > slots ? -EBUSY : (long)(slots * PAGE_SIZE);
            ASSERT_EQ(pipe_fcntl(&env.wr, F_SETPIPE_SZ, slots * PAGE_SIZE), want) << "step " << step;
            if (want > 0)
                m.slots = slots;
            ASSERT_EQ(pipe_fcntl(&env.rd, F_GETPIPE_SZ, 0), (long)(m.slots * PAGE_SIZE));
        }
        ASSERT_EQ(pipe_occupancy(env.pipe->head, env.pipe->tail), m.bufs.size()) << "step " << step;
    }
}

TEST(PipeRing, MatchesModel)
{
    for (unsigned seed = 1; seed <= 4; seed++)
        run_against_model(0, seed);
}

TEST(PipeRing, PacketModeMatchesModel)
{
    for (unsigned seed = 11; seed <= 12; seed++)
        run_against_model(O_DIRECT, seed);
}

// The cases the model was built from, spelt out.
TEST(PipeRing, MergeAndPacketExamples)
{
    {
        pipe_env env;
        std::string got;
        EXPECT_EQ(env.write(std::string(100, 'a')), 100);
        EXPECT_EQ(env.write(std::string(100, 'b')), 100);
        EXPECT_EQ(pipe_occupancy(env.pipe->head, env.pipe->tail), 1u);
        EXPECT_EQ(env.read(&got, 4096), 200);
        EXPECT_EQ(got, std::string(100, 'a') + std::string(100, 'b'));
        // 5000 after 10 bytes: 904 join the first page, 4096 take a second.
        EXPECT_EQ(env.write(std::string(10, 'c')), 10);
        EXPECT_EQ(env.write(std::string(5000, 'd')), 5000);
        EXPECT_EQ(pipe_occupancy(env.pipe->head, env.pipe->tail), 2u);
        EXPECT_EQ(pipe_buf(env.pipe, env.pipe->tail)->len, 914u);
    }
    {
        pipe_env env(O_DIRECT);
        std::string got;
        EXPECT_EQ(env.write("0123456789"), 10);
        EXPECT_EQ(env.write("abcdefghij"), 10);
        EXPECT_EQ(env.read(&got, 100), 10);
        EXPECT_EQ(env.read(&got, 4), 4);
        EXPECT_EQ(got, "abcd");
        EXPECT_EQ(env.read(&got, 100), -EAGAIN);
    }
}

TEST(PipeRing, NoReadersMeansSigpipeAndEof)
{
    pipe_env env;
    std::string got;
    EXPECT_EQ(env.write("abc"), 3);
    env.pipe->writers = 0;
    EXPECT_EQ(env.read(&got, 10), 3);
    EXPECT_EQ(env.read(&got, 10), 0); // end of file, not EAGAIN
    env.pipe->readers = 0;
    signals_sent = 0;
    EXPECT_EQ(env.write("x"), -EPIPE);
    EXPECT_EQ(signals_sent, 1);
    EXPECT_EQ(last_signal, SIGPIPE);
}

// Pages come back: released buffers keep one spare page, freeing the
// pipe returns everything.
TEST(PipeRing, PagesAreReturned)
{
    long before = pages_in_use();
    {
        pipe_env env;
        std::string got;
        for (int i = 0; i < 50; i++) {
            ASSERT_EQ(env.write(std::string(10000, 'x')), 10000);
            ASSERT_EQ(env.read(&got, 10000), 10000);
        }
        EXPECT_LE(pages_in_use() - before, 1);
        ASSERT_EQ(env.write(std::string(30000, 'x')), 30000);
    }
    EXPECT_EQ(pages_in_use(), before);
}

// Blocking writers on host threads: records of up to 4096 bytes arrive
// whole, however the reader's reads cut the stream.
TEST(PipeRing, SmallWritesNeverInterleave)
{
    pipe_env env;
    env.rd.f_flags &= ~O_NONBLOCK;
    env.wr.f_flags &= ~O_NONBLOCK;
    constexpr int kWriters = 3, kRecords = 300;

    auto as_task = [](struct task_struct *t) {
        *t = {};
        t->cred = t->real_cred = current_cred();
        t->__state = TASK_RUNNING;
    };
    const struct cred *cred = current_cred();
    // The threads' tasks outlive the threads: a mutex release may still be
    // waking a thread's task after that thread has returned.
    std::vector<struct task_struct> tasks(kWriters + 1);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; w++) {
        writers.emplace_back([&, w] {
            struct task_struct &task = tasks[w];
            as_task(&task);
            task.cred = task.real_cred = cred;
            host_current_task = &task;
            std::mt19937 rng(w);
            for (int r = 0; r < kRecords; r++) {
                size_t len = 3 + rng() % (PAGE_SIZE - 2);
                std::string rec(len, (char)('A' + w));
                rec[0] = (char)w;
                rec[1] = (char)(len & 0xff);
                rec[2] = (char)(len >> 8);
                ASSERT_EQ(env.write(rec), (ssize_t)len);
            }
            host_current_task = nullptr;
        });
    }
    std::string stream;
    std::thread reader([&] {
        struct task_struct &task = tasks[kWriters];
        as_task(&task);
        task.cred = task.real_cred = cred;
        host_current_task = &task;
        std::mt19937 rng(99);
        for (;;) {
            std::string got;
            ssize_t r = env.read(&got, 1 + rng() % 6000);
            ASSERT_GE(r, 0);
            if (r == 0)
                break;
            stream += got;
        }
        host_current_task = nullptr;
    });
    for (auto &t : writers)
        t.join();
    mutex_lock(&env.pipe->mutex);
    env.pipe->writers = 0;
    mutex_unlock(&env.pipe->mutex);
    wake_up_interruptible_all(&env.pipe->rd_wait);
    reader.join();

    int counts[kWriters] = {};
    for (size_t pos = 0; pos < stream.size();) {
        ASSERT_LE(pos + 3, stream.size());
        int w = stream[pos];
        size_t len = (unsigned char)stream[pos + 1] | (size_t)(unsigned char)stream[pos + 2] << 8;
        ASSERT_TRUE(w >= 0 && w < kWriters) << "at " << pos;
        ASSERT_LE(pos + len, stream.size());
        for (size_t i = 3; i < len; i++)
            ASSERT_EQ(stream[pos + i], (char)('A' + w)) << "record at " << pos << " interleaved";
        counts[w]++;
        pos += len;
    }
    for (int w = 0; w < kWriters; w++)
        EXPECT_EQ(counts[w], kRecords);
}

TEST(PipeSizing, RoundPipeSize)
{
    struct {
        unsigned long in;
        unsigned int out;
    } cases[] = {
        { 0, 4096 }, { 1, 4096 }, { 4096, 4096 }, { 4097, 8192 }, { 65537, 131072 }, { 1ul << 31, 1u << 31 },
        { (1ul << 31) + 1, 0 },
    };
    for (auto &c : cases)
        EXPECT_EQ(round_pipe_size(c.in), c.out) << c.in;

    unsigned int stored = 0;
    unsigned long v = 1;
    EXPECT_EQ(do_proc_dopipe_max_size_conv(&v, &stored, 1), 0);
    EXPECT_EQ(stored, 4096u);
    v = 0x80000001ul;
    EXPECT_EQ(do_proc_dopipe_max_size_conv(&v, &stored, 1), -EINVAL);
    EXPECT_EQ(stored, 4096u);
    EXPECT_EQ(do_proc_dopipe_max_size_conv(&v, &stored, 0), 0);
    EXPECT_EQ(v, 4096ul);
}

struct limits_guard {
    unsigned int max = pipe_max_size;
    unsigned long soft = pipe_user_pages_soft, hard = pipe_user_pages_hard;
    ~limits_guard()
    {
        pipe_max_size = max;
        pipe_user_pages_soft = soft;
        pipe_user_pages_hard = hard;
        test_capable = true;
    }
};

TEST(PipeSizing, MaxSizeAndUserLimits)
{
    limits_guard g;
    test_task_init();
    long base = atomic_long_read(&test_user.pipe_bufs);

    // A lower pipe-max-size shrinks new pipes of unprivileged users only.
    pipe_max_size = 16384;
    test_capable = false;
    struct pipe_inode_info *a = alloc_pipe_info();
    EXPECT_EQ(a->max_usage, 4u);
    test_capable = true;
    struct pipe_inode_info *b = alloc_pipe_info();
    EXPECT_EQ(b->max_usage, 16u);
    EXPECT_EQ(atomic_long_read(&test_user.pipe_bufs), base + 20);
    free_pipe_info(a);
    free_pipe_info(b);
    pipe_max_size = 1048576;

    // Over the soft limit: two slots; over the hard limit: no pipe, and
    // the refused charge is taken back.
    test_capable = false;
    pipe_user_pages_soft = base + 20;
    pipe_user_pages_hard = base + 19;
    a = alloc_pipe_info();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->max_usage, 16u);
    b = alloc_pipe_info();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->max_usage, 2u);
    EXPECT_EQ(atomic_long_read(&test_user.pipe_bufs), base + 18);
    EXPECT_EQ(alloc_pipe_info(), nullptr);
    EXPECT_EQ(atomic_long_read(&test_user.pipe_bufs), base + 18);

    // Growing over a limit is refused; shrinking always works.
    struct file f = {};
    f.f_op = &pipefifo_fops;
    f.private_data = b;
    EXPECT_EQ(pipe_fcntl(&f, F_SETPIPE_SZ, 8 * PAGE_SIZE), -EPERM);
    EXPECT_EQ(atomic_long_read(&test_user.pipe_bufs), base + 18);
    f.private_data = a;
    EXPECT_EQ(pipe_fcntl(&f, F_SETPIPE_SZ, PAGE_SIZE), (long)PAGE_SIZE);
    EXPECT_EQ(atomic_long_read(&test_user.pipe_bufs), base + 3);
    // Beyond pipe-max-size needs the privilege.
    pipe_user_pages_soft = pipe_user_pages_hard = 0;
    EXPECT_EQ(pipe_fcntl(&f, F_SETPIPE_SZ, 2 * 1048576), -EPERM);
    test_capable = true;
    EXPECT_EQ(pipe_fcntl(&f, F_SETPIPE_SZ, 2 * 1048576), 2 * 1048576);
    EXPECT_EQ(pipe_fcntl(&f, F_SETPIPE_SZ, 0x80000001u), -EINVAL);

    free_pipe_info(a);
    free_pipe_info(b);
    EXPECT_EQ(atomic_long_read(&test_user.pipe_bufs), base);
}

} // namespace
