// Inline data, read side: the first 60 bytes of a small file or directory
// live in i_block and the rest in the in-inode attribute "data" (index 7).
// Reading files, inline directories (lookup, readdir, the hash-order tree)
// and inline symlink targets.
#include "dir.h"
#include "xattr.h"
#include <norix/fs.h>
#include <norix/pagemap.h>
#include <norix/highmem.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/iomap.h>

#define EXT4_MIN_INLINE_DATA_SIZE ((sizeof(__le32) * EXT4_N_BLOCKS))
#define EXT4_INLINE_DOTDOT_OFFSET 2
#define EXT4_INLINE_DOTDOT_SIZE 4

static const char ext4_inline_data_name[] = "data";

int ext4_find_inline_data_nolock(struct inode *inode)
{
    struct ext4_xattr_ibody_find is = {};
    is.s.not_found = -ENODATA;
    int error;

    if (EXT4_SB(inode->i_sb)->s_inode_size == EXT4_GOOD_OLD_INODE_SIZE)
        return 0;
    error = ext4_get_inode_loc(inode, &is.iloc);
    if (error)
        return error;
    error = ext4_xattr_ibody_find(inode, EXT4_XATTR_INDEX_SYSTEM, ext4_inline_data_name, &is);
    if (error)
        goto out;
    if (!is.s.not_found) {
        if (is.s.here->e_value_inum) {
            EXT4_ERROR_INODE(inode, "inline data xattr refers to an external xattr inode");
            error = -EUCLEAN;
            goto out;
        }
        EXT4_I(inode)->i_inline_off = (u16)((char *)is.s.here - (char *)ext4_raw_inode(&is.iloc));
        EXT4_I(inode)->i_inline_size = EXT4_MIN_INLINE_DATA_SIZE + le32_to_cpu(is.s.here->e_value_size);
        ext4_set_inode_state(inode, EXT4_STATE_MAY_INLINE_DATA);
    }
out:
    brelse(is.iloc.bh);
    return error;
}

// Copies up to len bytes of the inline data: i_block first, then the
// attribute value.
static int ext4_read_inline_data(struct inode *inode, void *buffer, unsigned int len, struct ext4_iloc *iloc)
{
    struct ext4_xattr_entry *entry;
    struct ext4_xattr_ibody_header *header;
    int cp_len = 0;
    struct ext4_inode *raw_inode;

    if (!len)
        return 0;
    BUG_ON(len > EXT4_I(inode)->i_inline_size);
    cp_len = min_t(unsigned int, len, EXT4_MIN_INLINE_DATA_SIZE);
    raw_inode = ext4_raw_inode(iloc);
    memcpy(buffer, (void *)(raw_inode->i_block), cp_len);
    len -= cp_len;
    buffer = (char *)buffer + cp_len;
    if (!len)
        goto out;

    header = IHDR(inode, raw_inode);
    entry = (struct ext4_xattr_entry *)((char *)raw_inode + EXT4_I(inode)->i_inline_off);
    len = min_t(unsigned int, len, (unsigned int)le32_to_cpu(entry->e_value_size));
    memcpy(buffer, (char *)IFIRST(header) + le16_to_cpu(entry->e_value_offs), len);
    cp_len += len;
out:
    return cp_len;
}

int ext4_readpage_inline(struct inode *inode, struct folio *folio)
{
    int ret = 0;

    down_read(&EXT4_I(inode)->xattr_sem);
    if (!ext4_has_inline_data(inode)) {
        up_read(&EXT4_I(inode)->xattr_sem);
        return -EAGAIN;
    }
    if (!folio->index) {
        struct ext4_iloc iloc;
        ret = ext4_get_inode_loc(inode, &iloc);
        if (!ret) {
            size_t len = min_t(size_t, EXT4_I(inode)->i_inline_size, i_size_read(inode));
            if (len > PAGE_SIZE)
                len = PAGE_SIZE;
            void *kaddr = kmap_local_folio(folio, 0);
            ret = ext4_read_inline_data(inode, kaddr, len, &iloc);
            kunmap_local(kaddr);
            folio_zero_range(folio, ret, PAGE_SIZE - ret);
            folio_mark_uptodate(folio);
            brelse(iloc.bh);
            ret = 0;
        }
    } else if (!PageUptodate(&folio->page)) {
        folio_zero_range(folio, 0, PAGE_SIZE);
        folio_mark_uptodate(folio);
    }
    up_read(&EXT4_I(inode)->xattr_sem);
    folio_unlock(folio);
    return ret;
}

