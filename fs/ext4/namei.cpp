// Name lookup: searching directory blocks linearly (with read-ahead and a
// remembered starting block) or through the hashed index, and the lookup
// operation of directories.
#include "dir.h"
#include "xattr.h"
#include <norix/fs.h>
#include <norix/dcache.h>
#include <norix/string.h>
#include <norix/sched.h>
#include <norix/printk.h>

static inline int ext4_match(struct inode *parent, const struct ext4_filename *fname, struct ext4_dir_entry_2 *de)
{
    if (!de->inode)
        return 0;
    return de->name_len == fname->disk_name.len && !memcmp(de->name, fname->disk_name.name, de->name_len);
}

int ext4_search_dir(struct buffer_head *bh, char *search_buf, int buf_size, struct inode *dir,
                    struct ext4_filename *fname, unsigned int offset, struct ext4_dir_entry_2 **res_dir)
{
    auto *de = reinterpret_cast<struct ext4_dir_entry_2 *>(search_buf);
    char *dlimit = search_buf + buf_size;
    int de_len;

    while ((char *)de < dlimit - 9) {
        // Only the matching record gets the full check.
        if (de->name + de->name_len <= dlimit && ext4_match(dir, fname, de)) {
            if (ext4_check_dir_entry(dir, nullptr, de, bh, search_buf, buf_size, offset))
                return -1;
            *res_dir = de;
            return 1;
        }
        de_len = ext4_rec_len_from_disk(de->rec_len, dir->i_sb->s_blocksize);
        if (de_len <= 0)
            return -1;
        offset += de_len;
        de = reinterpret_cast<struct ext4_dir_entry_2 *>((char *)de + de_len);
    }
    return 0;
}

static inline int search_dirblock(struct buffer_head *bh, struct inode *dir, struct ext4_filename *fname,
                                  unsigned int offset, struct ext4_dir_entry_2 **res_dir)
{
    return ext4_search_dir(bh, bh->b_data, dir->i_sb->s_blocksize, dir, fname, offset, res_dir);
}

static bool is_dx_internal_node(struct inode *dir, ext4_lblk_t block, struct ext4_dir_entry_2 *de)
{
    struct super_block *sb = dir->i_sb;
    if (!(ext4_has_feature_dir_index(sb) && ext4_test_inode_flag(dir, EXT4_INODE_INDEX)))
        return false;
    if (block == 0)
        return true;
    return de->inode == 0 && ext4_rec_len_from_disk(de->rec_len, sb->s_blocksize) == sb->s_blocksize;
}

#define NAMEI_RA_CHUNKS 2
#define NAMEI_RA_BLOCKS 4
#define NAMEI_RA_SIZE (NAMEI_RA_CHUNKS * NAMEI_RA_BLOCKS)

struct buffer_head *__ext4_find_entry(struct inode *dir, struct ext4_filename *fname,
                                      struct ext4_dir_entry_2 **res_dir, int *inlined)
{
    struct super_block *sb = dir->i_sb;
    struct buffer_head *bh_use[NAMEI_RA_SIZE];
    struct buffer_head *bh, *ret = nullptr;
    ext4_lblk_t start, block;
    const u8 *name = fname->usr_fname->name;
    size_t ra_max = 0;
    size_t ra_ptr = 0;
    ext4_lblk_t nblocks;
    int i, namelen, retval;

    *res_dir = nullptr;
    namelen = fname->usr_fname->len;
    if (namelen > EXT4_NAME_LEN)
        return nullptr;

    if (ext4_has_inline_data(dir)) {
        int has_inline_data = 1;
        ret = ext4_find_inline_entry(dir, fname, res_dir, &has_inline_data);
        if (inlined)
            *inlined = has_inline_data;
        if (has_inline_data)
            goto cleanup_and_exit;
    }

