// The EHABI unwinder over hand-made index entries, unwind tables and stack
// contents, registered as a module table. Everything lives in one mapping
// below 4 GiB so that 32-bit stack words can hold its addresses.
#include <gtest/gtest.h>

#include <asm/unwind.h>
#include <asm/stacktrace.h>
#include <host/layer.h>
#include <norix/kernel.h>

#include <sys/mman.h>

#include <cstring>

extern "C" const struct unwind_idx __start_unwind_idx[1] = {{0, 1}};
extern "C" const struct unwind_idx __stop_unwind_idx[1] = {{0, 1}};
bool kernel_text_address(unsigned long addr) { return false; }
void dump_backtrace_entry(unsigned long where, unsigned long from, unsigned long frame, const char *loglvl) {}

namespace {

constexpr unsigned long kMapSize = 64 * 1024;
constexpr unsigned long kTextOff = 0x0000;  // functions f0..f7, 0x100 apart
constexpr unsigned long kIdxOff = 0x1000;   // index entries
constexpr unsigned long kTabOff = 0x1800;   // table entries
constexpr int kFuncs = 8;

class Unwind : public ::testing::Test {
protected:
    void SetUp() override
    {
        map_ = static_cast<char *>(
            mmap(nullptr, kMapSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
        ASSERT_NE(map_, MAP_FAILED);
        base_ = (unsigned long)map_;
        ASSERT_LT(base_ + kMapSize, 1UL << 32);
        // An 8 KiB stack in a 16 KiB-aligned slot, as kernel stacks are.
        stack_lo_ = ALIGN(base_ + 0x2000, 0x4000);
        ASSERT_LE(stack_lo_ + 0x2000, base_ + kMapSize);
        host_take_log();
    }
    void TearDown() override
    {
        if (table_)
            unwind_table_del(table_);
        munmap(map_, kMapSize);
    }

    unsigned long func(int i) { return base_ + kTextOff + 0x100 * i; }
    u32 *idx_word(int i, int w) { return (u32 *)(map_ + kIdxOff + 8 * i + 4 * w); }
    u32 *tab_word(int i) { return (u32 *)(map_ + kTabOff + 4 * i); }
    static u32 prel31(const u32 *from, unsigned long to) { return (u32)(to - (unsigned long)from) & 0x7fffffff; }

    // Index entry i for function i: insn is 1 (cannot unwind), an inline
    // compact word, or (table_word >= 0) a pointer to table word table_word.
    void entry(int i, u32 insn, int table_word = -1)
    {
        *idx_word(i, 0) = prel31(idx_word(i, 0), func(i));
        *idx_word(i, 1) = table_word >= 0 ? prel31(idx_word(i, 1), (unsigned long)tab_word(table_word)) : insn;
    }
    void finish_index()
    {
        for (int i = 0; i < kFuncs; i++)
            if (!*idx_word(i, 0))
                entry(i, 1);
        table_ = unwind_table_add(base_ + kIdxOff, 8 * kFuncs, func(0), 0x100 * kFuncs);
        ASSERT_NE(table_, nullptr);
    }
    // Stack words from a given distance below the stack top.
    unsigned long stack_at(unsigned long below_top, std::initializer_list<u32> words)
    {
        unsigned long sp = stack_lo_ + 0x2000 - below_top;
        u32 *p = (u32 *)sp;
        for (u32 w : words)
            *p++ = w;
        return sp;
    }
    struct stackframe frame_at(unsigned long pc, unsigned long sp, unsigned long lr = 0x1234)
    {
        struct stackframe f = {};
        f.pc = pc;
        f.sp = sp;
        f.lr = lr;
        f.fp = 0x5555;
        return f;
    }

    char *map_ = nullptr;
    unsigned long base_ = 0, stack_lo_ = 0;
    struct unwind_table *table_ = nullptr;
};

TEST_F(Unwind, CompactEntryPopsRegistersAndFinishes)
{
    // pop {r4, r11, lr}; finish.
    entry(1, 0x808481b0);
    finish_index();
    unsigned long sp = stack_at(0x100, {0x44, 0x1111, 0xc0de});
    struct stackframe f = frame_at(func(1) + 0x20, sp);
    ASSERT_EQ(unwind_frame(&f), URC_OK);
    EXPECT_EQ(f.pc, 0xc0deu);
    EXPECT_EQ(f.lr, 0xc0deu);
    EXPECT_EQ(f.fp, 0x1111u);
    EXPECT_EQ(f.sp, sp + 12);
    EXPECT_EQ(f.lr_addr, sp + 8);
}

TEST_F(Unwind, FindsTheEntryOfTheFunctionHoldingPc)
{
    entry(2, 0x80a8b0b0);  // pop {r4, lr}
    entry(3, 0x8000b0b0);  // vsp += 4
    entry(4, 0x80a9b0b0);  // pop {r4, r5, lr}
    finish_index();
    unsigned long sp = stack_at(0x100, {1, 2, 0xbeef});
    struct stackframe f = frame_at(func(4) + 0xfc, sp);
    ASSERT_EQ(unwind_frame(&f), URC_OK);
    EXPECT_EQ(f.pc, 0xbeefu);
    EXPECT_EQ(f.sp, sp + 12);

    f = frame_at(func(2) + 4, sp);
    ASSERT_EQ(unwind_frame(&f), URC_OK);
    EXPECT_EQ(f.pc, 2u);
    EXPECT_EQ(f.sp, sp + 8);
}

TEST_F(Unwind, LongFormTableEntryAndStackAdjustments)
{
    // Personality 1 with two more words: vsp += 12, pop {r4, lr}, then
    // vsp += 0x204 + (1 << 2) from a ULEB128 operand, vsp -= 8, finish.
    *tab_word(0) = 0x810202a8;
    *tab_word(1) = 0xb2014180;
    *tab_word(2) = 0x01b0b0b0;
    entry(1, 0, 0);
    // vsp += 0x204 + 4 needs room: start low in the stack.
    finish_index();
    unsigned long sp = stack_at(0x800, {0, 0, 0, 0x44, 0xfeed});
    struct stackframe f = frame_at(func(1) + 8, sp);
    ASSERT_EQ(unwind_frame(&f), URC_OK);
    EXPECT_EQ(f.pc, 0xfeedu);
    // 0x80 0x01 pops r4 again (mask 0x001) from the adjusted stack.
    EXPECT_EQ(f.sp, sp + 20 + 0x208 - 8 + 4);
}

TEST_F(Unwind, PcAtFunctionStartContinuesWithLr)
{
    entry(1, 0x808481b0);
    finish_index();
    unsigned long sp = stack_at(0x100, {0, 0, 0});
    struct stackframe f = frame_at(func(1), sp, 0x4242);
    ASSERT_EQ(unwind_frame(&f), URC_OK);
    EXPECT_EQ(f.pc, 0x4242u);
    EXPECT_EQ(f.sp, sp);
    // With lr equal to pc there is no progress to make.
    f = frame_at(func(1), sp, func(1));
    EXPECT_EQ(unwind_frame(&f), URC_FAILURE);
}

TEST_F(Unwind, FailuresEndTheWalk)
{
    struct {
        u32 insn;
        const char *message;
    } cases[] = {
        {1, ""},                                      // cannot unwind
        {0x808000b0, "'Refuse to unwind' instruction 8000"},
        {0x80b100b0, "Spare encoding b100"},
        {0x80b110b0, "Spare encoding b110"},
        {0x80c8b0b0, "Unhandled instruction c8"},
        {0x81000000, "Unsupported personality routine 81000000 in the index"},
    };
    for (const auto &c : cases) {
        memset(map_ + kIdxOff, 0, 8 * kFuncs);
        if (table_)
            unwind_table_del(table_);
        entry(1, c.insn);
        finish_index();
        unsigned long sp = stack_at(0x100, {1, 2, 3, 4});
        struct stackframe f = frame_at(func(1) + 4, sp);
        host_take_log();
        EXPECT_EQ(unwind_frame(&f), URC_FAILURE) << std::hex << c.insn;
        EXPECT_NE(host_take_log().find(c.message), std::string::npos) << std::hex << c.insn;
        EXPECT_EQ(f.pc, func(1) + 4);  // the frame is left as it was
    }
}

TEST_F(Unwind, NoProgressAndStackBoundsFail)
{
    // finish only, with lr equal to pc: same pc and sp again.
    entry(1, 0x80b0b0b0);
    // pop {r4-r11, lr} from the last words of the stack: runs off its top.
    entry(2, 0x80afb0b0);
    finish_index();
    unsigned long sp = stack_at(0x100, {});
    struct stackframe f = frame_at(func(1) + 4, sp, func(1) + 4);
    EXPECT_EQ(unwind_frame(&f), URC_FAILURE);

    sp = stack_at(8, {1, 2});
    f = frame_at(func(2) + 4, sp);
    EXPECT_EQ(unwind_frame(&f), URC_FAILURE);
}

TEST_F(Unwind, AddressesOutsideEveryFunction)
{
    // The table covers f0..f7, but f0's entry says it begins at f1's start
    // minus nothing: an address before the first function is unknown.
    *idx_word(0, 0) = prel31(idx_word(0, 0), func(0) + 0x10);
    *idx_word(0, 1) = 1;
    finish_index();
    struct stackframe f = frame_at(func(0) + 4, stack_at(0x100, {}));
    EXPECT_EQ(unwind_frame(&f), URC_FAILURE);
    EXPECT_NE(host_take_log().find("unwind: Unknown symbol address"), std::string::npos);
    // Outside every table: no index, nothing printed for non-kernel text.
    f = frame_at(base_ + kMapSize, stack_at(0x100, {}));
    EXPECT_EQ(unwind_frame(&f), URC_FAILURE);
    EXPECT_EQ(host_take_log(), "");
}

}  // namespace
