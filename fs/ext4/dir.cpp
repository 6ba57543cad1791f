// Directory entries: the check every reader applies, the checksum tail of
// directory blocks, reading directory blocks, and readdir of linear
// directories (hash-order readdir is in namei_dx.cpp and dir_htree.cpp).
#include "dir.h"
#include "mballoc.h"
#include <norix/fs.h>
#include <norix/file.h>
#include <norix/libfs.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/printk.h>

static const unsigned char ext4_filetype_table[] = {DT_UNKNOWN, DT_REG, DT_DIR, DT_CHR,
                                                    DT_BLK,     DT_FIFO, DT_SOCK, DT_LNK};

unsigned char ext4_get_de_file_type(struct super_block *sb, struct ext4_dir_entry_2 *de)
{
    if (!ext4_has_feature_filetype(sb) || de->file_type >= EXT4_FT_MAX)
        return DT_UNKNOWN;
    return ext4_filetype_table[de->file_type];
}

static bool is_fake_dir_entry(struct ext4_dir_entry_2 *de)
{
    if (de->name_len >= 1 && de->name_len <= 2 && de->name[0] == '.' &&
        (de->name[1] == '\0' || de->name[1] == '.'))
        return true;
    return de->file_type == EXT4_FT_DIR_CSUM;
}

int __ext4_check_dir_entry(const char *function, unsigned int line, struct inode *dir, struct file *filp,
                           struct ext4_dir_entry_2 *de, struct buffer_head *bh, char *buf, int size,
                           unsigned int offset)
{
    const char *error_msg = nullptr;
    const int rlen = ext4_rec_len_from_disk(de->rec_len, dir->i_sb->s_blocksize);
    const int next_offset = ((char *)de - buf) + rlen;
    bool fake = is_fake_dir_entry(de);

    if (unlikely(rlen < (int)ext4_dir_rec_len(1, fake ? nullptr : dir)))
        error_msg = "rec_len is smaller than minimal";
    else if (unlikely(rlen % 4 != 0))
        error_msg = "rec_len % 4 != 0";
    else if (unlikely(rlen < (int)ext4_dir_rec_len(de->name_len, fake ? nullptr : dir)))
        error_msg = "rec_len is too small for name_len";
    else if (unlikely(next_offset > size))
        error_msg = "directory entry overrun";
    else if (unlikely(next_offset > size - (int)ext4_dir_rec_len(1, dir) && next_offset != size))
        error_msg = "directory entry too close to block end";
    else if (unlikely(le32_to_cpu(de->inode) > le32_to_cpu(EXT4_SB(dir->i_sb)->s_es->s_inodes_count)))
        error_msg = "inode out of bounds";
    else
        return 0;

    __ext4_error_inode(filp ? file_inode(filp) : dir, function, line, bh ? bh->b_blocknr : 0, EFSCORRUPTED,
                       "bad entry in directory: %s - offset=%u, inode=%u, rec_len=%d, size=%d fake=%d", error_msg,
                       offset, le32_to_cpu(de->inode), rlen, size, fake);
    return 1;
}

int ext4_check_all_de(struct inode *dir, struct buffer_head *bh, void *buf, int buf_size)
{
    char *top = static_cast<char *>(buf) + buf_size;
    unsigned int offset = 0;
    auto *de = static_cast<struct ext4_dir_entry_2 *>(buf);

    while ((char *)de < top) {
        if (ext4_check_dir_entry(dir, nullptr, de, bh, static_cast<char *>(buf), buf_size, offset))
            return -EFSCORRUPTED;
        unsigned int rlen = ext4_rec_len_from_disk(de->rec_len, buf_size);
        de = (struct ext4_dir_entry_2 *)((char *)de + rlen);
        offset += rlen;
    }
    if ((char *)de > top)
        return -EFSCORRUPTED;
    return 0;
}