char *ext4_read_inline_link(struct inode *inode)
{
    unsigned int inline_size = EXT4_I(inode)->i_inline_size;
    struct ext4_iloc iloc;
    int ret = ext4_get_inode_loc(inode, &iloc);
    if (ret)
        return static_cast<char *>(ERR_PTR(ret));
    char *link = static_cast<char *>(kmalloc(inline_size + 1, GFP_NOFS));
    if (!link) {
        brelse(iloc.bh);
        return static_cast<char *>(ERR_PTR(-ENOMEM));
    }
    down_read(&EXT4_I(inode)->xattr_sem);
    ret = ext4_read_inline_data(inode, link, inline_size, &iloc);
    up_read(&EXT4_I(inode)->xattr_sem);
    brelse(iloc.bh);
    link[min_t(loff_t, inode->i_size, ret)] = 0;
    return link;
}

static void *ext4_get_inline_xattr_pos(struct inode *inode, struct ext4_iloc *iloc)
{
    struct ext4_inode *raw_inode = ext4_raw_inode(iloc);
    auto *entry = (struct ext4_xattr_entry *)((char *)raw_inode + EXT4_I(inode)->i_inline_off);
    return (char *)IFIRST(IHDR(inode, raw_inode)) + le16_to_cpu(entry->e_value_offs);
}

static inline int ext4_get_inline_size(struct inode *inode)
{
    return EXT4_I(inode)->i_inline_off ? EXT4_I(inode)->i_inline_size : 0;
}

struct buffer_head *ext4_find_inline_entry(struct inode *dir, struct ext4_filename *fname,
                                           struct ext4_dir_entry_2 **res_dir, int *has_inline_data)
{
    struct ext4_xattr_ibody_find is = {};
    is.s.not_found = -ENODATA;
    void *inline_start;
    int inline_size;
    int ret;

    ret = ext4_get_inode_loc(dir, &is.iloc);
    if (ret)
        return static_cast<struct buffer_head *>(ERR_PTR(ret));

    down_read(&EXT4_I(dir)->xattr_sem);
    if (!ext4_has_inline_data(dir)) {
        *has_inline_data = 0;
        goto out;
    }
    inline_start = (char *)ext4_raw_inode(&is.iloc)->i_block + EXT4_INLINE_DOTDOT_SIZE;
    inline_size = EXT4_MIN_INLINE_DATA_SIZE - EXT4_INLINE_DOTDOT_SIZE;
    ret = ext4_search_dir(is.iloc.bh, (char *)inline_start, inline_size, dir, fname, 0, res_dir);
    if (ret == 1)
        goto out_find;
    if (ret < 0)
        goto out;
    if (ext4_get_inline_size(dir) == EXT4_MIN_INLINE_DATA_SIZE)
        goto out;
    inline_start = ext4_get_inline_xattr_pos(dir, &is.iloc);
    inline_size = ext4_get_inline_size(dir) - EXT4_MIN_INLINE_DATA_SIZE;
    ret = ext4_search_dir(is.iloc.bh, (char *)inline_start, inline_size, dir, fname, 0, res_dir);
    if (ret == 1)
        goto out_find;
out:
    brelse(is.iloc.bh);
    is.iloc.bh = nullptr;
out_find:
    up_read(&EXT4_I(dir)->xattr_sem);
    return is.iloc.bh;
}

