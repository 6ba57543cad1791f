// GUID partition tables: a protective MBR in block 0, the primary header in
// block 1 and an alternate header, normally in the last block, each with a
// CRC-checked array of 128-byte entries.
#include "check.h"
#include <norix/crc32.h>
#include <norix/slab.h>
#include <norix/init.h>
#include <norix/printk.h>
#include <norix/sprintf.h>
#include <norix/ctype.h>

static bool force_gpt;
static int __init force_gpt_fn(char *str)
{
    force_gpt = true;
    return 1;
}
__setup("gpt", force_gpt_fn);

namespace {

constexpr u64 GPT_HEADER_SIGNATURE = 0x5452415020494645ULL;
constexpr u32 GPT_HEADER_MIN_SIZE = 92;
constexpr u32 GPT_ENTRY_SIZE = 128;
constexpr u64 GPT_ARRAY_MAX = 16u << 20;
constexpr u8 EFI_PMBR_OSTYPE_EFI_GPT = 0xee;

struct gpt_header {
    u8 signature[8];
    u8 revision[4];
    u8 header_size[4];
    u8 header_crc32[4];
    u8 reserved1[4];
    u8 my_lba[8];
    u8 alternate_lba[8];
    u8 first_usable_lba[8];
    u8 last_usable_lba[8];
    u8 disk_guid[16];
    u8 partition_entry_lba[8];
    u8 num_partition_entries[4];
    u8 sizeof_partition_entry[4];
    u8 partition_entry_array_crc32[4];
};
static_assert(sizeof(gpt_header) == 92);

struct gpt_entry {
    u8 partition_type_guid[16];
    u8 unique_partition_guid[16];
    u8 starting_lba[8];
    u8 ending_lba[8];
    u8 attributes[8];
    u8 partition_name[72];
};
static_assert(sizeof(gpt_entry) == 128);

// Type a19d880f-05fc-4d3b-a006-743f0f84911e in the on-disk layout.
constexpr u8 PARTITION_RAID_GUID[16] = {0x0f, 0x88, 0x9d, 0xa1, 0xfc, 0x05, 0x3b, 0x4d,
                                              0xa0, 0x06, 0x74, 0x3f, 0x0f, 0x84, 0x91, 0x1e};

u32 efi_crc32(const void *buf, size_t len) { return crc32_le(~0u, static_cast<const unsigned char *>(buf), len) ^ ~0u; }

unsigned int lblock_size(struct parsed_partitions *state) { return part_sectors_per_block(state) * 512; }

u64 last_lba(struct parsed_partitions *state)
{
    u64 blocks = get_capacity(state->disk) / part_sectors_per_block(state);
    return blocks ? blocks - 1 : 0;
}

// Reads count bytes from consecutive sectors; returns the bytes copied.
size_t read_lba(struct parsed_partitions *state, u64 lba, u8 *buffer, size_t count)
{
    if (!buffer || lba > last_lba(state))
        return 0;
    sector_t n = lba * part_sectors_per_block(state);
    size_t totalreadcount = 0;
    while (count) {
        Sector sect;
        const u8 *data = static_cast<const u8 *>(read_part_sector(state, n++, &sect));
        if (!data)
            break;
        size_t copied = count < 512 ? count : 512;
        memcpy(buffer, data, copied);
        put_dev_sector(sect);
        buffer += copied;
        totalreadcount += copied;
        count -= copied;
    }
    return totalreadcount;
}

// Returns the whole block holding the header, or NULL.
gpt_header *alloc_read_gpt_header(struct parsed_partitions *state, u64 lba)
{
    unsigned ssz = lblock_size(state);
    u8 *gpt = static_cast<u8 *>(kmalloc(ssz, GFP_KERNEL));
    if (!gpt)
        return nullptr;
    if (read_lba(state, lba, gpt, ssz) < ssz) {
        kfree(gpt);
        return nullptr;
    }
    return reinterpret_cast<gpt_header *>(gpt);
}

gpt_entry *alloc_read_gpt_entries(struct parsed_partitions *state, const gpt_header *gpt)
{
    size_t count = (size_t)get_le32(gpt->num_partition_entries) * get_le32(gpt->sizeof_partition_entry);
    if (!count)
        return nullptr;
    u8 *pte = static_cast<u8 *>(kmalloc(count, GFP_KERNEL));
    if (!pte)
        return nullptr;
    if (read_lba(state, get_le64(gpt->partition_entry_lba), pte, count) < count) {
        kfree(pte);
        return nullptr;
    }
    return reinterpret_cast<gpt_entry *>(pte);
}

bool is_gpt_valid(struct parsed_partitions *state, u64 lba, gpt_header **gpt, gpt_entry **ptes)
{
    if (!ptes)
        return false;
    *gpt = alloc_read_gpt_header(state, lba);
    if (!*gpt)
        return false;
    gpt_header *h = *gpt;

    u64 sig = get_le64(h->signature);
    u32 hsize = get_le32(h->header_size);
    if (sig != GPT_HEADER_SIGNATURE) {
        pr_debug("GUID Partition Table Header signature is wrong:%lld != %lld\n", (long long)sig,
                 (long long)GPT_HEADER_SIGNATURE);
        goto fail;
    }
    if (hsize > lblock_size(state)) {
        pr_debug("GUID Partition Table Header size is too large: %u > %u\n", hsize, lblock_size(state));
        goto fail;
    }
    if (hsize < GPT_HEADER_MIN_SIZE) {
        pr_debug("GUID Partition Table Header size is too small: %u < %zu\n", hsize, sizeof(gpt_header));
        goto fail;
    }
    {
        u32 origcrc = get_le32(h->header_crc32);
        memset(h->header_crc32, 0, sizeof(h->header_crc32));
        u32 crc = efi_crc32(h, hsize);
        memcpy(h->header_crc32, &origcrc, sizeof(origcrc));
        if (crc != origcrc) {
            pr_debug("GUID Partition Table Header CRC is wrong: %x != %x\n", crc, origcrc);
            goto fail;
        }
    }
    if (get_le64(h->my_lba) != lba) {
        pr_debug("GPT my_lba incorrect: %lld != %lld\n", (long long)get_le64(h->my_lba), (long long)lba);
        goto fail;
    }
    {
        u64 lastlba = last_lba(state);
        u64 first = get_le64(h->first_usable_lba), last = get_le64(h->last_usable_lba);
        if (first > lastlba) {
            pr_debug("GPT: first_usable_lba incorrect: %lld > %lld\n", (long long)first, (long long)lastlba);
            goto fail;
        }
        if (last > lastlba) {
            pr_debug("GPT: last_usable_lba incorrect: %lld > %lld\n", (long long)last, (long long)lastlba);
            goto fail;
        }
        if (last < first) {
            pr_debug("GPT: last_usable_lba incorrect: %lld > %lld\n", (long long)first, (long long)last);
            goto fail;
        }
    }
    if (get_le32(h->sizeof_partition_entry) != GPT_ENTRY_SIZE) {
        pr_debug("GUID Partition Entry Size check failed.\n");
        goto fail;
    }
    {
        u64 pt_size = (u64)get_le32(h->num_partition_entries) * get_le32(h->sizeof_partition_entry);
        if (pt_size > GPT_ARRAY_MAX) {
            pr_debug("GUID Partition Table is too large: %llu > %lu bytes\n", (unsigned long long)pt_size,
                     (unsigned long)GPT_ARRAY_MAX);
            goto fail;
        }
        if (!pt_size)
            goto fail;
        *ptes = alloc_read_gpt_entries(state, h);
        if (!*ptes)
            goto fail;
        u32 crc = efi_crc32(*ptes, pt_size);
        if (crc != get_le32(h->partition_entry_array_crc32)) {
            pr_debug("GUID Partition Entry Array CRC check failed.\n");
            kfree(*ptes);
            *ptes = nullptr;
            goto fail;
        }
    }
    return true;

fail:
    kfree(*gpt);
    *gpt = nullptr;
    return false;
}

// The entry must be in use and lie on the disk. A range that ends before
// it starts, or whose size overflows, is damage, not a partition.
bool is_pte_valid(const gpt_entry *pte, u64 lastlba)
{
    static const u8 zero[16] = {};
    u64 start = get_le64(pte->starting_lba), end = get_le64(pte->ending_lba);
    if (!memcmp(pte->partition_type_guid, zero, 16))
        return false;
    if (start > lastlba || end > lastlba)
        return false;
    return end >= start;
}

// The MBR record of a protective or hybrid MBR.
struct gpt_mbr_record {
    u8 boot_indicator;
    u8 start_head;
    u8 start_sector;
    u8 start_track;
    u8 os_type;
    u8 end_head;
    u8 end_sector;
    u8 end_track;
    u8 starting_lba[4];
    u8 size_in_lba[4];
};
static_assert(sizeof(gpt_mbr_record) == 16);

bool pmbr_part_valid(const gpt_mbr_record *part)
{
    return part->os_type == EFI_PMBR_OSTYPE_EFI_GPT && get_le32(part->starting_lba) == 1;
}

enum { GPT_MBR_NONE, GPT_MBR_PROTECTIVE, GPT_MBR_HYBRID };

int is_pmbr_valid(const u8 *mbr, sector_t total_sectors)
{
    if (!mbr || mbr[510] != 0x55 || mbr[511] != 0xaa)
        return GPT_MBR_NONE;
    const gpt_mbr_record *rec = reinterpret_cast<const gpt_mbr_record *>(mbr + 446);
    int part = -1;
    for (int i = 0; i < 4; i++) {
        if (pmbr_part_valid(&rec[i])) {
            part = i;
            break;
        }
    }
    if (part < 0)
        return GPT_MBR_NONE;
    int ret = GPT_MBR_PROTECTIVE;
    for (int i = 0; i < 4; i++) {
        if (rec[i].os_type != EFI_PMBR_OSTYPE_EFI_GPT && rec[i].os_type != 0) {
            ret = GPT_MBR_HYBRID;
            break;
        }
    }
    if (ret == GPT_MBR_PROTECTIVE) {
        u32 sz = get_le32(rec[part].size_in_lba);
        if (sz != (u32)(total_sectors - 1) && sz != 0xffffffffu)
            pr_debug("GPT: mbr size in lba (%u) different than whole disk (%u).\n", sz,
                     (u32)(total_sectors - 1) < 0xffffffffu ? (u32)(total_sectors - 1) : 0xffffffffu);
    }
    return ret;
}

void compare_gpts(const gpt_header *pgpt, const gpt_header *agpt, u64 lastlba)
{
    int error_found = 0;
    if (!pgpt || !agpt)
        return;
    if (get_le64(pgpt->my_lba) != get_le64(agpt->alternate_lba)) {
        pr_warn("GPT:Primary header LBA != Alt. header alternate_lba\n");
        pr_warn("GPT:%lld != %lld\n", (long long)get_le64(pgpt->my_lba), (long long)get_le64(agpt->alternate_lba));
        error_found++;
    }
    if (get_le64(pgpt->alternate_lba) != get_le64(agpt->my_lba)) {
        pr_warn("GPT:Primary header alternate_lba != Alt. header my_lba\n");
        pr_warn("GPT:%lld != %lld\n", (long long)get_le64(pgpt->alternate_lba), (long long)get_le64(agpt->my_lba));
        error_found++;
    }
    if (get_le64(pgpt->first_usable_lba) != get_le64(agpt->first_usable_lba)) {
        pr_warn("GPT:first_usable_lbas don't match.\n");
        pr_warn("GPT:%lld != %lld\n", (long long)get_le64(pgpt->first_usable_lba),
                (long long)get_le64(agpt->first_usable_lba));
        error_found++;
    }
    if (get_le64(pgpt->last_usable_lba) != get_le64(agpt->last_usable_lba)) {
        pr_warn("GPT:last_usable_lbas don't match.\n");
        pr_warn("GPT:%lld != %lld\n", (long long)get_le64(pgpt->last_usable_lba),
                (long long)get_le64(agpt->last_usable_lba));
        error_found++;
    }
    if (memcmp(pgpt->disk_guid, agpt->disk_guid, 16)) {
        pr_warn("GPT:disk_guids don't match.\n");
        error_found++;
    }
    if (get_le32(pgpt->num_partition_entries) != get_le32(agpt->num_partition_entries)) {
        pr_warn("GPT:num_partition_entries don't match: 0x%x != 0x%x\n", get_le32(pgpt->num_partition_entries),
                get_le32(agpt->num_partition_entries));
        error_found++;
    }
    if (get_le32(pgpt->sizeof_partition_entry) != get_le32(agpt->sizeof_partition_entry)) {
        pr_warn("GPT:sizeof_partition_entry values don't match: 0x%x != 0x%x\n",
                get_le32(pgpt->sizeof_partition_entry), get_le32(agpt->sizeof_partition_entry));
        error_found++;
    }
    if (get_le32(pgpt->partition_entry_array_crc32) != get_le32(agpt->partition_entry_array_crc32)) {
        pr_warn("GPT:partition_entry_array_crc32 values don't match: 0x%x != 0x%x\n",
                get_le32(pgpt->partition_entry_array_crc32), get_le32(agpt->partition_entry_array_crc32));
        error_found++;
    }
    if (get_le64(pgpt->alternate_lba) != lastlba) {
        pr_warn("GPT:Primary header thinks Alt. header is not at the end of the disk.\n");
        pr_warn("GPT:%lld != %lld\n", (long long)get_le64(pgpt->alternate_lba), (long long)lastlba);
        error_found++;
    }
    if (get_le64(agpt->my_lba) != lastlba) {
        pr_warn("GPT:Alternate GPT header not at the end of the disk.\n");
        pr_warn("GPT:%lld != %lld\n", (long long)get_le64(agpt->my_lba), (long long)lastlba);
        error_found++;
    }
    if (error_found)
        pr_warn("GPT: Use GNU Parted to correct GPT errors.\n");
}

bool find_valid_gpt(struct parsed_partitions *state, gpt_header **gpt, gpt_entry **ptes)
{
    gpt_header *pgpt = nullptr, *agpt = nullptr;
    gpt_entry *pptes = nullptr, *aptes = nullptr;
    u64 lastlba = last_lba(state);

    if (!force_gpt) {
        u8 *legacymbr = static_cast<u8 *>(kzalloc(512, GFP_KERNEL));
        if (!legacymbr)
            return false;
        read_lba(state, 0, legacymbr, 512);
        int kind = is_pmbr_valid(legacymbr, get_capacity(state->disk));
        kfree(legacymbr);
        if (kind == GPT_MBR_NONE)
            return false;
        pr_debug("Device has a %s MBR\n", kind == GPT_MBR_PROTECTIVE ? "protective" : "hybrid");
    }

    bool good_pgpt = is_gpt_valid(state, 1, &pgpt, &pptes);
    bool good_agpt = false;
    if (good_pgpt)
        good_agpt = is_gpt_valid(state, get_le64(pgpt->alternate_lba), &agpt, &aptes);
    if (!good_agpt && force_gpt)
        good_agpt = is_gpt_valid(state, lastlba, &agpt, &aptes);
    if (!good_agpt && force_gpt && state->disk->fops && state->disk->fops->alternative_gpt_sector) {
        sector_t agpt_sector;
        if (!state->disk->fops->alternative_gpt_sector(state->disk, &agpt_sector))
            good_agpt = is_gpt_valid(state, agpt_sector, &agpt, &aptes);
    }

    if (!good_pgpt && !good_agpt)
        return false;

    compare_gpts(pgpt, agpt, lastlba);

    if (good_pgpt) {
        *gpt = pgpt;
        *ptes = pptes;
        kfree(agpt);
        kfree(aptes);
        if (!good_agpt)
            pr_warn("Alternate GPT is invalid, using primary GPT.\n");
        return true;
    }
    *gpt = agpt;
    *ptes = aptes;
    kfree(pgpt);
    kfree(pptes);
    pr_warn("Primary GPT is invalid, using alternate GPT.\n");
    return true;
}

// The GUID's text form: the first three fields are little-endian.
void guid_text(char *out, const u8 *g)
{
    static const u8 order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    static const char hex[] = "0123456789abcdef";
    char *p = out;
    for (int i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            *p++ = '-';
        *p++ = hex[g[order[i]] >> 4];
        *p++ = hex[g[order[i]] & 15];
    }
    *p = 0;
}

} // namespace

