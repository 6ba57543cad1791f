// The extent tree: node checks, lookups from the root to a leaf, tree
// blocks through the buffer cache, neighbour queries and mapping lookups.
#include "ext4.h"
#include "extents_status.h"
#include <norix/slab.h>
#include <norix/printk.h>
#include <norix/bug.h>

static int ext4_ext_space_block(struct inode *inode)
{
    return (int)((inode->i_sb->s_blocksize - sizeof(struct ext4_extent_header)) / sizeof(struct ext4_extent));
}

static int ext4_ext_space_root(struct inode *inode)
{
    return (int)((sizeof(EXT4_I(inode)->i_data) - sizeof(struct ext4_extent_header)) / sizeof(struct ext4_extent));
}

static int ext4_ext_max_entries(struct inode *inode, int depth)
{
    return depth == ext_depth(inode) ? ext4_ext_space_root(inode) : ext4_ext_space_block(inode);
}

static struct ext4_extent_tail *find_ext4_extent_tail(struct ext4_extent_header *eh)
{
    return reinterpret_cast<struct ext4_extent_tail *>(reinterpret_cast<char *>(eh) +
                                                       sizeof(struct ext4_extent_header) +
                                                       sizeof(struct ext4_extent) * le16_to_cpu(eh->eh_max));
}

static u32 ext4_extent_block_csum(struct inode *inode, struct ext4_extent_header *eh)
{
    return ext4_chksum(EXT4_SB(inode->i_sb), EXT4_I(inode)->i_csum_seed, eh,
                       sizeof(struct ext4_extent_header) + sizeof(struct ext4_extent) * le16_to_cpu(eh->eh_max));
}

static bool ext4_extent_block_csum_verify(struct inode *inode, struct ext4_extent_header *eh)
{
    if (!ext4_has_metadata_csum(inode->i_sb))
        return true;
    return find_ext4_extent_tail(eh)->et_checksum == cpu_to_le32(ext4_extent_block_csum(inode, eh));
}

static bool ext4_valid_extent(struct inode *inode, struct ext4_extent *ext)
{
    ext4_fsblk_t block = ext4_ext_pblock(ext);
    int len = (int)ext4_ext_get_actual_len(ext);
    ext4_lblk_t lblock = le32_to_cpu(ext->ee_block);
    // No zero length and no wrap past the last logical block.
    if (lblock + len <= lblock)
        return false;
    return ext4_inode_block_valid(inode, block, len);
}

static bool ext4_valid_extent_idx(struct inode *inode, struct ext4_extent_idx *ext_idx)
{
    return ext4_inode_block_valid(inode, ext4_idx_pblock(ext_idx), 1);
}

static bool ext4_valid_extent_entries(struct inode *inode, struct ext4_extent_header *eh, ext4_lblk_t lblk,
                                      ext4_fsblk_t *pblk, int depth)
{
    unsigned short entries = le16_to_cpu(eh->eh_entries);
    if (entries == 0)
        return true;
    if (depth == 0) {
        struct ext4_extent *ext = EXT_FIRST_EXTENT(eh);
        ext4_lblk_t lblock = 0;
        if (depth != ext_depth(inode) && lblk != le32_to_cpu(ext->ee_block))
            return false;
        for (unsigned i = 0; i < entries; i++, ext++) {
            if (!ext4_valid_extent(inode, ext))
                return false;
            if (i > 0 && le32_to_cpu(ext->ee_block) < lblock) {
                *pblk = ext4_ext_pblock(ext);
                return false;
            }
            lblock = le32_to_cpu(ext->ee_block) + ext4_ext_get_actual_len(ext);
        }
    } else {
        struct ext4_extent_idx *ext_idx = EXT_FIRST_INDEX(eh);
        ext4_lblk_t lblock = 0;
        if (depth != ext_depth(inode) && lblk != le32_to_cpu(ext_idx->ei_block))
            return false;
        for (unsigned i = 0; i < entries; i++, ext_idx++) {
            if (!ext4_valid_extent_idx(inode, ext_idx))
                return false;
            if (i > 0 && le32_to_cpu(ext_idx->ei_block) <= lblock) {
                *pblk = ext4_idx_pblock(ext_idx);
                return false;
            }
            lblock = le32_to_cpu(ext_idx->ei_block);
        }
    }
    return true;
}