static struct ext4_dir_entry_tail *get_dirent_tail(struct inode *inode, struct buffer_head *bh)
{
    unsigned blocksize = EXT4_BLOCK_SIZE(inode->i_sb);
    auto *t = reinterpret_cast<struct ext4_dir_entry_tail *>(bh->b_data + blocksize -
                                                               sizeof(struct ext4_dir_entry_tail));
    if (t->det_reserved_zero1 || le16_to_cpu(t->det_rec_len) != sizeof(struct ext4_dir_entry_tail) ||
        t->det_reserved_zero2 || t->det_reserved_ft != EXT4_FT_DIR_CSUM)
        return nullptr;
    return t;
}

static u32 ext4_dirblock_csum(struct inode *inode, void *dirent, int size)
{
    return ext4_chksum(EXT4_SB(inode->i_sb), EXT4_I(inode)->i_csum_seed, dirent, size);
}

static void warn_no_space_for_csum(struct inode *inode)
{
    ext4_warning(inode->i_sb, "inode #%lu: No space for directory leaf checksum. Please run e2fsck -D.",
                 inode->i_ino);
}

bool ext4_dirblock_csum_verify(struct inode *inode, struct buffer_head *bh)
{
    if (!ext4_has_metadata_csum(inode->i_sb))
        return true;
    struct ext4_dir_entry_tail *t = get_dirent_tail(inode, bh);
    if (!t) {
        warn_no_space_for_csum(inode);
        return false;
    }
    return t->det_checksum == cpu_to_le32(ext4_dirblock_csum(inode, bh->b_data, (char *)t - bh->b_data));
}

static bool is_dx_block(struct inode *inode, ext4_lblk_t block, struct buffer_head *bh)
{
    auto *dirent = reinterpret_cast<struct ext4_dir_entry_2 *>(bh->b_data);
    unsigned blocksize = inode->i_sb->s_blocksize;
    if (ext4_rec_len_from_disk(dirent->rec_len, blocksize) == blocksize)
        return true;
    return block == 0 && ext4_test_inode_flag(inode, EXT4_INODE_INDEX) && ext4_has_feature_dir_index(inode->i_sb);
}

struct buffer_head *__ext4_read_dirblock(struct inode *inode, ext4_lblk_t block, dirblock_type_t type,
                                         const char *func, unsigned int line)
{
    struct buffer_head *bh;

    if (block >= inode->i_size >> inode->i_blkbits) {
        __ext4_error_inode(inode, func, line, block, EFSCORRUPTED,
                           "Attempting to read directory block (%u) that is past i_size (%llu)", block,
                           (unsigned long long)inode->i_size);
        return static_cast<struct buffer_head *>(ERR_PTR(-EFSCORRUPTED));
    }
    bh = ext4_bread(nullptr, inode, block, 0);
    if (IS_ERR(bh)) {
        __ext4_warning(inode->i_sb, func, line, "inode #%lu: lblock %lu: comm %s: error %ld reading directory block",
                       inode->i_ino, (unsigned long)block, current->comm, PTR_ERR(bh));
        return bh;
    }
    if (!bh && (type == INDEX || type == DIRENT_HTREE)) {
        __ext4_error_inode(inode, func, line, block, EFSCORRUPTED, "Directory hole found for htree %s block %u",
                           type == INDEX ? "index" : "leaf", block);
        return static_cast<struct buffer_head *>(ERR_PTR(-EFSCORRUPTED));
    }
    if (!bh)
        return nullptr;
    bool is_dx = is_dx_block(inode, block, bh);
    if (type == INDEX && !is_dx) {
        __ext4_error_inode(inode, func, line, block, EFSCORRUPTED,
                           "directory leaf block found instead of index block");
        brelse(bh);
        return static_cast<struct buffer_head *>(ERR_PTR(-EFSCORRUPTED));
    }
    if (!ext4_has_metadata_csum(inode->i_sb) || buffer_verified(bh))
        return bh;

    if (is_dx) {
        if (type != INDEX)
            return bh;
        if (ext4_dx_csum_verify(inode, reinterpret_cast<struct ext4_dir_entry_2 *>(bh->b_data))) {
            set_buffer_verified(bh);
            return bh;
        }
        __ext4_error_inode(inode, func, line, block, EFSBADCRC, "Directory index failed checksum");
        brelse(bh);
        return static_cast<struct buffer_head *>(ERR_PTR(-EFSBADCRC));
    }
    if (ext4_dirblock_csum_verify(inode, bh)) {
        set_buffer_verified(bh);
        return bh;
    }
    __ext4_error_inode(inode, func, line, block, EFSBADCRC, "Directory block failed checksum");
    brelse(bh);
    return static_cast<struct buffer_head *>(ERR_PTR(-EFSBADCRC));
}

