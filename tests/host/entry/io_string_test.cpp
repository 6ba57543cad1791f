// I/O string access at every buffer alignment: each element is one
// register access of the right width, in order, and the buffer holds the
// elements in order with nothing written outside it.
#include <asm/io.h>
#include <gtest/gtest.h>
#include <cstring>

namespace {

u32 reg;

template <typename Elem>
void check_reads(void (*reads)(const volatile void *, void *, int), int width)
{
    for (int offset = 0; offset < 4; offset++) {
        for (int count : { 0, 1, 2, 3, 5, 8, 17 }) {
            alignas(8) u8 buf[96];
            std::memset(buf, 0xee, sizeof(buf));
            io_log.clear();
            io_next = 0x01020304;
            u32 first = io_next;
            reads(&reg, buf + 8 + offset, count);
            ASSERT_EQ(io_log.size(), (size_t)count) << width << " " << offset << " " << count;
            for (int i = 0; i < count; i++) {
                EXPECT_EQ(io_log[i].width, width);
                Elem got;
                std::memcpy(&got, buf + 8 + offset + i * width, width);
                EXPECT_EQ(got, (Elem)(first + i)) << "width " << width << " offset " << offset << " element " << i;
            }
            for (int i = 0; i < 8 + offset; i++)
                EXPECT_EQ(buf[i], 0xee);
            for (int i = 8 + offset + count * width; i < (int)sizeof(buf); i++)
                EXPECT_EQ(buf[i], 0xee);
        }
    }
}

template <typename Elem>
void check_writes(void (*writes)(volatile void *, const void *, int), int width)
{
    for (int offset = 0; offset < 4; offset++) {
        for (int count : { 0, 1, 2, 3, 5, 8, 17 }) {
            alignas(8) u8 buf[96];
            for (int i = 0; i < (int)sizeof(buf); i++)
                buf[i] = (u8)(i * 7 + 1);
            io_log.clear();
            writes(&reg, buf + 8 + offset, count);
            ASSERT_EQ(io_log.size(), (size_t)count);
            for (int i = 0; i < count; i++) {
                Elem want;
                std::memcpy(&want, buf + 8 + offset + i * width, width);
                EXPECT_EQ(io_log[i].width, width);
                EXPECT_EQ(io_log[i].value, (u32)want) << "width " << width << " offset " << offset << " element " << i;
            }
        }
    }
}

TEST(IoString, ReadsFillTheBufferInOrderAtEveryAlignment)
{
    check_reads<u8>(__raw_readsb, 1);
    check_reads<u16>(__raw_readsw, 2);
    check_reads<u32>(__raw_readsl, 4);
}

TEST(IoString, WritesDrainTheBufferInOrderAtEveryAlignment)
{
    check_writes<u8>(__raw_writesb, 1);
    check_writes<u16>(__raw_writesw, 2);
    check_writes<u32>(__raw_writesl, 4);
}

} // namespace
