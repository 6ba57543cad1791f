// Block mapping: logical blocks of a file to disk blocks through the
// extent-status cache and the extent tree or block map; metadata block
// reads for directories and attributes.
#include "ext4.h"
#include "extents_status.h"
#include <norix/printk.h>
#include <norix/bug.h>

// Reads a metadata block the caller locked (bh_uptodate_or_lock).
int ext4_read_bh(struct buffer_head *bh, blk_opf_t op_flags, bh_end_io_t *end_io)
{
    BUG_ON(!buffer_locked(bh));
    if (buffer_uptodate(bh)) {
        unlock_buffer(bh);
        return 0;
    }
    return __bh_read(bh, op_flags | REQ_META | REQ_PRIO, true) ? -EIO : 0;
}

struct buffer_head *ext4_sb_bread(struct super_block *sb, sector_t block, blk_opf_t op_flags)
{
    struct buffer_head *bh = sb_getblk_gfp(sb, block, __GFP_MOVABLE);
    if (!bh)
        return static_cast<struct buffer_head *>(ERR_PTR(-ENOMEM));
    if (bh_uptodate_or_lock(bh))
        return bh;
    int ret = ext4_read_bh(bh, op_flags, nullptr);
    if (ret) {
        put_bh(bh);
        return static_cast<struct buffer_head *>(ERR_PTR(ret));
    }
    return bh;
}

// Checks that a mapped run lies in the data area and off the metadata.
static int __check_block_validity(struct inode *inode, const char *func, unsigned int line,
                                  struct ext4_map_blocks *map)
{
    if (ext4_has_feature_journal(inode->i_sb) &&
        inode->i_ino == le32_to_cpu(EXT4_SB(inode->i_sb)->s_es->s_journal_inum))
        return 0;
    if (!ext4_inode_block_valid(inode, map->m_pblk, map->m_len)) {
        __ext4_error_inode(inode, func, line, map->m_pblk, EUCLEAN,
                           "lblock %lu mapped to illegal pblock %llu (length %d)", (unsigned long)map->m_lblk,
                           (unsigned long long)map->m_pblk, map->m_len);
        return -EUCLEAN;
    }
    return 0;
}

int ext4_map_blocks(void *handle, struct inode *inode, struct ext4_map_blocks *map, int flags)
{
    struct extent_status es;
    int retval;

    map->m_flags = 0;
    if (unlikely(map->m_len > INT_MAX))
        map->m_len = INT_MAX;
    if (unlikely(map->m_lblk >= EXT4_EXT_BLOCKS_END))
        return -EUCLEAN;

    if (!(EXT4_SB(inode->i_sb)->s_mount_state & EXT4_FC_REPLAY) &&
        ext4_es_lookup_extent(inode, map->m_lblk, nullptr, &es)) {
        if (ext4_es_is_written(&es) || ext4_es_is_unwritten(&es)) {
            map->m_pblk = ext4_es_pblock(&es) + map->m_lblk - es.es_lblk;
            map->m_flags |= ext4_es_is_written(&es) ? EXT4_MAP_MAPPED : EXT4_MAP_UNWRITTEN;
            retval = (int)(es.es_len - (map->m_lblk - es.es_lblk));
            if ((unsigned)retval > map->m_len)
                retval = (int)map->m_len;
            map->m_len = retval;
        } else {
            map->m_pblk = 0;
            unsigned len = es.es_len - (map->m_lblk - es.es_lblk);
            if (len < map->m_len)
                map->m_len = len;
            retval = 0;
        }
        if (flags & EXT4_GET_BLOCKS_CACHED_NOWAIT)
            return retval;
        goto found;
    }
    if (flags & EXT4_GET_BLOCKS_CACHED_NOWAIT)
        return 0;

    down_read(&EXT4_I(inode)->i_data_sem);
    if (ext4_test_inode_flag(inode, EXT4_INODE_EXTENTS))
        retval = ext4_ext_map_blocks(handle, inode, map, 0);
    else
        retval = ext4_ind_map_blocks(handle, inode, map, 0);
    if (retval > 0) {
        if (unlikely((unsigned)retval != map->m_len)) {
            ext4_warning(inode->i_sb, "ES len assertion failed for inode %lu: retval %d != map->m_len %d",
                         inode->i_ino, retval, map->m_len);
            WARN_ON(1);
        }
        unsigned int status = (map->m_flags & EXT4_MAP_UNWRITTEN) ? EXTENT_STATUS_UNWRITTEN : EXTENT_STATUS_WRITTEN;
        if (!(flags & EXT4_GET_BLOCKS_DELALLOC) && !(status & EXTENT_STATUS_WRITTEN) &&
            ext4_es_scan_range(inode, &ext4_es_is_delayed, map->m_lblk, map->m_lblk + map->m_len - 1))
            status |= EXTENT_STATUS_DELAYED;
        ext4_es_insert_extent(inode, map->m_lblk, map->m_len, map->m_pblk, status);
    }
    up_read(&EXT4_I(inode)->i_data_sem);

found:
    if (retval > 0 && (map->m_flags & EXT4_MAP_MAPPED)) {
        int ret = __check_block_validity(inode, __func__, __LINE__, map);
        if (ret != 0)
            return ret;
    }
    if (!(flags & EXT4_GET_BLOCKS_CREATE))
        return retval;
    if (retval > 0 && (map->m_flags & EXT4_MAP_MAPPED))
        return retval;
    // Allocation belongs to a read-write mount, which this build refuses.
    return -EROFS;
}