int __ext4_ext_check(const char *function, unsigned int line, struct inode *inode, struct ext4_extent_header *eh,
                     int depth, ext4_fsblk_t pblk, ext4_lblk_t lblk)
{
    const char *error_msg;
    int max = 0, err = -EUCLEAN;

    if (eh->eh_magic != cpu_to_le16(EXT4_EXT_MAGIC)) {
        error_msg = "invalid magic";
        goto corrupted;
    }
    if (le16_to_cpu(eh->eh_depth) != depth) {
        error_msg = "unexpected eh_depth";
        goto corrupted;
    }
    if (eh->eh_max == 0) {
        error_msg = "invalid eh_max";
        goto corrupted;
    }
    max = ext4_ext_max_entries(inode, depth);
    if (le16_to_cpu(eh->eh_max) > max) {
        error_msg = "too large eh_max";
        goto corrupted;
    }
    if (le16_to_cpu(eh->eh_entries) > le16_to_cpu(eh->eh_max)) {
        error_msg = "invalid eh_entries";
        goto corrupted;
    }
    if (!eh->eh_entries && depth > 0) {
        error_msg = "eh_entries is 0 but eh_depth is > 0";
        goto corrupted;
    }
    if (!ext4_valid_extent_entries(inode, eh, lblk, &pblk, depth)) {
        error_msg = "invalid extent entries";
        goto corrupted;
    }
    if (depth > 32) {
        error_msg = "too large eh_depth";
        goto corrupted;
    }
    // The root lives in the inode, which has its own checksum.
    if (ext_depth(inode) != depth && !ext4_extent_block_csum_verify(inode, eh)) {
        error_msg = "extent tree corrupted";
        err = -EBADMSG;
        goto corrupted;
    }
    return 0;

corrupted:
    __ext4_error_inode(inode, function, line, 0, -err,
                       "pblk %llu bad header/extent: %s - magic %x, entries %u, max %u(%u), depth %u(%u)",
                       (unsigned long long)pblk, error_msg, le16_to_cpu(eh->eh_magic),
                       le16_to_cpu(eh->eh_entries), le16_to_cpu(eh->eh_max), max, le16_to_cpu(eh->eh_depth), depth);
    return err;
}

#define ext4_ext_check(inode, eh, depth, pblk) __ext4_ext_check(__func__, __LINE__, (inode), (eh), (depth), (pblk), 0)

int ext4_ext_check_inode(struct inode *inode) { return ext4_ext_check(inode, ext_inode_hdr(inode), ext_depth(inode), 0); }

// Copies a leaf into the extent-status cache, with the holes between extents.
static void ext4_cache_extents(struct inode *inode, struct ext4_extent_header *eh)
{
    struct ext4_extent *ex = EXT_FIRST_EXTENT(eh);
    ext4_lblk_t prev = 0;
    for (int i = le16_to_cpu(eh->eh_entries); i > 0; i--, ex++) {
        unsigned int status = EXTENT_STATUS_WRITTEN;
        ext4_lblk_t lblk = le32_to_cpu(ex->ee_block);
        int len = (int)ext4_ext_get_actual_len(ex);
        if (prev && prev != lblk)
            ext4_es_cache_extent(inode, prev, lblk - prev, ~0ull, EXTENT_STATUS_HOLE);
        if (ext4_ext_is_unwritten(ex))
            status = EXTENT_STATUS_UNWRITTEN;
        ext4_es_cache_extent(inode, lblk, len, ext4_ext_pblock(ex), status);
        prev = lblk + len;
    }
}

static struct buffer_head *__read_extent_tree_block(const char *function, unsigned int line, struct inode *inode,
                                                    struct ext4_extent_idx *idx, int depth, int flags)
{
    gfp_t gfp_flags = __GFP_MOVABLE | GFP_NOFS;
    if (flags & EXT4_EX_NOFAIL)
        gfp_flags |= __GFP_NOFAIL;
    ext4_fsblk_t pblk = ext4_idx_pblock(idx);
    struct buffer_head *bh = sb_getblk_gfp(inode->i_sb, pblk, gfp_flags);
    if (unlikely(!bh))
        return static_cast<struct buffer_head *>(ERR_PTR(-ENOMEM));
    if (!bh_uptodate_or_lock(bh)) {
        int err = ext4_read_bh(bh, 0, nullptr);
        if (err < 0) {
            put_bh(bh);
            return static_cast<struct buffer_head *>(ERR_PTR(err));
        }
    }
    if (buffer_verified(bh) && !(flags & EXT4_EX_RECACHE))
        return bh;
    int err = __ext4_ext_check(function, line, inode, ext_block_hdr(bh), depth, pblk, le32_to_cpu(idx->ei_block));
    if (err) {
        put_bh(bh);
        return static_cast<struct buffer_head *>(ERR_PTR(err));
    }
    set_buffer_verified(bh);
    if (!(flags & EXT4_EX_NOCACHE) && depth == 0)
        ext4_cache_extents(inode, ext_block_hdr(bh));
    return bh;
}

