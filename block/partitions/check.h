#pragma once
// What the partition-table parsers share: little-endian field readers and
// the size of the disk's logical blocks in 512-byte sectors.
#include <norix/genhd.h>
#include <norix/string.h>

#include <norix/blkdev.h>

static inline u16 get_le16(const void *p)
{
    u16 v;
    memcpy(&v, p, sizeof(v));
    return v;
}
static inline u32 get_le32(const void *p)
{
    u32 v;
    memcpy(&v, p, sizeof(v));
    return v;
}
static inline u64 get_le64(const void *p)
{
    u64 v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// Table fields count logical blocks; the kernel counts 512-byte sectors.
static inline unsigned int part_sectors_per_block(struct parsed_partitions *state)
{
    unsigned int lbs = state->disk->queue ? bdev_logical_block_size(state->disk->part0) : 512;
    return lbs >= 512 ? lbs / 512 : 1;
}

static inline void put_partition_info(struct parsed_partitions *state, int n, const char *uuid,
                                      const u8 *volname, size_t volname_len)
{
    if (n >= state->limit)
        return;
    struct parsed_partition *p = &state->parts[n];
    strscpy(p->info.uuid, uuid, sizeof(p->info.uuid));
    memset(p->info.volname, 0, sizeof(p->info.volname));
    if (volname)
        memcpy(p->info.volname, volname, volname_len < sizeof(p->info.volname) ? volname_len : sizeof(p->info.volname) - 1);
    p->has_info = true;
}

// Appends to the report line; stops silently when the page is full.
void part_report(struct parsed_partitions *state, const char *fmt, ...) __printf(2, 3);