    if ((namelen <= 2) && (name[0] == '.') && (name[1] == '.' || name[1] == '\0')) {
        // "." and ".." live in block 0.
        block = start = 0;
        nblocks = 1;
        goto restart;
    }
    if (is_dx_dir(dir) && ext4_test_inode_flag(dir, EXT4_INODE_INDEX)) {
        ret = ext4_dx_find_entry(dir, fname, res_dir);
        // On success, or on an error other than a bad index, the answer
        // is final; a bad index falls back to the linear search.
        if (!IS_ERR(ret) || PTR_ERR(ret) != ERR_BAD_DX_DIR)
            goto cleanup_and_exit;
        ret = nullptr;
    }
    nblocks = dir->i_size >> EXT4_BLOCK_SIZE_BITS(sb);
    if (!nblocks) {
        ret = nullptr;
        goto cleanup_and_exit;
    }
    start = EXT4_I(dir)->i_dir_start_lookup;
    if (start >= nblocks)
        start = 0;
    block = start;
restart:
    do {
        // Read ahead the next batch of blocks without waiting.
        if (ra_ptr >= ra_max) {
            ra_ptr = 0;
            if (block < start)
                ra_max = start - block;
            else
                ra_max = nblocks - block;
            ra_max = min(ra_max, ARRAY_SIZE(bh_use));
            retval = ext4_bread_batch(dir, block, ra_max, false, bh_use);
            if (retval) {
                ret = static_cast<struct buffer_head *>(ERR_PTR(retval));
                ra_max = 0;
                goto cleanup_and_exit;
            }
        }
        if ((bh = bh_use[ra_ptr++]) == nullptr)
            goto next;
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh)) {
            __ext4_error_inode(dir, __func__, __LINE__, block, EIO, "reading directory lblock %lu",
                               (unsigned long)block);
            brelse(bh);
            ret = static_cast<struct buffer_head *>(ERR_PTR(-EIO));
            goto cleanup_and_exit;
        }
        if (!buffer_verified(bh) &&
            !is_dx_internal_node(dir, block, reinterpret_cast<struct ext4_dir_entry_2 *>(bh->b_data)) &&
            !ext4_dirblock_csum_verify(dir, bh)) {
            __ext4_error_inode(dir, __func__, __LINE__, block, EFSBADCRC, "checksumming directory block %lu",
                               (unsigned long)block);
            brelse(bh);
            ret = static_cast<struct buffer_head *>(ERR_PTR(-EFSBADCRC));
            goto cleanup_and_exit;
        }
        set_buffer_verified(bh);
        i = search_dirblock(bh, dir, fname, block << EXT4_BLOCK_SIZE_BITS(sb), res_dir);
        if (i == 1) {
            EXT4_I(dir)->i_dir_start_lookup = block;
            ret = bh;
            goto cleanup_and_exit;
        } else {
            brelse(bh);
            if (i < 0)
                goto cleanup_and_exit;
        }
    next:
        if (++block >= nblocks)
            block = 0;
    } while (block != start);

    // The directory may have grown while we searched.
    block = nblocks;
    nblocks = dir->i_size >> EXT4_BLOCK_SIZE_BITS(sb);
    if (block < nblocks) {
        start = 0;
        goto restart;
    }

cleanup_and_exit:
    for (; ra_ptr < ra_max; ra_ptr++)
        brelse(bh_use[ra_ptr]);
    return ret;
}

static struct buffer_head *ext4_lookup_entry(struct inode *dir, struct dentry *dentry,
                                             struct ext4_dir_entry_2 **res_dir)
{
    struct ext4_filename fname = {};
    fname.usr_fname = &dentry->d_name;
    fname.disk_name.name = dentry->d_name.name;
    fname.disk_name.len = dentry->d_name.len;
    return __ext4_find_entry(dir, &fname, res_dir, nullptr);
}

struct dentry *ext4_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    struct inode *inode;
    struct ext4_dir_entry_2 *de;
    struct buffer_head *bh;

    if (dentry->d_name.len > EXT4_NAME_LEN)
        return static_cast<struct dentry *>(ERR_PTR(-ENAMETOOLONG));

    bh = ext4_lookup_entry(dir, dentry, &de);
    if (IS_ERR(bh))
        return reinterpret_cast<struct dentry *>(bh);
    inode = nullptr;
    if (bh) {
        u32 ino = le32_to_cpu(de->inode);
        brelse(bh);
        if (!(ino == EXT4_ROOT_INO || (ino >= EXT4_FIRST_INO(dir->i_sb) &&
                                       ino <= le32_to_cpu(EXT4_SB(dir->i_sb)->s_es->s_inodes_count)))) {
            EXT4_ERROR_INODE(dir, "bad inode number: %u", ino);
            return static_cast<struct dentry *>(ERR_PTR(-EFSCORRUPTED));
        }
        if (unlikely(ino == dir->i_ino)) {
            EXT4_ERROR_INODE(dir, "'%.*s' linked to parent dir", (int)dentry->d_name.len, dentry->d_name.name);
            return static_cast<struct dentry *>(ERR_PTR(-EFSCORRUPTED));
        }
        inode = ext4_iget(dir->i_sb, ino, EXT4_IGET_NORMAL);
        if (inode == ERR_PTR(-ESTALE)) {
            EXT4_ERROR_INODE(dir, "deleted inode referenced: %u", ino);
            return static_cast<struct dentry *>(ERR_PTR(-EFSCORRUPTED));
        }
    }
    return d_splice_alias(inode, dentry);
}


// Directories and special files of a read-only volume: the changing
// operations belong to the write side.
const struct inode_operations ext4_dir_inode_operations = {
    .lookup = ext4_lookup,
    .get_inode_acl = ext4_get_acl,
    .getattr = ext4_getattr,
    .listxattr = ext4_listxattr,
};