// A copy of the whole inline data, or an error pointer; nullptr with
// *has_inline_data cleared when the directory is no longer inline.
static char *copy_inline_dir(struct inode *inode, int *inline_size, int *has_inline_data)
{
    struct ext4_iloc iloc;
    int ret = ext4_get_inode_loc(inode, &iloc);
    if (ret)
        return static_cast<char *>(ERR_PTR(ret));
    down_read(&EXT4_I(inode)->xattr_sem);
    if (!ext4_has_inline_data(inode)) {
        up_read(&EXT4_I(inode)->xattr_sem);
        *has_inline_data = 0;
        brelse(iloc.bh);
        return nullptr;
    }
    *inline_size = ext4_get_inline_size(inode);
    char *dir_buf = static_cast<char *>(kmalloc(*inline_size, GFP_NOFS));
    if (!dir_buf) {
        up_read(&EXT4_I(inode)->xattr_sem);
        brelse(iloc.bh);
        return static_cast<char *>(ERR_PTR(-ENOMEM));
    }
    ret = ext4_read_inline_data(inode, dir_buf, *inline_size, &iloc);
    up_read(&EXT4_I(inode)->xattr_sem);
    brelse(iloc.bh);
    if (ret < 0) {
        kfree(dir_buf);
        return static_cast<char *>(ERR_PTR(ret));
    }
    return dir_buf;
}

static u64 dir_version(struct inode *inode) { return atomic64_read(&inode->i_version); }

int ext4_read_inline_dir(struct file *file, struct dir_context *ctx, int *has_inline_data)
{
    unsigned int offset, parent_ino;
    int i;
    struct ext4_dir_entry_2 *de;
    struct super_block *sb;
    struct inode *inode = file_inode(file);
    int ret, inline_size = 0;
    void *dir_buf = nullptr;
    int dotdot_offset, dotdot_size, extra_offset, extra_size;

    dir_buf = copy_inline_dir(inode, &inline_size, has_inline_data);
    if (!dir_buf)
        return 0;
    if (IS_ERR(dir_buf))
        return PTR_ERR(dir_buf);

    ret = 0;
    sb = inode->i_sb;
    parent_ino = le32_to_cpu(((struct ext4_dir_entry_2 *)dir_buf)->inode);
    offset = ctx->pos;

    // "." and ".." are synthesized at 0 and 12; stored records follow from
    // position 24, which is byte 4 of the inline data.
    dotdot_offset = ext4_dir_rec_len(1, nullptr);
    dotdot_size = dotdot_offset + ext4_dir_rec_len(2, nullptr);
    extra_offset = dotdot_size - EXT4_INLINE_DOTDOT_SIZE;
    extra_size = extra_offset + inline_size;

    if (file->f_version != dir_version(inode)) {
        for (i = 0; i < extra_size && i < (int)offset;) {
            if (!i) {
                i = dotdot_offset;
                continue;
            } else if (i == dotdot_offset) {
                i = dotdot_size;
                continue;
            }
            if (extra_size - i < 8)
                break;
            de = (struct ext4_dir_entry_2 *)((char *)dir_buf + (i - extra_offset));
            if (ext4_rec_len_from_disk(de->rec_len, extra_size) < ext4_dir_rec_len(1, nullptr))
                break;
            i += ext4_rec_len_from_disk(de->rec_len, extra_size);
        }
        offset = i;
        ctx->pos = offset;
        file->f_version = dir_version(inode);
    }

    while (ctx->pos < extra_size) {
        if (ctx->pos == 0) {
            if (!dir_emit(ctx, ".", 1, inode->i_ino, DT_DIR))
                goto out;
            ctx->pos = dotdot_offset;
            continue;
        }
        if (ctx->pos == dotdot_offset) {
            if (!dir_emit(ctx, "..", 2, parent_ino, DT_DIR))
                goto out;
            ctx->pos = dotdot_size;
            continue;
        }
        // The record must be readable inside the copied data.
        if (extra_size - ctx->pos < 8)
            goto out;
        de = (struct ext4_dir_entry_2 *)((char *)dir_buf + (ctx->pos - extra_offset));
        if (ext4_check_dir_entry(inode, file, de, nullptr, (char *)dir_buf, inline_size,
                                 ctx->pos - extra_offset))
            goto out;
        if (le32_to_cpu(de->inode)) {
            if (!dir_emit(ctx, de->name, de->name_len, le32_to_cpu(de->inode), ext4_get_de_file_type(sb, de)))
                goto out;
        }
        ctx->pos += ext4_rec_len_from_disk(de->rec_len, extra_size);
    }
out:
    kfree(dir_buf);
    return ret;
}