static void ext4_update_bh_state(struct buffer_head *bh, unsigned long flags)
{
    flags &= EXT4_MAP_FLAGS;
    unsigned long old_state, new_state;
    do {
        old_state = READ_ONCE(bh->b_state);
        new_state = (old_state & ~(unsigned long)EXT4_MAP_FLAGS) | flags;
    } while (unlikely(cmpxchg(&bh->b_state, old_state, new_state) != old_state));
}

static int _ext4_get_block(struct inode *inode, sector_t iblock, struct buffer_head *bh, int flags)
{
    struct ext4_map_blocks map;
    map.m_lblk = (ext4_lblk_t)iblock;
    map.m_len = (unsigned)(bh->b_size >> inode->i_blkbits);
    int ret = ext4_map_blocks(nullptr, inode, &map, flags);
    if (ret > 0) {
        bh->b_bdev = inode->i_sb->s_bdev;
        bh->b_blocknr = map.m_pblk;
        ext4_update_bh_state(bh, map.m_flags);
        bh->b_size = (size_t)map.m_len << inode->i_blkbits;
        ret = 0;
    } else if (ret == 0) {
        // A hole or an unwritten run reads as zeros.
        bh->b_size = (size_t)map.m_len << inode->i_blkbits;
    }
    return ret;
}

int ext4_get_block(struct inode *inode, sector_t iblock, struct buffer_head *bh_result, int create)
{
    return _ext4_get_block(inode, iblock, bh_result, create ? EXT4_GET_BLOCKS_CREATE : 0);
}

struct buffer_head *ext4_getblk(void *handle, struct inode *inode, ext4_lblk_t block, int map_flags)
{
    struct ext4_map_blocks map;
    struct super_block *sb = inode->i_sb;
    map.m_lblk = block;
    map.m_len = 1;
    int err = ext4_map_blocks(handle, inode, &map, map_flags);
    if (err == 0)
        return (map_flags & EXT4_GET_BLOCKS_CREATE) ? static_cast<struct buffer_head *>(ERR_PTR(-ENOSPC)) : nullptr;
    if (err < 0)
        return static_cast<struct buffer_head *>(ERR_PTR(err));
    // An unwritten block holds no data yet.
    if (!(map.m_flags & EXT4_MAP_MAPPED))
        return nullptr;
    struct buffer_head *bh = sb_getblk(sb, map.m_pblk);
    if (unlikely(!bh))
        return static_cast<struct buffer_head *>(ERR_PTR(-ENOMEM));
    return bh;
}

struct buffer_head *ext4_bread(void *handle, struct inode *inode, ext4_lblk_t block, int map_flags)
{
    struct buffer_head *bh = ext4_getblk(handle, inode, block, map_flags);
    if (IS_ERR_OR_NULL(bh))
        return bh;
    if (bh_uptodate_or_lock(bh))
        return bh;
    int ret = ext4_read_bh(bh, REQ_META | REQ_PRIO, nullptr);
    if (ret) {
        put_bh(bh);
        return static_cast<struct buffer_head *>(ERR_PTR(ret));
    }
    return bh;
}

int ext4_bread_batch(struct inode *inode, ext4_lblk_t block, int bh_count, bool wait, struct buffer_head **bhs)
{
    int i, err;
    for (i = 0; i < bh_count; i++) {
        bhs[i] = ext4_getblk(nullptr, inode, block + i, 0);
        if (IS_ERR(bhs[i])) {
            err = (int)PTR_ERR(bhs[i]);
            bh_count = i;
            goto out_brelse;
        }
    }
    for (i = 0; i < bh_count; i++) {
        if (bhs[i] && !bh_uptodate_or_lock(bhs[i])) {
            get_bh(bhs[i]);
            bhs[i]->b_end_io = end_buffer_read_sync;
            submit_bh(REQ_OP_READ | REQ_META | REQ_PRIO, bhs[i]);
        }
    }
    if (!wait)
        return 0;
    for (i = 0; i < bh_count; i++)
        if (bhs[i])
            wait_on_buffer(bhs[i]);
    for (i = 0; i < bh_count; i++) {
        if (bhs[i] && !buffer_uptodate(bhs[i])) {
            err = -EIO;
            goto out_brelse;
        }
    }
    return 0;

out_brelse:
    for (i = 0; i < bh_count; i++) {
        brelse(bhs[i]);
        bhs[i] = nullptr;
    }
    return err;
}