#define read_extent_tree_block(inode, idx, depth, flags) \
    __read_extent_tree_block(__func__, __LINE__, (inode), (idx), (depth), (flags))

void ext4_ext_drop_refs(struct ext4_ext_path *path)
{
    if (!path)
        return;
    int depth = path->p_depth;
    for (int i = 0; i <= depth; i++, path++) {
        brelse(path->p_bh);
        path->p_bh = nullptr;
    }
}

void ext4_free_ext_path(struct ext4_ext_path *path)
{
    ext4_ext_drop_refs(path);
    kfree(path);
}

static void ext4_ext_binsearch_idx(struct ext4_ext_path *path, ext4_lblk_t block)
{
    struct ext4_extent_header *eh = path->p_hdr;
    struct ext4_extent_idx *l = EXT_FIRST_INDEX(eh) + 1, *r = EXT_LAST_INDEX(eh);
    while (l <= r) {
        struct ext4_extent_idx *m = l + (r - l) / 2;
        if (block < le32_to_cpu(m->ei_block))
            r = m - 1;
        else
            l = m + 1;
    }
    path->p_idx = l - 1;
}

static void ext4_ext_binsearch(struct ext4_ext_path *path, ext4_lblk_t block)
{
    struct ext4_extent_header *eh = path->p_hdr;
    if (eh->eh_entries == 0)
        return;
    struct ext4_extent *l = EXT_FIRST_EXTENT(eh) + 1, *r = EXT_LAST_EXTENT(eh);
    while (l <= r) {
        struct ext4_extent *m = l + (r - l) / 2;
        if (block < le32_to_cpu(m->ee_block))
            r = m - 1;
        else
            l = m + 1;
    }
    path->p_ext = l - 1;
}

struct ext4_ext_path *ext4_find_extent(struct inode *inode, ext4_lblk_t block, struct ext4_ext_path **orig_path,
                                       int flags)
{
    struct ext4_extent_header *eh = ext_inode_hdr(inode);
    struct ext4_ext_path *path = orig_path ? *orig_path : nullptr;
    gfp_t gfp_flags = GFP_NOFS;
    int ret;

    if (flags & EXT4_EX_NOFAIL)
        gfp_flags |= __GFP_NOFAIL;
    short depth = (short)ext_depth(inode);
    if (depth < 0 || depth > EXT4_EXTENT_DEPTH_MAX) {
        EXT4_ERROR_INODE(inode, "inode has invalid extent depth: %d", depth);
        ret = -EUCLEAN;
        goto err;
    }
    if (path) {
        ext4_ext_drop_refs(path);
        if (depth > path[0].p_maxdepth) {
            kfree(path);
            path = nullptr;
            if (orig_path)
                *orig_path = nullptr;
        }
    }
    if (!path) {
        // Room for one more level, so a growing tree can reuse the array.
        path = static_cast<struct ext4_ext_path *>(kcalloc(depth + 2, sizeof(struct ext4_ext_path), gfp_flags));
        if (unlikely(!path))
            return static_cast<struct ext4_ext_path *>(ERR_PTR(-ENOMEM));
        path[0].p_maxdepth = depth + 1;
    }
    path[0].p_hdr = eh;
    path[0].p_bh = nullptr;

    {
        int i = depth, ppos = 0;
        if (!(flags & EXT4_EX_NOCACHE) && depth == 0)
            ext4_cache_extents(inode, eh);
        while (i) {
            ext4_ext_binsearch_idx(path + ppos, block);
            path[ppos].p_block = ext4_idx_pblock(path[ppos].p_idx);
            path[ppos].p_depth = i;
            path[ppos].p_ext = nullptr;
            struct buffer_head *bh = read_extent_tree_block(inode, path[ppos].p_idx, --i, flags);
            if (IS_ERR(bh)) {
                ret = (int)PTR_ERR(bh);
                goto err;
            }
            eh = ext_block_hdr(bh);
            ppos++;
            path[ppos].p_bh = bh;
            path[ppos].p_hdr = eh;
        }
        path[ppos].p_depth = i;
        path[ppos].p_ext = nullptr;
        path[ppos].p_idx = nullptr;
        ext4_ext_binsearch(path + ppos, block);
        if (path[ppos].p_ext)
            path[ppos].p_block = ext4_ext_pblock(path[ppos].p_ext);
    }
    return path;

err:
    ext4_free_ext_path(path);
    if (orig_path)
        *orig_path = nullptr;
    return static_cast<struct ext4_ext_path *>(ERR_PTR(ret));
}