int efi_partition(struct parsed_partitions *state)
{
    gpt_header *gpt = nullptr;
    gpt_entry *ptes = nullptr;
    unsigned ssz = part_sectors_per_block(state);

    if (!find_valid_gpt(state, &gpt, &ptes) || !gpt || !ptes) {
        kfree(gpt);
        kfree(ptes);
        return 0;
    }
    pr_debug("GUID Partition Table is valid!  Yea!\n");

    u64 lastlba = last_lba(state);
    u32 nr = get_le32(gpt->num_partition_entries);
    for (u32 i = 0; i < nr && i < (u32)state->limit - 1; i++) {
        const gpt_entry *pte = &ptes[i];
        if (!is_pte_valid(pte, lastlba))
            continue;
        u64 start = get_le64(pte->starting_lba), end = get_le64(pte->ending_lba);
        put_partition(state, i + 1, start * ssz, (end - start + 1) * ssz);

        if (!memcmp(pte->partition_type_guid, PARTITION_RAID_GUID, 16))
            state->parts[i + 1].flags = PART_FLAG_RAID;

        char uuid[37];
        guid_text(uuid, pte->unique_partition_guid);
        u8 volname[37];
        for (int k = 0; k < 36; k++) {
            u8 c = pte->partition_name[2 * k];
            volname[k] = (c && !(c >= 0x20 && c < 0x7f)) ? '!' : c;
        }
        volname[36] = 0;
        put_partition_info(state, i + 1, uuid, volname, sizeof(volname));
    }
    kfree(ptes);
    kfree(gpt);
    part_report(state, "\n");
    return 1;
}