int ext4_inlinedir_to_tree(struct file *dir_file, struct inode *dir, ext4_lblk_t block, struct dx_hash_info *hinfo,
                           u32 start_hash, u32 start_minor_hash, int *has_inline_data)
{
    int err = 0, count = 0;
    unsigned int parent_ino;
    int pos;
    struct ext4_dir_entry_2 *de;
    struct inode *inode = file_inode(dir_file);
    int ret, inline_size = 0;
    void *dir_buf;
    struct ext4_dir_entry_2 fake = {};

    dir_buf = copy_inline_dir(inode, &inline_size, has_inline_data);
    if (!dir_buf)
        return 0;
    if (IS_ERR(dir_buf))
        return PTR_ERR(dir_buf);

    pos = 0;
    parent_ino = le32_to_cpu(((struct ext4_dir_entry_2 *)dir_buf)->inode);
    while (pos < inline_size) {
        if (pos == 0) {
            fake.inode = cpu_to_le32(inode->i_ino);
            fake.name_len = 1;
            strcpy(fake.name, ".");
            fake.rec_len = ext4_rec_len_to_disk(ext4_dir_rec_len(fake.name_len, nullptr), inline_size);
            fake.file_type = ext4_has_feature_filetype(dir->i_sb) ? EXT4_FT_DIR : 0;
            de = &fake;
            pos = EXT4_INLINE_DOTDOT_OFFSET;
        } else if (pos == EXT4_INLINE_DOTDOT_OFFSET) {
            fake.inode = cpu_to_le32(parent_ino);
            fake.name_len = 2;
            strcpy(fake.name, "..");
            fake.rec_len = ext4_rec_len_to_disk(ext4_dir_rec_len(fake.name_len, nullptr), inline_size);
            fake.file_type = ext4_has_feature_filetype(dir->i_sb) ? EXT4_FT_DIR : 0;
            de = &fake;
            pos = EXT4_INLINE_DOTDOT_SIZE;
        } else {
            de = (struct ext4_dir_entry_2 *)((char *)dir_buf + pos);
            pos += ext4_rec_len_from_disk(de->rec_len, inline_size);
            if (ext4_check_dir_entry(inode, dir_file, de, nullptr, (char *)dir_buf, inline_size, pos)) {
                ret = count;
                goto out;
            }
        }
        if (ext4fs_dirhash(dir, de->name, de->name_len, hinfo) < 0) {
            ret = -EUCLEAN;
            goto out;
        }
        if ((hinfo->hash < start_hash) || ((hinfo->hash == start_hash) && (hinfo->minor_hash < start_minor_hash)))
            continue;
        if (de->inode == 0)
            continue;
        {
            struct qstr tmp_str = QSTR_INIT(de->name, de->name_len);
            err = ext4_htree_store_dirent(dir_file, hinfo->hash, hinfo->minor_hash, de, &tmp_str);
        }
        if (err) {
            ret = err;
            goto out;
        }
        count++;
    }
    ret = count;
out:
    kfree(dir_buf);
    return ret;
}