ext4_lblk_t ext4_ext_next_allocated_block(struct ext4_ext_path *path)
{
    BUG_ON(path == nullptr);
    int depth = path->p_depth;
    if (depth == 0 && path->p_ext == nullptr)
        return EXT4_EXT_BLOCKS_END;
    while (depth >= 0) {
        struct ext4_ext_path *p = &path[depth];
        if (depth == path->p_depth) {
            if (p->p_ext && p->p_ext != EXT_LAST_EXTENT(p->p_hdr))
                return le32_to_cpu(p->p_ext[1].ee_block);
        } else {
            if (p->p_idx != EXT_LAST_INDEX(p->p_hdr))
                return le32_to_cpu(p->p_idx[1].ei_block);
        }
        depth--;
    }
    return EXT4_EXT_BLOCKS_END;
}

int ext4_ext_search_left(struct inode *inode, struct ext4_ext_path *path, ext4_lblk_t *logical, ext4_fsblk_t *phys)
{
    if (unlikely(path == nullptr)) {
        EXT4_ERROR_INODE(inode, "path == NULL *logical %d!", *logical);
        return -EUCLEAN;
    }
    int depth = path->p_depth;
    *phys = 0;
    if (depth == 0 && path->p_ext == nullptr)
        return 0;
    struct ext4_extent *ex = path[depth].p_ext;
    int ee_len = (int)ext4_ext_get_actual_len(ex);
    if (*logical < le32_to_cpu(ex->ee_block)) {
        if (unlikely(EXT_FIRST_EXTENT(path[depth].p_hdr) != ex)) {
            EXT4_ERROR_INODE(inode, "EXT_FIRST_EXTENT != ex *logical %d ee_block %d!", *logical,
                             le32_to_cpu(ex->ee_block));
            return -EUCLEAN;
        }
        while (--depth >= 0) {
            struct ext4_extent_idx *ix = path[depth].p_idx;
            if (unlikely(ix != EXT_FIRST_INDEX(path[depth].p_hdr))) {
                EXT4_ERROR_INODE(inode, "ix (%d) != EXT_FIRST_INDEX (%d) (depth %d)!",
                                 ix != nullptr ? le32_to_cpu(ix->ei_block) : 0,
                                 le32_to_cpu(EXT_FIRST_INDEX(path[depth].p_hdr)->ei_block), depth);
                return -EUCLEAN;
            }
        }
        return 0;
    }
    if (unlikely(*logical < (le32_to_cpu(ex->ee_block) + ee_len))) {
        EXT4_ERROR_INODE(inode, "logical %d < ee_block %d + ee_len %d!", *logical, le32_to_cpu(ex->ee_block), ee_len);
        return -EUCLEAN;
    }
    *logical = le32_to_cpu(ex->ee_block) + ee_len - 1;
    *phys = ext4_ext_pblock(ex) + ee_len - 1;
    return 0;
}