bool is_dx_dir(struct inode *inode)
{
    struct super_block *sb = inode->i_sb;
    if (ext4_has_feature_dir_index(sb) &&
        (ext4_test_inode_flag(inode, EXT4_INODE_INDEX) || (inode->i_size >> sb->s_blocksize_bits) == 1 ||
         ext4_has_inline_data(inode)))
        return true;
    return false;
}

static u64 dir_version(struct inode *inode) { return atomic64_read(&inode->i_version); }

static int ext4_readdir(struct file *file, struct dir_context *ctx)
{
    unsigned int offset;
    int i;
    struct ext4_dir_entry_2 *de;
    int err;
    struct inode *inode = file_inode(file);
    struct super_block *sb = inode->i_sb;
    struct buffer_head *bh = nullptr;

    if (ext4_test_inode_flag(inode, EXT4_INODE_ENCRYPT))
        return -EOPNOTSUPP;

    if (is_dx_dir(inode)) {
        err = ext4_dx_readdir(file, ctx);
        if (err != ERR_BAD_DX_DIR)
            return err;
        // The index is unusable: read the directory linearly from now on.
        // With checksums the flag stays, since the checksums still tell.
        if (!ext4_has_metadata_csum(sb))
            ext4_clear_inode_flag(inode, EXT4_INODE_INDEX);
    }

    if (ext4_has_inline_data(inode)) {
        int has_inline_data = 1;
        err = ext4_read_inline_dir(file, ctx, &has_inline_data);
        if (has_inline_data)
            return err;
    }

    offset = ctx->pos & (sb->s_blocksize - 1);

    while (ctx->pos < inode->i_size) {
        struct ext4_map_blocks map;

        if (fatal_signal_pending(current)) {
            err = -ERESTARTSYS;
            goto errout;
        }
        offset = ctx->pos & (sb->s_blocksize - 1);
        map.m_lblk = ctx->pos >> EXT4_BLOCK_SIZE_BITS(sb);
        map.m_len = 1;
        err = ext4_map_blocks(nullptr, inode, &map, 0);
        if (err == 0) {
            // Not mapped: skip the whole unmapped run.
            if (map.m_len == 0)
                map.m_len = 1;
            ctx->pos += map.m_len * sb->s_blocksize;
            continue;
        }
        if (err > 0) {
            pgoff_t index = map.m_pblk >> (PAGE_SHIFT - inode->i_blkbits);
            // The block device's page-cache read-ahead is modelled as a
            // window of one page: a block outside it marks a new window.
            if (file->f_ra.prev_pos != (loff_t)index << PAGE_SHIFT)
                file->f_ra.prev_pos = (loff_t)index << PAGE_SHIFT;
            bh = ext4_bread(nullptr, inode, map.m_lblk, 0);
            if (IS_ERR(bh)) {
                err = PTR_ERR(bh);
                bh = nullptr;
                goto errout;
            }
        }

        if (!bh) {
            // A hole past the allocated blocks ends the directory.
            if (ctx->pos > (loff_t)inode->i_blocks << 9)
                break;
            ctx->pos += sb->s_blocksize - offset;
            continue;
        }

        if (!buffer_verified(bh) && !ext4_dirblock_csum_verify(inode, bh)) {
            __ext4_error_inode(inode, __func__, __LINE__, bh->b_blocknr, EFSBADCRC,
                               "directory fails checksum at offset %llu", (unsigned long long)ctx->pos);
            ctx->pos += sb->s_blocksize - offset;
            brelse(bh);
            bh = nullptr;
            continue;
        }
        set_buffer_verified(bh);

        // The directory changed since the last call: the position may
        // point into the middle of a record, so rescan the block from its
        // start up to the old offset, never reading past the block.
        if (file->f_version != dir_version(inode)) {
            for (i = 0; i < (int)sb->s_blocksize && i < (int)offset;) {
                if ((int)sb->s_blocksize - i < 8)
                    break;
                de = reinterpret_cast<struct ext4_dir_entry_2 *>(bh->b_data + i);
                if (ext4_rec_len_from_disk(de->rec_len, sb->s_blocksize) < ext4_dir_rec_len(1, inode))
                    break;
                i += ext4_rec_len_from_disk(de->rec_len, sb->s_blocksize);
            }
            offset = i;
            ctx->pos = (ctx->pos & ~(loff_t)(sb->s_blocksize - 1)) | offset;
            file->f_version = dir_version(inode);
        }

        while (ctx->pos < inode->i_size && offset < sb->s_blocksize) {
            de = reinterpret_cast<struct ext4_dir_entry_2 *>(bh->b_data + offset);
            // Less than a record header left before the block end: the
            // record cannot be read inside the block, so it counts as a bad
            // entry and the next block follows.
            if (sb->s_blocksize - offset < 8 ||
                ext4_check_dir_entry(inode, file, de, bh, bh->b_data, bh->b_size, offset)) {
                ctx->pos = (ctx->pos | (sb->s_blocksize - 1)) + 1;
                break;
            }
            offset += ext4_rec_len_from_disk(de->rec_len, sb->s_blocksize);
            if (le32_to_cpu(de->inode)) {
                if (!dir_emit(ctx, de->name, de->name_len, le32_to_cpu(de->inode),
                              ext4_get_de_file_type(sb, de)))
                    goto done;
            }
            ctx->pos += ext4_rec_len_from_disk(de->rec_len, sb->s_blocksize);
        }
        brelse(bh);
        bh = nullptr;
        if (IS_DEADDIR(inode))
            goto done;
        offset = 0;
    }
done:
    err = 0;
errout:
    brelse(bh);
    return err;
}

