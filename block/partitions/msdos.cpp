// MBR partition tables: four primary entries in sector 0 and, behind an
// extended entry, a chain of extended boot records holding the logical
// partitions (numbered from 5).
#include "check.h"
#include <norix/sprintf.h>

namespace {

constexpr unsigned MBR_SIG_OFFSET = 510;
constexpr unsigned MBR_TABLE_OFFSET = 0x1be;
constexpr unsigned MBR_DISK_SIG_OFFSET = 440;
constexpr int MAX_EMPTY_LINKS = 100;

enum : u8 {
    DOS_EXTENDED_PARTITION = 0x05,
    WIN98_EXTENDED_PARTITION = 0x0f,
    EXTENDED_85_PARTITION = 0x85,
    DM6_PARTITION = 0x54,
    EZD_PARTITION = 0x55,
    SWAP_PARTITION = 0x82,
    DATA_PARTITION = 0x83,
    LVM_PARTITION = 0x8e,
    RAID_PARTITION = 0xfd,
    EFI_PMBR_OSTYPE_EFI_GPT = 0xee,
};

// One 16-byte entry of an MBR or EBR.
struct msdos_partition {
    u8 boot_ind;
    u8 head;
    u8 sector;
    u8 cyl;
    u8 sys_ind;
    u8 end_head;
    u8 end_sector;
    u8 end_cyl;
    u8 start_sect[4];
    u8 nr_sects[4];
};
static_assert(sizeof(struct msdos_partition) == 16);

const struct msdos_partition *table_of(const u8 *data)
{
    return reinterpret_cast<const struct msdos_partition *>(data + MBR_TABLE_OFFSET);
}

bool msdos_magic_present(const u8 *data) { return data[MBR_SIG_OFFSET] == 0x55 && data[MBR_SIG_OFFSET + 1] == 0xaa; }

bool is_extended_partition(const struct msdos_partition *p)
{
    return p->sys_ind == DOS_EXTENDED_PARTITION || p->sys_ind == WIN98_EXTENDED_PARTITION ||
           p->sys_ind == EXTENDED_85_PARTITION;
}

sector_t nr_sects(const struct msdos_partition *p) { return get_le32(p->nr_sects); }
sector_t start_sect(const struct msdos_partition *p) { return get_le32(p->start_sect); }

// A disk of the AIX volume manager: "IBMA" in EBCDIC at the start, no
// primary entry of a type that rules it out, and "_LVM" in sector 7.
bool aix_magic_present(struct parsed_partitions *state, const u8 *d)
{
    if (!(d[0] == 0xc9 && d[1] == 0xc2 && d[2] == 0xd4 && d[3] == 0xc1))
        return false;
    const struct msdos_partition *p = table_of(d);
    for (int slot = 0; slot < 4; slot++, p++) {
        switch (p->sys_ind) {
        case SWAP_PARTITION:
        case DATA_PARTITION:
        case LVM_PARTITION:
        case RAID_PARTITION:
        case DOS_EXTENDED_PARTITION:
        case WIN98_EXTENDED_PARTITION:
        case EXTENDED_85_PARTITION:
            return false;
        default:
            break;
        }
    }
    Sector sect;
    const u8 *lvm = static_cast<const u8 *>(read_part_sector(state, 7, &sect));
    bool ret = false;
    if (lvm) {
        ret = lvm[0] == '_' && lvm[1] == 'L' && lvm[2] == 'V' && lvm[3] == 'M';
        put_dev_sector(sect);
    }
    return ret;
}

// A FAT volume on the whole disk: its boot sector carries the signature
// too, but the "entries" are boot code.
bool fat_valid_media(u8 media) { return media >= 0xf8 || media == 0xf0; }
bool looks_like_fat(const u8 *d) { return get_le16(d + 14) != 0 && d[16] != 0 && fat_valid_media(d[21]); }

void set_info(struct parsed_partitions *state, int slot, u32 disksig)
{
    char uuid[37];
    snprintf(uuid, sizeof(uuid), "%08x-%02x", disksig, slot);
    put_partition_info(state, slot, uuid, nullptr, 0);
}

// The walk of the EBR chain. Link offsets count from the start of the
// outermost extended partition; data offsets from the EBR holding them.
void parse_extended(struct parsed_partitions *state, sector_t first_sector, sector_t first_size, u32 disksig)
{
    sector_t this_sector = first_sector;
    sector_t this_size = first_size;
    sector_t sector_size = part_sectors_per_block(state);
    int loopct = 0;

    while (true) {
        if (++loopct > MAX_EMPTY_LINKS)
            return;
        if (state->next == state->limit)
            return;
        Sector sect;
        const u8 *data = static_cast<const u8 *>(read_part_sector(state, this_sector, &sect));
        if (!data)
            return;
        if (!msdos_magic_present(data)) {
            put_dev_sector(sect);
            return;
        }
        const struct msdos_partition *p = table_of(data);

        for (int i = 0; i < 4; i++, p++) {
            if (!nr_sects(p) || is_extended_partition(p))
                continue;
            sector_t offs = start_sect(p) * sector_size;
            sector_t size = nr_sects(p) * sector_size;
            sector_t next = this_sector + offs;
            // Entries 3 and 4 are often garbage: keep only what lies inside.
            if (i >= 2) {
                if (offs + size > this_size)
                    continue;
                if (next < first_sector)
                    continue;
                if (next + size > first_sector + first_size)
                    continue;
            }
            put_partition(state, state->next, next, size);
            set_info(state, state->next, disksig);
            if (p->sys_ind == RAID_PARTITION)
                state->parts[state->next].flags = PART_FLAG_RAID;
            loopct = 0;
            if (++state->next == state->limit) {
                put_dev_sector(sect);
                return;
            }
        }

        // The first extended entry links to the next EBR.
        p = table_of(data);
        int i;
        for (i = 0; i < 4; i++, p++)
            if (nr_sects(p) && is_extended_partition(p))
                break;
        if (i == 4) {
            put_dev_sector(sect);
            return;
        }
        this_sector = first_sector + start_sect(p) * sector_size;
        this_size = nr_sects(p) * sector_size;
        put_dev_sector(sect);
    }
}

} // namespace