int ext4_ext_search_right(struct inode *inode, struct ext4_ext_path *path, ext4_lblk_t *logical, ext4_fsblk_t *phys,
                          struct ext4_extent *ret_ex)
{
    if (unlikely(path == nullptr)) {
        EXT4_ERROR_INODE(inode, "path == NULL *logical %d!", *logical);
        return -EUCLEAN;
    }
    int depth = path->p_depth;
    *phys = 0;
    if (depth == 0 && path->p_ext == nullptr)
        return 0;
    struct ext4_extent *ex = path[depth].p_ext;
    int ee_len = (int)ext4_ext_get_actual_len(ex);
    if (*logical < le32_to_cpu(ex->ee_block)) {
        if (unlikely(EXT_FIRST_EXTENT(path[depth].p_hdr) != ex)) {
            EXT4_ERROR_INODE(inode, "first_extent(path[%d].p_hdr) != ex", depth);
            return -EUCLEAN;
        }
        while (--depth >= 0) {
            if (unlikely(path[depth].p_idx != EXT_FIRST_INDEX(path[depth].p_hdr))) {
                EXT4_ERROR_INODE(inode, "ix != EXT_FIRST_INDEX *logical %d!", *logical);
                return -EUCLEAN;
            }
        }
        goto found_extent;
    }
    if (unlikely(*logical < (le32_to_cpu(ex->ee_block) + ee_len))) {
        EXT4_ERROR_INODE(inode, "logical %d < ee_block %d + ee_len %d!", *logical, le32_to_cpu(ex->ee_block), ee_len);
        return -EUCLEAN;
    }
    if (ex != EXT_LAST_EXTENT(path[depth].p_hdr)) {
        ex++;
        goto found_extent;
    }
    {
        struct ext4_extent_idx *ix = nullptr;
        while (--depth >= 0) {
            ix = path[depth].p_idx;
            if (ix != EXT_LAST_INDEX(path[depth].p_hdr))
                goto got_index;
        }
        return 0;

    got_index:
        ix++;
        struct buffer_head *bh = nullptr;
        while (++depth < path->p_depth) {
            bh = read_extent_tree_block(inode, ix, path->p_depth - depth, 0);
            if (IS_ERR(bh))
                return (int)PTR_ERR(bh);
            struct ext4_extent_header *eh = ext_block_hdr(bh);
            ix = EXT_FIRST_INDEX(eh);
            put_bh(bh);
        }
        bh = read_extent_tree_block(inode, ix, path->p_depth - depth, 0);
        if (IS_ERR(bh))
            return (int)PTR_ERR(bh);
        struct ext4_extent_header *eh = ext_block_hdr(bh);
        struct ext4_extent first = *EXT_FIRST_EXTENT(eh);
        put_bh(bh);
        *logical = le32_to_cpu(first.ee_block);
        *phys = ext4_ext_pblock(&first);
        if (ret_ex)
            *ret_ex = first;
        return 1;
    }

found_extent:
    *logical = le32_to_cpu(ex->ee_block);
    *phys = ext4_ext_pblock(ex);
    if (ret_ex)
        *ret_ex = *ex;
    return 1;
}

int ext4_ext_precache(struct inode *inode)
{
    struct ext4_inode_info *ei = EXT4_I(inode);
    int i = 0, depth, ret = 0;
    if (!ext4_test_inode_flag(inode, EXT4_INODE_EXTENTS))
        return 0;
    down_read(&ei->i_data_sem);
    depth = ext_depth(inode);
    if (!depth) {
        up_read(&ei->i_data_sem);
        return ret;
    }
    auto *path = static_cast<struct ext4_ext_path *>(kcalloc(depth + 1, sizeof(struct ext4_ext_path), GFP_NOFS));
    if (path == nullptr) {
        up_read(&ei->i_data_sem);
        return -ENOMEM;
    }
    path[0].p_hdr = ext_inode_hdr(inode);
    ret = ext4_ext_check(inode, path[0].p_hdr, depth, 0);
    if (ret)
        goto out;
    path[0].p_idx = EXT_FIRST_INDEX(path[0].p_hdr);
    while (i >= 0) {
        // Leaf level, or every child of this node seen: go up.
        if (i == depth || path[i].p_idx > EXT_LAST_INDEX(path[i].p_hdr)) {
            brelse(path[i].p_bh);
            path[i].p_bh = nullptr;
            i--;
            continue;
        }
        struct buffer_head *bh = read_extent_tree_block(inode, path[i].p_idx++, depth - i - 1, EXT4_EX_RECACHE);
        if (IS_ERR(bh)) {
            ret = (int)PTR_ERR(bh);
            break;
        }
        i++;
        path[i].p_bh = bh;
        path[i].p_hdr = ext_block_hdr(bh);
        path[i].p_idx = EXT_FIRST_INDEX(path[i].p_hdr);
    }
    ext4_set_inode_state(inode, EXT4_STATE_EXT_PRECACHED);
out:
    up_read(&ei->i_data_sem);
    for (int k = 0; k <= depth; k++)
        brelse(path[k].p_bh);
    kfree(path);
    return ret;
}