loff_t ext4_get_htree_eof(struct file *filp)
{
    if ((filp->f_mode & FMODE_32BITHASH) || !(filp->f_mode & FMODE_64BITHASH))
        return EXT4_HTREE_EOF_32BIT;
    return EXT4_HTREE_EOF_64BIT;
}

static loff_t ext4_dir_llseek(struct file *file, loff_t offset, int whence)
{
    struct inode *inode = file->f_mapping->host;
    loff_t ret;
    if (is_dx_dir(inode)) {
        loff_t htree_max = ext4_get_htree_eof(file);
        ret = generic_file_llseek_size(file, offset, whence, htree_max, htree_max);
    } else {
        ret = generic_file_llseek_size(file, offset, whence, inode->i_sb->s_maxbytes, i_size_read(inode));
    }
    // The next readdir rescans its block.
    file->f_version = dir_version(inode) - 1;
    return ret;
}

static int ext4_release_dir(struct inode *inode, struct file *filp)
{
    if (filp->private_data)
        ext4_htree_free_dir_info(static_cast<struct dir_private_info *>(filp->private_data));
    return 0;
}

const struct file_operations ext4_dir_operations = {
    .llseek = ext4_dir_llseek,
    .read = generic_read_dir,
    .iterate_shared = ext4_readdir,
    .unlocked_ioctl = ext4_ioctl,
    .release = ext4_release_dir,
};
