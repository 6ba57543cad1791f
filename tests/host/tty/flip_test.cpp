// Flip buffers: chunking of large inserts, status bytes forcing a new
// chunk, the memory limit, and a client that takes only part of the input.
#include <norix/tty.h>
#include <host/layer.h>
#include <gtest/gtest.h>
#include <string>

namespace {

struct Client {
    struct tty_port port = {};
    std::string got;
    std::string flags;
    size_t take_at_most = SIZE_MAX;
};

size_t client_receive(struct tty_port *port, const u8 *cp, const u8 *fp, size_t count)
{
    Client *c = container_of(port, Client, port);
    size_t n = std::min(count, c->take_at_most);
    c->got.append((const char *)cp, n);
    for (size_t i = 0; i < n; i++)
        c->flags.push_back(fp ? (char)('0' + fp[i]) : '-');
    return n;
}

void client_wakeup(struct tty_port *port) {}

const struct tty_port_client_operations client_ops = {client_receive, client_wakeup};

struct FlipTest : ::testing::Test {
    Client c;
    void SetUp() override
    {
        tty_buffer_init(&c.port);
        spin_lock_init(&c.port.lock);
        c.port.client_ops = &client_ops;
    }
    void TearDown() override
    {
        tty_buffer_cancel_work(&c.port);
        tty_buffer_free_all(&c.port);
    }
    void push()
    {
        tty_flip_buffer_push(&c.port);
        tty_buffer_flush_work(&c.port);
    }
};

TEST_F(FlipTest, LargeInsertIsChunkedAndDeliveredInOrder)
{
    std::string data;
    for (int i = 0; i < 5000; i++)
        data.push_back((char)('a' + i % 26));
    EXPECT_EQ(tty_insert_flip_string(&c.port, (const u8 *)data.data(), data.size()), 5000u);
    // Chunks are asked for at most 1792 characters (one page each).
    for (struct tty_buffer *b = c.port.buf.head; b; b = b->next)
        EXPECT_LE(b->size, 1792u);
    push();
    EXPECT_EQ(c.got, data);
}

TEST_F(FlipTest, StatusByteStartsAChunkWithFlags)
{
    u8 ch = 'x';
    // Normal characters go to a chunk without status bytes...
    EXPECT_EQ(tty_insert_flip_string(&c.port, (const u8 *)"ab", 2), 2u);
    EXPECT_FALSE(c.port.buf.tail->flags);
    // ...a break needs status bytes: a new chunk.
    EXPECT_EQ(tty_insert_flip_char(&c.port, ch, TTY_BREAK), 1);
    EXPECT_TRUE(c.port.buf.tail->flags);
    push();
    EXPECT_EQ(c.got, "abx");
    EXPECT_EQ(c.flags, "--1");
}

TEST_F(FlipTest, PartialTakeResumesAtTheFirstUntakenCharacter)
{
    tty_insert_flip_string(&c.port, (const u8 *)"hello world", 11);
    c.take_at_most = 5;
    push();
    EXPECT_EQ(c.got, "hello");
    c.take_at_most = SIZE_MAX;
    tty_buffer_restart_work(&c.port);
    tty_buffer_flush_work(&c.port);
    EXPECT_EQ(c.got, "hello world");
}

TEST_F(FlipTest, MemoryLimitStopsAllocation)
{
    EXPECT_EQ(tty_buffer_set_limit(&c.port, 255), -EINVAL);
    EXPECT_EQ(tty_buffer_set_limit(&c.port, 256), 0);
    std::string data(2000, 'z');
    // The first chunk passes the limit (it is checked before allocating);
    // without status bytes it holds 2 x 1792 characters, and then no more
    // is allocated: the second insert stores only what fits.
    EXPECT_EQ(tty_insert_flip_string(&c.port, (const u8 *)data.data(), data.size()), 2000u);
    EXPECT_EQ(tty_insert_flip_string(&c.port, (const u8 *)data.data(), data.size()), 1584u);
    EXPECT_EQ(tty_buffer_space_avail(&c.port), 0u);
}

TEST_F(FlipTest, FlushDiscardsUnreadInput)
{
    struct tty_struct tty = {};
    tty.port = &c.port;
    tty_insert_flip_string(&c.port, (const u8 *)"gone", 4);
    c.take_at_most = 0;
    push();
    tty_buffer_flush(&tty, nullptr);
    c.take_at_most = SIZE_MAX;
    tty_buffer_restart_work(&c.port);
    tty_buffer_flush_work(&c.port);
    EXPECT_EQ(c.got, "");
}

} // namespace
