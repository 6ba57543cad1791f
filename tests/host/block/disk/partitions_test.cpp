// The MBR and GPT parsers over crafted images: what the scan finds, what it
// prints, and how it stops on damaged or hostile tables.
#include <gtest/gtest.h>
#include <norix/crc32.h>
#include <norix/err.h>
#include <norix/slab.h>
#include <host/layer.h>
#include "memdisk.h"

namespace {

void put32(unsigned char *p, u32 v) { memcpy(p, &v, 4); }
void put64(unsigned char *p, u64 v) { memcpy(p, &v, 8); }

// One 16-byte MBR entry, in logical blocks.
void mbr_entry(unsigned char *sect, int slot, u8 type, u32 start, u32 size, u8 boot = 0)
{
    unsigned char *e = sect + 446 + 16 * slot;
    e[0] = boot;
    e[4] = type;
    put32(e + 8, start);
    put32(e + 12, size);
    sect[510] = 0x55;
    sect[511] = 0xaa;
}

struct Scan {
    struct parsed_partitions *state = nullptr;
    std::string report;
    Scan(memdisk &d) { state = memdisk_scan(d, &report); }
    ~Scan()
    {
        if (!IS_ERR_OR_NULL(state))
            free_partitions(state);
    }
    bool found() const { return !IS_ERR_OR_NULL(state); }
    int err() const { return IS_ERR(state) ? (int)PTR_ERR(state) : 0; }
    // "n:from+size" for every used slot.
    std::string slots() const
    {
        std::string s;
        if (!found())
            return s;
        for (int i = 1; i < state->limit; i++)
            if (state->parts[i].size)
                s += std::to_string(i) + ":" + std::to_string(state->parts[i].from) + "+" +
                     std::to_string(state->parts[i].size) + " ";
        return s;
    }
};

// Two primaries, an extended partition with two logical ones (the second
// EBR linked from the first), as a partitioning tool lays them out.
memdisk extended_disk(const char *name = "vda")
{
    memdisk d(4 << 20, name);
    unsigned char *mbr = d.sector(0);
    put32(mbr + 440, 0x4e6f7269);
    mbr_entry(mbr, 0, 0x83, 2048, 1024);
    mbr_entry(mbr, 1, 0x05, 4096, 4096);
    // EBR 1 at 4096: a logical partition at +1, link to the EBR at +2048.
    mbr_entry(d.sector(4096), 0, 0x83, 1, 1000);
    mbr_entry(d.sector(4096), 1, 0x05, 2048, 2048);
    // EBR 2 at 6144: a RAID partition at +1.
    mbr_entry(d.sector(6144), 0, 0xfd, 1, 2000);
    return d;
}

TEST(MbrPartitions, PrimariesAndExtendedChain)
{
    memdisk d = extended_disk();
    Scan s(d);
    ASSERT_TRUE(s.found());
    EXPECT_EQ(s.report, " vda: vda1 vda2 < vda5 vda6 >\n");
    EXPECT_EQ(s.slots(), "1:2048+1024 2:4096+2 5:4097+1000 6:6145+2000 ");
    EXPECT_STREQ(s.state->parts[1].info.uuid, "4e6f7269-01");
    EXPECT_STREQ(s.state->parts[6].info.uuid, "4e6f7269-06");
    EXPECT_FALSE(s.state->parts[2].has_info); // the extended stub
    EXPECT_EQ(s.state->parts[6].flags, PART_FLAG_RAID);
    EXPECT_EQ(s.state->parts[5].flags, 0);
}

TEST(MbrPartitions, NamesEndingInADigitGetP)
{
    memdisk d = extended_disk("mmcblk0");
    Scan s(d);
    EXPECT_EQ(s.report, " mmcblk0: p1 p2 < p5 p6 >\n");
}

TEST(MbrPartitions, NotATable)
{
    struct Case {
        const char *what;
        void (*make)(memdisk &);
        bool recognised;
    } cases[] = {
        {"blank disk", [](memdisk &) {}, false},
        {"no signature", [](memdisk &d) { mbr_entry(d.sector(0), 0, 0x83, 1, 10); d.sector(0)[511] = 0; }, false},
        {"protective entry in slot 3", [](memdisk &d) {
             mbr_entry(d.sector(0), 0, 0x83, 2048, 10);
             mbr_entry(d.sector(0), 2, 0xee, 1, 100);
         }, false},
        {"bad boot byte in entry 2", [](memdisk &d) {
             mbr_entry(d.sector(0), 0, 0x83, 2048, 10);
             mbr_entry(d.sector(0), 1, 0x83, 4096, 10, 0x01);
         }, false},
        {"FAT on the whole disk", [](memdisk &d) {
             unsigned char *s = d.sector(0);
             s[14] = 32; // reserved sectors
             s[16] = 2;  // FATs
             s[21] = 0xf8;
             mbr_entry(s, 0, 0x00, 0, 0, 0x12);
         }, true},
    };
    for (auto &c : cases) {
        memdisk d(1 << 20);
        c.make(d);
        Scan s(d);
        EXPECT_EQ(s.found(), c.recognised) << c.what;
        EXPECT_EQ(s.slots(), "") << c.what;
        EXPECT_EQ(s.report, c.recognised ? " vda:\n" : "") << c.what;
    }
}

TEST(MbrPartitions, SelfLinkedChainStops)
{
    memdisk d(1 << 20);
    mbr_entry(d.sector(0), 0, 0x05, 100, 1000);
    mbr_entry(d.sector(100), 1, 0x05, 0, 1000); // links to itself, no data
    Scan s(d);
    ASSERT_TRUE(s.found());
    EXPECT_EQ(s.report, " vda: vda1 < >\n");

    // A chain that loops but keeps finding the same partition fills the
    // slots and stops at the limit.
    memdisk e(1 << 20);
    mbr_entry(e.sector(0), 0, 0x05, 100, 1000);
    mbr_entry(e.sector(100), 0, 0x83, 1, 10);
    mbr_entry(e.sector(100), 1, 0x05, 0, 1000);
    Scan t(e);
    ASSERT_TRUE(t.found());
    EXPECT_EQ(t.state->parts[255].from, 101u);
}

TEST(MbrPartitions, OnlyEbrEntriesThreeAndFourAreBounded)
{
    memdisk d(1 << 20);
    mbr_entry(d.sector(0), 0, 0x05, 100, 200);
    unsigned char *ebr = d.sector(100);
    mbr_entry(ebr, 0, 0x83, 1, 500);  // past the extended partition: kept
    mbr_entry(ebr, 2, 0x83, 10, 500); // the same in entry 3: dropped
    mbr_entry(ebr, 3, 0x83, 20, 50);  // inside: kept, numbered next
    Scan s(d);
    EXPECT_EQ(s.slots(), "1:100+2 5:101+500 6:120+50 ");
}

TEST(MbrPartitions, LogicalBlocksOf4096Bytes)
{
    memdisk d(8 << 20);
    d.set_logical_block_size(4096);
    mbr_entry(d.sector(0), 0, 0x83, 256, 16);
    mbr_entry(d.sector(0), 1, 0x05, 512, 1);
    Scan s(d);
    EXPECT_EQ(s.slots(), "1:2048+128 2:4096+8 ");
}

TEST(MbrPartitions, ReadErrorsAndTheEndOfTheDisk)
{
    memdisk d(1 << 20);
    d.fail_sector = 0;
    Scan s(d);
    EXPECT_EQ(s.err(), -1);
    EXPECT_EQ(s.report, " vda: unable to read partition table\n");

    memdisk e(1 << 20);
    e.set_capacity_sectors(0);
    Scan t(e);
    EXPECT_EQ(t.err(), -ENOSPC);
}

// GPT images: protective MBR, primary header and array at LBA 1 and 2, and
// the alternate array and header at the end.
struct gpt_image {
    memdisk d;
    unsigned int lbs;
    u64 last;
    std::vector<unsigned char> entries;

