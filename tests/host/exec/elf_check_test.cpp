#include <norix/binfmt_elf.h>
#include <norix/errno.h>
#include <cstring>

namespace {

constexpr unsigned int HWCAP_THUMB_VFP = 0x4 | 0x40;

struct elf32_hdr header(u16 machine, u32 entry, u32 flags = 0x05000400)
{
    struct elf32_hdr h = {};
    memcpy(h.e_ident, "\177ELF\1\1\1", 7);
    h.e_type = ET_EXEC;
    h.e_machine = machine;
    h.e_entry = entry;
    h.e_flags = flags;
    h.e_phentsize = sizeof(struct elf32_phdr);
    h.e_phnum = 2;
    return h;
}

struct elf32_phdr load(u32 vaddr, u32 filesz, u32 memsz, u32 align = 0x1000)
{
    struct elf32_phdr p = {};
    p.p_type = PT_LOAD;
    p.p_vaddr = vaddr;
    p.p_filesz = filesz;
    p.p_memsz = memsz;
    p.p_align = align;
    return p;
}

} // namespace

TEST(ElfCheck, Headers)
{
    struct Case {
        const char *what;
        struct elf32_hdr h;
        unsigned int hwcap;
        int want;
    } cases[] = {
        { "ARM entry", header(EM_ARM, 0x10000), HWCAP_THUMB_VFP, 0 },
        { "Thumb entry", header(EM_ARM, 0x10001), HWCAP_THUMB_VFP, 0 },
        { "Thumb entry without Thumb", header(EM_ARM, 0x10001), 0x40, -ENOEXEC },
        { "ARM entry not word aligned", header(EM_ARM, 0x10002), HWCAP_THUMB_VFP, -ENOEXEC },
        { "wrong machine", header(3, 0x10000), HWCAP_THUMB_VFP, -ENOEXEC },
        { "old ABI, VFP floats without VFP", header(EM_ARM, 0x10000, 0x400), 0x4, -ENOEXEC },
        { "old ABI, VFP floats with VFP", header(EM_ARM, 0x10000, 0x400), HWCAP_THUMB_VFP, 0 },
        { "old ABI, 26-bit", header(EM_ARM, 0x10000, 0x8), HWCAP_THUMB_VFP, -ENOEXEC },
        { "EABI ignores the old flags", header(EM_ARM, 0x10000, 0x05000408), 0x4, 0 },
    };
    for (auto &c : cases)
        EXPECT_EQ(elf_check_header(&c.h, c.hwcap), c.want) << c.what;

    struct elf32_hdr h = header(EM_ARM, 0x10000);
    h.e_ident[EI_OSABI] = ELFOSABI_ARM_FDPIC;
    EXPECT_EQ(elf_check_header(&h, HWCAP_THUMB_VFP), -ENOEXEC) << "FDPIC";
    h = header(EM_ARM, 0x10000);
    h.e_type = 4; // core file
    EXPECT_EQ(elf_check_header(&h, HWCAP_THUMB_VFP), -ENOEXEC);
    h = header(EM_ARM, 0x10000);
    h.e_ident[1] = 'e';
    EXPECT_EQ(elf_check_header(&h, HWCAP_THUMB_VFP), -ENOEXEC) << "magic";
}

TEST(ElfCheck, ProgramHeaderTable)
{
    struct elf32_hdr h = header(EM_ARM, 0x10000);
    EXPECT_EQ(elf_phdr_table_size(&h), 64u);
    h.e_phnum = 128;
    EXPECT_EQ(elf_phdr_table_size(&h), 4096u);
    h.e_phnum = 129;
    EXPECT_EQ(elf_phdr_table_size(&h), 0u) << "over 4096 bytes";
    h.e_phnum = 0;
    EXPECT_EQ(elf_phdr_table_size(&h), 0u);
    h.e_phnum = 2;
    h.e_phentsize = 56;
    EXPECT_EQ(elf_phdr_table_size(&h), 0u) << "64-bit entries";
}

TEST(ElfCheck, StackRequestAndSpans)
{
    struct elf32_phdr ph[4] = { load(0x10000, 0x4f80, 0x900c, 0x10000), load(0x30000, 0x100, 0x200, 0x10000) };
    EXPECT_EQ(elf_stack_request(ph, 2), 0) << "no marking";
    ph[2].p_type = PT_GNU_STACK;
    ph[2].p_flags = PF_R | PF_W;
    EXPECT_EQ(elf_stack_request(ph, 3), 1);
    ph[3].p_type = PT_GNU_STACK;
    ph[3].p_flags = PF_R | PF_W | PF_X;
    EXPECT_EQ(elf_stack_request(ph, 4), 2) << "the last one wins";

    EXPECT_EQ(total_mapping_size(ph, 4), 0x30200ul - 0x10000ul);
    EXPECT_EQ(maximum_alignment(ph, 4), 0x10000ul);
    ph[1].p_align = 0x3000; // not a power of two: ignored
    ph[0].p_align = 0x10;   // rounded up to a page
    EXPECT_EQ(maximum_alignment(ph, 2), 0x1000ul);
    EXPECT_EQ(total_mapping_size(ph + 2, 2), 0ul) << "no PT_LOAD";
}

TEST(ElfCheck, SegmentBounds)
{
    EXPECT_TRUE(elf_segment_fits(0x10000, 0x4f80, 0x900c));
    EXPECT_FALSE(elf_segment_fits(0xbf000000, 0, 0x1000)) << "at the top of user space";
    EXPECT_FALSE(elf_segment_fits(0x10000, 0x2000, 0x1000)) << "file larger than memory";
    EXPECT_FALSE(elf_segment_fits(0xbeffff00, 0, 0x1000)) << "memory runs past the top";
    EXPECT_TRUE(elf_segment_fits(0xbeffe000, 0, 0x1000));
    EXPECT_FALSE(elf_segment_fits(0, 0, 0xbf000001));
    EXPECT_EQ(make_prot(PF_R | PF_X), 0x5);
    EXPECT_EQ(make_prot(PF_W), 0x2);
}