// Whether an inline directory holds nothing but "." and "..": a damaged
// one counts as not empty, so that it is never removed.
bool empty_inline_dir(struct inode *dir, int *has_inline_data)
{
    struct ext4_iloc iloc;
    int err = ext4_get_inode_loc(dir, &iloc);
    if (err) {
        EXT4_ERROR_INODE_ERR(dir, -err, "error %d getting inode %lu block", err, dir->i_ino);
        return false;
    }
    bool ret = true;
    down_read(&EXT4_I(dir)->xattr_sem);
    if (!ext4_has_inline_data(dir)) {
        *has_inline_data = 0;
        goto out;
    }
    {
        void *inline_pos = ext4_raw_inode(&iloc)->i_block;
        auto *de = static_cast<struct ext4_dir_entry_2 *>(inline_pos);
        if (!le32_to_cpu(de->inode)) {
            ext4_warning(dir->i_sb, "bad inline directory (dir #%lu) - no `..'", dir->i_ino);
            ret = false;
            goto out;
        }
        const int inline_size = ext4_get_inline_size(dir);
        unsigned int offset = EXT4_INLINE_DOTDOT_SIZE;
        while (offset < (unsigned int)inline_size) {
            // The records live in two areas: i_block, then the attribute.
            int area_size = EXT4_MIN_INLINE_DATA_SIZE;
            unsigned int area_offset = offset;
            if (offset >= EXT4_MIN_INLINE_DATA_SIZE) {
                inline_pos = ext4_get_inline_xattr_pos(dir, &iloc);
                area_offset = offset - EXT4_MIN_INLINE_DATA_SIZE;
                area_size = inline_size - EXT4_MIN_INLINE_DATA_SIZE;
            }
            de = reinterpret_cast<struct ext4_dir_entry_2 *>((char *)inline_pos + area_offset);
            if (ext4_check_dir_entry(dir, nullptr, de, iloc.bh, (char *)inline_pos, area_size, area_offset)) {
                ext4_warning(dir->i_sb,
                             "bad inline directory (dir #%lu) - inode %u, rec_len %u, name_len %dinline size %d",
                             dir->i_ino, le32_to_cpu(de->inode), le16_to_cpu(de->rec_len), de->name_len,
                             inline_size);
                ret = false;
                goto out;
            }
            if (le32_to_cpu(de->inode)) {
                ret = false;
                goto out;
            }
            offset += ext4_rec_len_from_disk(de->rec_len, inline_size);
        }
    }
out:
    up_read(&EXT4_I(dir)->xattr_sem);
    brelse(iloc.bh);
    return ret;
}

// For rename: the parent number is the first word of i_block, read as the
// inode field of an entry.
struct buffer_head *ext4_get_first_inline_block(struct inode *inode, struct ext4_dir_entry_2 **parent_de, int *retval)
{
    struct ext4_iloc iloc;
    *retval = ext4_get_inode_loc(inode, &iloc);
    if (*retval)
        return nullptr;
    *parent_de = reinterpret_cast<struct ext4_dir_entry_2 *>(ext4_raw_inode(&iloc)->i_block);
    return iloc.bh;
}

// The extent report of an inline file: one mapping at the inode's i_block.
int ext4_inline_data_iomap(struct inode *inode, struct iomap *iomap)
{
    int error = -EAGAIN;
    down_read(&EXT4_I(inode)->xattr_sem);
    if (ext4_has_inline_data(inode)) {
        struct ext4_iloc iloc;
        error = ext4_get_inode_loc(inode, &iloc);
        if (!error) {
            u64 addr = (u64)iloc.bh->b_blocknr << inode->i_sb->s_blocksize_bits;
            addr += iloc.offset + offsetof(struct ext4_inode, i_block);
            brelse(iloc.bh);
            iomap->addr = addr;
            iomap->offset = 0;
            iomap->length = min_t(loff_t, ext4_get_inline_size(inode), i_size_read(inode));
            iomap->type = IOMAP_INLINE;
            iomap->flags = 0;
        }
    }
    up_read(&EXT4_I(inode)->xattr_sem);
    return error;
}