    gpt_image(size_t bytes, unsigned int block = 512) : d(bytes), lbs(block), last(bytes / block - 1), entries(128 * 128)
    {
        d.set_logical_block_size(block);
        mbr_entry(d.sector(0), 0, 0xee, 1, (u32)(bytes / block - 1));
    }
    unsigned char *block(u64 lba) { return d.image.data() + lba * lbs; }
    void entry(int i, u64 start, u64 end, const char *name = "", u8 type0 = 0xaf)
    {
        unsigned char *e = &entries[128 * i];
        memset(e, 0, 128);
        e[0] = type0;
        e[15] = type0 ? 0x01 : 0; // type 0: the entry is unused
        for (int k = 0; k < 16; k++)
            e[16 + k] = (u8)(0x10 + k + i);
        put64(e + 32, start);
        put64(e + 40, end);
        for (int k = 0; name[k]; k++)
            e[56 + 2 * k] = (u8)name[k];
    }
    static u32 crc(const void *p, size_t n) { return crc32_le(~0u, (const unsigned char *)p, n) ^ ~0u; }
    void header(u64 my, u64 alt, u64 array_lba, u32 hsize = 92, u32 nents = 128)
    {
        unsigned char *h = block(my);
        memset(h, 0, lbs);
        memcpy(h, "EFI PART", 8);
        put32(h + 8, 0x10000);
        put32(h + 12, hsize);
        put64(h + 24, my);
        put64(h + 32, alt);
        put64(h + 40, 34);
        put64(h + 48, last - 33);
        memset(h + 56, 0x5a, 16);
        put64(h + 72, array_lba);
        put32(h + 80, nents);
        put32(h + 84, 128);
        put32(h + 88, crc(entries.data(), std::min(entries.size(), (size_t)nents * 128)));
        put32(h + 16, crc(h, hsize < lbs ? hsize : lbs));
    }
    // Both copies, consistent.
    void write(u32 hsize = 92)
    {
        size_t array_blocks = entries.size() / lbs;
        memcpy(block(2), entries.data(), entries.size());
        memcpy(block(last - array_blocks), entries.data(), entries.size());
        header(1, last, 2, hsize);
        header(last, 1, last - array_blocks, hsize);
    }
};

TEST(GptPartitions, ValidTableWithGapsNamesAndUuids)
{
    gpt_image g(4 << 20);
    g.entry(0, 2048, 4095, "root");
    g.entry(2, 4096, g.last - 34, "caf\xe9");
    g.write();
    Scan s(g.d);
    ASSERT_TRUE(s.found());
    EXPECT_EQ(s.report, " vda: vda1 vda3\n");
    EXPECT_EQ(s.slots(), "1:2048+2048 3:4096+" + std::to_string(g.last - 34 - 4096 + 1) + " ");
    EXPECT_STREQ(s.state->parts[1].info.uuid, "13121110-1514-1716-1819-1a1b1c1d1e1f");
    EXPECT_STREQ((const char *)s.state->parts[1].info.volname, "root");
    EXPECT_STREQ((const char *)s.state->parts[3].info.volname, "caf!");
}

TEST(GptPartitions, EntriesOutsideTheDiskOrBackwardsAreSkipped)
{
    gpt_image g(4 << 20);
    g.entry(0, 2048, g.last);     // ends on the last LBA: fine
    g.entry(1, 2048, g.last + 1); // past it
    g.entry(2, 3000, 2999);       // ends before it starts
    g.entry(3, 100, 200, "", 0);  // unused type
    g.write();
    Scan s(g.d);
    ASSERT_TRUE(s.found());
    EXPECT_EQ(s.slots(), "1:2048+" + std::to_string(g.last - 2048 + 1) + " ");
}

TEST(GptPartitions, HeaderChecks)
{
    struct Case {
        const char *what;
        void (*damage)(gpt_image &);
        bool found;
        const char *warning;
    } cases[] = {
        {"intact", [](gpt_image &) {}, true, nullptr},
        {"primary header CRC", [](gpt_image &g) { g.block(1)[16] ^= 1; }, false, nullptr},
        {"primary array CRC", [](gpt_image &g) { g.block(2)[40] ^= 1; }, false, nullptr},
        {"primary signature", [](gpt_image &g) { g.block(1)[0] = 'X'; }, false, nullptr},
        {"alternate missing", [](gpt_image &g) { memset(g.block(g.last), 0, 512); }, true,
         "Alternate GPT is invalid, using primary GPT."},
        {"alternate CRC", [](gpt_image &g) { g.block(g.last)[16] ^= 1; }, true,
         "Alternate GPT is invalid, using primary GPT."},
        {"protective entry at LBA 2", [](gpt_image &g) { put32(g.d.sector(0) + 446 + 8, 2); }, false, nullptr},
        {"hybrid MBR", [](gpt_image &g) { mbr_entry(g.d.sector(0), 1, 0x0c, 2048, 100); }, true, nullptr},
        {"header size 512", [](gpt_image &g) { g.write(512); }, true, nullptr},
        {"header size 513", [](gpt_image &g) { g.write(513); }, false, nullptr},
        {"header size 91", [](gpt_image &g) { g.write(91); }, false, nullptr},
        {"no entries", [](gpt_image &g) { g.header(1, g.last, 2, 92, 0); }, false, nullptr},
        {"array above 16 MiB", [](gpt_image &g) { g.header(1, g.last, 2, 92, 131073); }, false, nullptr},
    };
    for (auto &c : cases) {
        gpt_image g(2 << 20);
        g.entry(0, 2048, 3071);
        g.write();
        c.damage(g);
        Scan s(g.d);
        EXPECT_EQ(s.found(), c.found) << c.what;
        // The MBR parser declines a protective MBR, so a broken GPT means
        // no partitions at all.
        EXPECT_EQ(s.slots(), c.found ? "1:2048+1024 " : "") << c.what;
        if (c.warning)
            EXPECT_NE(s.report.find(c.warning), std::string::npos) << c.what << ": " << s.report;
        else
            EXPECT_EQ(s.report.find("GPT:"), std::string::npos) << c.what << ": " << s.report;
    }
}

TEST(GptPartitions, DiskGrownBehindTheTable)
{
    gpt_image g(2 << 20);
    g.entry(0, 2048, 3071);
    g.write();
    g.d.image.resize(3 << 20); // the alternate is no longer at the end
    g.d.set_capacity_sectors(3 << 11);
    Scan s(g.d);
    ASSERT_TRUE(s.found());
    EXPECT_NE(s.report.find("GPT:Primary header thinks Alt. header is not at the end of the disk.\n"
                            "GPT:4095 != 6143\n"
                            "GPT:Alternate GPT header not at the end of the disk.\n"
                            "GPT:4095 != 6143\n"
                            "GPT: Use GNU Parted to correct GPT errors.\n"),
              std::string::npos)
        << s.report;
}

TEST(GptPartitions, LogicalBlocksOf4096Bytes)
{
    gpt_image g(8 << 20, 4096);
    g.entry(0, 256, 511);
    g.write();
    Scan s(g.d);
    EXPECT_EQ(s.slots(), "1:2048+2048 ");
}

TEST(GptPartitions, AtMost255EntriesBecomePartitions)
{
    gpt_image g(4 << 20);
    g.entries.assign(300 * 128, 0);
    for (int i = 0; i < 300; i++)
        g.entry(i, 100 + i, 100 + i);
    memcpy(g.block(2), g.entries.data(), g.entries.size());
    g.header(1, g.last, 2, 92, 300);
    Scan s(g.d);
    ASSERT_TRUE(s.found());
    EXPECT_EQ(s.state->parts[255].from, 354u);
    int n = 0;
    for (int i = 1; i < s.state->limit; i++)
        n += s.state->parts[i].size != 0;
    EXPECT_EQ(n, 255);
}

} // namespace