int msdos_partition(struct parsed_partitions *state)
{
    sector_t sector_size = part_sectors_per_block(state);
    Sector sect;
    const u8 *data = static_cast<const u8 *>(read_part_sector(state, 0, &sect));
    if (!data)
        return -1;

    if (aix_magic_present(state, data)) {
        put_dev_sector(sect);
        part_report(state, " [AIX]");
        return 0;
    }
    if (!msdos_magic_present(data)) {
        put_dev_sector(sect);
        return 0;
    }

    // A boot indicator other than 0 or 0x80 means this is no table.
    const struct msdos_partition *p = table_of(data);
    for (int slot = 1; slot <= 4; slot++, p++) {
        if (p->boot_ind != 0 && p->boot_ind != 0x80) {
            if (slot == 1 && looks_like_fat(data)) {
                put_dev_sector(sect);
                part_report(state, "\n");
                return 1;
            }
            put_dev_sector(sect);
            return 0;
        }
    }

    // A protective entry: the disk is the GPT parser's.
    p = table_of(data);
    for (int slot = 1; slot <= 4; slot++, p++) {
        if (p->sys_ind == EFI_PMBR_OSTYPE_EFI_GPT) {
            put_dev_sector(sect);
            return 0;
        }
    }

    u32 disksig = get_le32(data + MBR_DISK_SIG_OFFSET);
    state->next = 5;
    p = table_of(data);
    for (int slot = 1; slot <= 4; slot++, p++) {
        sector_t start = start_sect(p) * sector_size;
        sector_t size = nr_sects(p) * sector_size;
        if (!size)
            continue;
        if (is_extended_partition(p)) {
            // A stub of one or two sectors: boot loaders find room in it,
            // file systems cannot be made on it.
            sector_t n = sector_size > 2 ? sector_size : 2;
            put_partition(state, slot, start, size < n ? size : n);
            part_report(state, " <");
            parse_extended(state, start, size, disksig);
            part_report(state, " >");
            continue;
        }
        put_partition(state, slot, start, size);
        set_info(state, slot, disksig);
        if (p->sys_ind == RAID_PARTITION)
            state->parts[slot].flags = PART_FLAG_RAID;
        if (p->sys_ind == DM6_PARTITION)
            part_report(state, "[DM]");
        if (p->sys_ind == EZD_PARTITION)
            part_report(state, "[EZD]");
    }
    part_report(state, "\n");
    put_dev_sector(sect);
    return 1;
}
