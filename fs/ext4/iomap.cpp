// What ext4 tells the generic iomap code about a file's blocks: the read
// mapping used by direct reads and the report used by SEEK_DATA/SEEK_HOLE,
// which shows delayed ranges of the extent-status cache as data.
#include "ext4.h"
#include "extents_status.h"
#include <norix/iomap.h>
#include <norix/bug.h>

static void ext4_set_iomap(struct inode *inode, struct iomap *iomap, struct ext4_map_blocks *map, loff_t offset,
                           loff_t length, unsigned int flags)
{
    const u8 blkbits = inode->i_blkbits;
    iomap->flags = 0;
    if (map->m_flags & EXT4_MAP_NEW)
        iomap->flags |= IOMAP_F_NEW;
    // Nothing here leaves metadata for a data sync: only the end of file
    // makes a mapping dirty.
    if (offset + length > i_size_read(inode))
        iomap->flags |= IOMAP_F_DIRTY;
    iomap->bdev = inode->i_sb->s_bdev;
    iomap->offset = (u64)map->m_lblk << blkbits;
    iomap->length = (u64)map->m_len << blkbits;
    if ((map->m_flags & EXT4_MAP_MAPPED) && !ext4_test_inode_flag(inode, EXT4_INODE_EXTENTS))
        iomap->flags |= IOMAP_F_MERGED;
    if (map->m_flags & EXT4_MAP_UNWRITTEN) {
        iomap->type = IOMAP_UNWRITTEN;
        iomap->addr = (u64)map->m_pblk << blkbits;
    } else if (map->m_flags & EXT4_MAP_MAPPED) {
        iomap->type = IOMAP_MAPPED;
        iomap->addr = (u64)map->m_pblk << blkbits;
    } else {
        iomap->type = IOMAP_HOLE;
        iomap->addr = IOMAP_NULL_ADDR;
    }
}

static void ext4_iomap_range(struct inode *inode, loff_t offset, loff_t length, struct ext4_map_blocks *map)
{
    const u8 blkbits = inode->i_blkbits;
    map->m_lblk = (ext4_lblk_t)(offset >> blkbits);
    u64 last = (u64)(offset + length - 1) >> blkbits;
    if (last > EXT4_MAX_LOGICAL_BLOCK)
        last = EXT4_MAX_LOGICAL_BLOCK;
    map->m_len = (unsigned int)(last - map->m_lblk + 1);
    map->m_flags = 0;
}

static int ext4_iomap_begin(struct inode *inode, loff_t offset, loff_t length, unsigned flags, struct iomap *iomap,
                            struct iomap *srcmap)
{
    if ((offset >> inode->i_blkbits) > EXT4_MAX_LOGICAL_BLOCK)
        return -EINVAL;
    if (WARN_ON_ONCE(ext4_has_inline_data(inode)))
        return -ERANGE;
    // Nothing is written here: every volume is read-only.
    if (flags & IOMAP_WRITE)
        return -EROFS;
    struct ext4_map_blocks map;
    ext4_iomap_range(inode, offset, length, &map);
    int ret = ext4_map_blocks(nullptr, inode, &map, 0);
    if (ret < 0)
        return ret;
    ext4_set_iomap(inode, iomap, &map, offset, length, flags);
    return 0;
}

static int ext4_iomap_end(struct inode *inode, loff_t offset, loff_t length, ssize_t written, unsigned flags,
                          struct iomap *iomap)
{
    if ((flags & (IOMAP_WRITE | IOMAP_DIRECT)) == (IOMAP_WRITE | IOMAP_DIRECT) && written == 0)
        return -ENOTBLK;
    return 0;
}

const struct iomap_ops ext4_iomap_ops = {
    .iomap_begin = ext4_iomap_begin,
    .iomap_end = ext4_iomap_end,
};

static int ext4_iomap_begin_report(struct inode *inode, loff_t offset, loff_t length, unsigned int flags,
                                   struct iomap *iomap, struct iomap *srcmap)
{
    const u8 blkbits = inode->i_blkbits;
    if ((offset >> blkbits) > EXT4_MAX_LOGICAL_BLOCK)
        return -EINVAL;
    if (ext4_has_inline_data(inode)) {
        int ret = ext4_inline_data_iomap(inode, iomap);
        if (ret != -EAGAIN) {
            if (ret == 0 && offset >= (loff_t)iomap->length)
                ret = -ENOENT;
            return ret;
        }
    }
    struct ext4_map_blocks map;
    ext4_iomap_range(inode, offset, length, &map);
    bool delalloc = false;
    // A block map cannot address this far: a hole, without asking it.
    if (!ext4_test_inode_flag(inode, EXT4_INODE_EXTENTS) && offset >= EXT4_SB(inode->i_sb)->s_bitmap_maxbytes) {
        map.m_flags = 0;
    } else {
        int ret = ext4_map_blocks(nullptr, inode, &map, 0);
        if (ret < 0)
            return ret;
        if (ret == 0) {
            const ext4_lblk_t end = map.m_lblk + map.m_len - 1;
            struct extent_status es;
            ext4_es_find_extent_range(inode, &ext4_es_is_delayed, map.m_lblk, end, &es);
            if (es.es_len && ext4_es_end(&es) >= map.m_lblk && es.es_lblk <= end) {
                if (es.es_lblk <= map.m_lblk) {
                    map.m_len = es.es_lblk + es.es_len - map.m_lblk;
                    delalloc = true;
                } else {
                    map.m_len = es.es_lblk - map.m_lblk;
                }
            }
        }
    }
    ext4_set_iomap(inode, iomap, &map, offset, length, flags);
    if (delalloc && iomap->type == IOMAP_HOLE)
        iomap->type = IOMAP_DELALLOC;
    return 0;
}

const struct iomap_ops ext4_iomap_report_ops = {
    .iomap_begin = ext4_iomap_begin_report,
};