// The length of the hole at lblk, from the path's neighbours and the cache.
static ext4_lblk_t ext4_ext_determine_hole(struct inode *inode, struct ext4_ext_path *path, ext4_lblk_t *lblk)
{
    int depth = ext_depth(inode);
    struct ext4_extent *ex = path[depth].p_ext;
    ext4_lblk_t len;
    if (ex == nullptr) {
        *lblk = 0;
        len = EXT4_EXT_BLOCKS_END;
    } else if (*lblk < le32_to_cpu(ex->ee_block)) {
        len = le32_to_cpu(ex->ee_block) - *lblk;
    } else if (*lblk >= le32_to_cpu(ex->ee_block) + ext4_ext_get_actual_len(ex)) {
        ext4_lblk_t next = ext4_ext_next_allocated_block(path);
        BUG_ON(next == *lblk);
        len = next - *lblk;
    } else {
        BUG();
    }
    return len;
}

// Caches the hole at lblk, trimmed so that it overlaps nothing cached.
static ext4_lblk_t ext4_ext_determine_insert_hole(struct inode *inode, struct ext4_ext_path *path, ext4_lblk_t lblk)
{
    ext4_lblk_t hole_start = lblk;
    ext4_lblk_t len = ext4_ext_determine_hole(inode, path, &hole_start);
    struct extent_status es;
    ext4_es_find_extent_range(inode, &ext4_es_is_delayed, hole_start, hole_start + len - 1, &es);
    if (es.es_len) {
        if (es.es_lblk <= lblk) {
            // A delayed range starts at or before the block: no hole there.
            return es.es_lblk + es.es_len - lblk;
        }
        len = es.es_lblk - hole_start;
    }
    ext4_es_insert_extent(inode, hole_start, len, ~0ull, EXTENT_STATUS_HOLE);
    if (lblk > hole_start)
        len -= lblk - hole_start;
    return len;
}

int ext4_ext_map_blocks(void *handle, struct inode *inode, struct ext4_map_blocks *map, int flags)
{
    struct ext4_ext_path *path = ext4_find_extent(inode, map->m_lblk, nullptr, 0);
    int err = 0, allocated = 0;
    if (IS_ERR(path))
        return (int)PTR_ERR(path);

    int depth = ext_depth(inode);
    if (unlikely(path[depth].p_ext == nullptr && depth != 0)) {
        EXT4_ERROR_INODE(inode, "bad extent address lblock: %lu, depth: %d pblock %lld", (unsigned long)map->m_lblk,
                         depth, (long long)path[depth].p_block);
        err = -EUCLEAN;
        goto out;
    }

    {
        struct ext4_extent *ex = path[depth].p_ext;
        if (ex) {
            ext4_lblk_t ee_block = le32_to_cpu(ex->ee_block);
            ext4_fsblk_t ee_start = ext4_ext_pblock(ex);
            unsigned short ee_len = (unsigned short)ext4_ext_get_actual_len(ex);
            if (map->m_lblk >= ee_block && map->m_lblk < ee_block + ee_len) {
                ext4_fsblk_t newblock = map->m_lblk - ee_block + ee_start;
                allocated = ee_len - (map->m_lblk - ee_block);
                if ((unsigned)allocated > map->m_len)
                    allocated = (int)map->m_len;
                map->m_pblk = newblock;
                map->m_len = allocated;
                // Unwritten extents read as zeros; changing them is the write side's.
                map->m_flags |= ext4_ext_is_unwritten(ex) ? EXT4_MAP_UNWRITTEN : EXT4_MAP_MAPPED;
                goto out;
            }
        }
    }

    if (flags & EXT4_GET_BLOCKS_CREATE) {
        // Allocation belongs to a read-write mount, which this build refuses.
        err = -EROFS;
        goto out;
    }
    {
        ext4_lblk_t len = ext4_ext_determine_insert_hole(inode, path, map->m_lblk);
        map->m_pblk = 0;
        if (len < map->m_len)
            map->m_len = len;
        map->m_flags = 0;
    }
out:
    ext4_free_ext_path(path);
    return err ? err : allocated;
}
