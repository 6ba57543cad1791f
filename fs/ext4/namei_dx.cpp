// The hashed directory index, read side: descending the index for a hash,
// looking a name up through it, stepping from leaf to leaf, the index
// checksum, and filling the hash-ordered name tree that readdir walks.
#include "dir.h"
#include <norix/fs.h>
#include <norix/string.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/printk.h>

struct fake_dirent {
    __le32 inode;
    __le16 rec_len;
    u8 name_len;
    u8 file_type;
};

struct dx_countlimit {
    __le16 limit;
    __le16 count;
};

struct dx_entry {
    __le32 hash;
    __le32 block;
};

struct dx_root_info {
    __le32 reserved_zero;
    u8 hash_version;
    u8 info_length;
    u8 indirect_levels;
    u8 unused_flags;
};

struct dx_root {
    struct fake_dirent dot;
    char dot_name[4];
    struct fake_dirent dotdot;
    char dotdot_name[4];
    struct dx_root_info info;
    struct dx_entry entries[];
};

struct dx_node {
    struct fake_dirent fake;
    struct dx_entry entries[];
};

struct dx_frame {
    struct buffer_head *bh;
    struct dx_entry *entries;
    struct dx_entry *at;
};

struct dx_tail {
    u32 dt_reserved;
    __le32 dt_checksum;
};

#define EXT4_HTREE_LEVEL_COMPAT 2
#define EXT4_HTREE_LEVEL 3

static inline int ext4_dir_htree_level(struct super_block *sb)
{
    return ext4_has_feature_largedir(sb) ? EXT4_HTREE_LEVEL : EXT4_HTREE_LEVEL_COMPAT;
}

static inline ext4_lblk_t dx_get_block(struct dx_entry *entry) { return le32_to_cpu(entry->block) & 0x0fffffff; }
static inline unsigned dx_get_hash(struct dx_entry *entry) { return le32_to_cpu(entry->hash); }
static inline unsigned dx_get_count(struct dx_entry *entries)
{
    return le16_to_cpu(reinterpret_cast<struct dx_countlimit *>(entries)->count);
}
static inline unsigned dx_get_limit(struct dx_entry *entries)
{
    return le16_to_cpu(reinterpret_cast<struct dx_countlimit *>(entries)->limit);
}

static inline unsigned dx_root_limit(struct inode *dir, unsigned infosize)
{
    unsigned entry_space = dir->i_sb->s_blocksize - ext4_dir_rec_len(1, nullptr) - ext4_dir_rec_len(2, nullptr) -
                           infosize;
    if (ext4_has_metadata_csum(dir->i_sb))
        entry_space -= sizeof(struct dx_tail);
    return entry_space / sizeof(struct dx_entry);
}

static inline unsigned dx_node_limit(struct inode *dir)
{
    unsigned entry_space = dir->i_sb->s_blocksize - ext4_dir_rec_len(0, dir);
    if (ext4_has_metadata_csum(dir->i_sb))
        entry_space -= sizeof(struct dx_tail);
    return entry_space / sizeof(struct dx_entry);
}

static struct dx_countlimit *get_dx_countlimit(struct inode *inode, struct ext4_dir_entry_2 *dirent, int *offset)
{
    struct ext4_dir_entry_2 *dp;
    struct dx_root_info *root;
    int count_offset;
    int blocksize = EXT4_BLOCK_SIZE(inode->i_sb);
    unsigned int rlen = ext4_rec_len_from_disk(dirent->rec_len, blocksize);

    if (rlen == (unsigned)blocksize) {
        count_offset = 8;
    } else if (rlen == 12) {
        dp = reinterpret_cast<struct ext4_dir_entry_2 *>((char *)dirent + 12);
        if (ext4_rec_len_from_disk(dp->rec_len, blocksize) != (unsigned)blocksize - 12)
            return nullptr;
        root = reinterpret_cast<struct dx_root_info *>((char *)dp + 12);
        if (root->reserved_zero || root->info_length != sizeof(struct dx_root_info))
            return nullptr;
        count_offset = 32;
    } else {
        return nullptr;
    }
    if (offset)
        *offset = count_offset;
    return reinterpret_cast<struct dx_countlimit *>((char *)dirent + count_offset);
}

static __le32 ext4_dx_csum(struct inode *inode, struct ext4_dir_entry_2 *dirent, int count_offset, int count,
                           struct dx_tail *t)
{
    struct ext4_sb_info *sbi = EXT4_SB(inode->i_sb);
    u32 csum;
    int size;
    u32 dummy_csum = 0;
    int offset = offsetof(struct dx_tail, dt_checksum);

    size = count_offset + (count * sizeof(struct dx_entry));
    csum = ext4_chksum(sbi, EXT4_I(inode)->i_csum_seed, dirent, size);
    csum = ext4_chksum(sbi, csum, t, offset);
    csum = ext4_chksum(sbi, csum, &dummy_csum, sizeof(dummy_csum));
    return cpu_to_le32(csum);
}

bool ext4_dx_csum_verify(struct inode *inode, struct ext4_dir_entry_2 *dirent)
{
    struct dx_countlimit *c;
    struct dx_tail *t;
    int count_offset, limit, count;

    if (!ext4_has_metadata_csum(inode->i_sb))
        return true;
    c = get_dx_countlimit(inode, dirent, &count_offset);
    if (!c) {
        EXT4_ERROR_INODE(inode, "dir seems corrupt?  Run e2fsck -D.");
        return false;
    }
    limit = le16_to_cpu(c->limit);
    count = le16_to_cpu(c->count);
    if (count_offset + (limit * sizeof(struct dx_entry)) > EXT4_BLOCK_SIZE(inode->i_sb) - sizeof(struct dx_tail)) {
        ext4_warning(inode->i_sb, "inode #%lu: No space for directory leaf checksum. Please run e2fsck -D.",
                     inode->i_ino);
        return false;
    }
    t = reinterpret_cast<struct dx_tail *>(reinterpret_cast<struct dx_entry *>(c) + limit);
    return t->dt_checksum == ext4_dx_csum(inode, dirent, count_offset, count, t);
}

static void dx_release(struct dx_frame *frames, struct inode *dir)
{
    struct dx_root_info *info;
    int i;
    unsigned int indirect_levels;

    if (frames[0].bh == nullptr)
        return;
    info = &reinterpret_cast<struct dx_root *>(frames[0].bh->b_data)->info;
    indirect_levels = info->indirect_levels;
    for (i = 0; i <= (int)indirect_levels; i++) {
        if (frames[i].bh == nullptr)
            break;
        brelse(frames[i].bh);
        frames[i].bh = nullptr;
    }
}

static int hash_version_for(struct inode *dir, int stored)
{
    if (stored <= DX_HASH_TEA)
        stored += EXT4_SB(dir->i_sb)->s_hash_unsigned;
    return stored;
}

static struct dx_frame *dx_probe(struct ext4_filename *fname, struct inode *dir, struct dx_hash_info *hinfo,
                                 struct dx_frame *frame_in)
{
    unsigned count, indirect, level, i;
    struct dx_entry *at, *entries, *p, *q, *m;
    struct dx_root_info *info;
    struct dx_frame *frame = frame_in;
    struct dx_frame *ret_err = static_cast<struct dx_frame *>(ERR_PTR(ERR_BAD_DX_DIR));
    u32 hash;
    ext4_lblk_t block;
    ext4_lblk_t blocks[EXT4_HTREE_LEVEL];

    memset(frame_in, 0, EXT4_HTREE_LEVEL * sizeof(frame_in[0]));
    frame->bh = ext4_read_dirblock(dir, 0, INDEX);
    if (IS_ERR(frame->bh))
        return reinterpret_cast<struct dx_frame *>(frame->bh);

    info = &reinterpret_cast<struct dx_root *>(frame->bh->b_data)->info;
    if (info->hash_version != DX_HASH_TEA && info->hash_version != DX_HASH_HALF_MD4 &&
        info->hash_version != DX_HASH_LEGACY && info->hash_version != DX_HASH_SIPHASH) {
        ext4_warning(dir->i_sb, "inode #%lu: Unrecognised inode hash code %u", dir->i_ino, info->hash_version);
        goto fail;
    }
    // Hashes stored in entries need encrypted, casefolded directories,
    // which this build never has.
    if (info->hash_version == DX_HASH_SIPHASH) {
        ext4_warning(dir->i_sb, "inode #%lu: Hash code is SIPHASH, but hash not in dirent", dir->i_ino);
        goto fail;
    }
    if (fname)
        hinfo = &fname->hinfo;
    hinfo->hash_version = hash_version_for(dir, info->hash_version);
    hinfo->seed = EXT4_SB(dir->i_sb)->s_hash_seed;
    if (fname) {
        int err = ext4fs_dirhash(dir, reinterpret_cast<const char *>(fname->disk_name.name), fname->disk_name.len,
                                 hinfo);
        if (err < 0) {
            ret_err = static_cast<struct dx_frame *>(ERR_PTR(err));
            goto fail_quiet;
        }
    }
    hash = hinfo->hash;

    if (info->unused_flags & 1) {
        ext4_warning(dir->i_sb, "inode #%lu: Unimplemented hash flags: %#06x", dir->i_ino, info->unused_flags);
        goto fail;
    }

    indirect = info->indirect_levels;
    if (indirect >= (unsigned)ext4_dir_htree_level(dir->i_sb)) {
        ext4_warning(dir->i_sb, "Directory (ino: %lu) htree depth %#06x exceedsupported value", dir->i_ino,
                     ext4_dir_htree_level(dir->i_sb));
        if (ext4_dir_htree_level(dir->i_sb) < EXT4_HTREE_LEVEL)
            ext4_warning(dir->i_sb, "Enable large directory feature to access it");
        goto fail;
    }

    entries = reinterpret_cast<struct dx_entry *>((char *)info + info->info_length);
    if (dx_get_limit(entries) != dx_root_limit(dir, info->info_length)) {
        ext4_warning(dir->i_sb, "inode #%lu: dx entry: limit %u != root limit %u", dir->i_ino,
                     dx_get_limit(entries), dx_root_limit(dir, info->info_length));
        goto fail;
    }

    level = 0;
    blocks[0] = 0;
    while (1) {
        count = dx_get_count(entries);
        if (!count || count > dx_get_limit(entries)) {
            ext4_warning(dir->i_sb, "inode #%lu: dx entry: count %u beyond limit %u", dir->i_ino, count,
                         dx_get_limit(entries));
            goto fail;
        }

        p = entries + 1;
        q = entries + count - 1;
        while (p <= q) {
            m = p + (q - p) / 2;
            if (dx_get_hash(m) > hash)
                q = m - 1;
            else
                p = m + 1;
        }
        at = p - 1;
        frame->entries = entries;
        frame->at = at;

        block = dx_get_block(at);
        for (i = 0; i <= level; i++) {
            if (blocks[i] == block) {
                ext4_warning(dir->i_sb, "inode #%lu: dx entry: tree cycle block %u points back to block %u",
                             dir->i_ino, blocks[level], block);
                goto fail;
            }
        }
        if (++level > indirect)
            return frame;
        blocks[level] = block;
        frame++;
        frame->bh = ext4_read_dirblock(dir, block, INDEX);
        if (IS_ERR(frame->bh)) {
            ret_err = reinterpret_cast<struct dx_frame *>(frame->bh);
            frame->bh = nullptr;
            goto fail_quiet;
        }
        entries = reinterpret_cast<struct dx_node *>(frame->bh->b_data)->entries;
        if (dx_get_limit(entries) != dx_node_limit(dir)) {
            ext4_warning(dir->i_sb, "inode #%lu: dx entry: limit %u != node limit %u", dir->i_ino,
                         dx_get_limit(entries), dx_node_limit(dir));
            goto fail;
        }
    }
fail:
    ext4_warning(dir->i_sb, "inode #%lu: Corrupt directory, running e2fsck is recommended", dir->i_ino);
fail_quiet:
    while (frame >= frame_in) {
        brelse(frame->bh);
        frame->bh = nullptr;
        frame--;
    }
    return ret_err;
}

int ext4_htree_next_block(struct inode *dir, u32 hash, struct dx_frame *frame, struct dx_frame *frames,
                          u32 *start_hash)
{
    struct dx_frame *p;
    struct buffer_head *bh;
    int num_frames = 0;
    u32 bhash;

    p = frame;
    // Climb while the current array is used up.
    while (1) {
        if (++(p->at) < p->entries + dx_get_count(p->entries))
            break;
        if (p == frames)
            return 0;
        num_frames++;
        p--;
    }

    bhash = dx_get_hash(p->at);
    if (start_hash)
        *start_hash = bhash;
    if ((hash & 1) == 0) {
        if ((bhash & ~1) != hash)
            return 0;
    }
    // Reload the interior blocks below the level reached.
    while (num_frames--) {
        bh = ext4_read_dirblock(dir, dx_get_block(p->at), INDEX);
        if (IS_ERR(bh))
            return PTR_ERR(bh);
        p++;
        brelse(p->bh);
        p->bh = bh;
        p->at = p->entries = reinterpret_cast<struct dx_node *>(bh->b_data)->entries;
    }
    return 1;
}

struct buffer_head *ext4_dx_find_entry(struct inode *dir, struct ext4_filename *fname,
                                       struct ext4_dir_entry_2 **res_dir)
{
    struct super_block *sb = dir->i_sb;
    struct dx_frame frames[EXT4_HTREE_LEVEL], *frame;
    struct buffer_head *bh;
    ext4_lblk_t block;
    int retval;

    frame = dx_probe(fname, dir, nullptr, frames);
    if (IS_ERR(frame))
        return reinterpret_cast<struct buffer_head *>(frame);
    do {
        block = dx_get_block(frame->at);
        bh = ext4_read_dirblock(dir, block, DIRENT_HTREE);
        if (IS_ERR(bh))
            goto errout;

        retval = ext4_search_dir(bh, bh->b_data, sb->s_blocksize, dir, fname, block << EXT4_BLOCK_SIZE_BITS(sb),
                                 res_dir);
        if (retval == 1)
            goto success;
        brelse(bh);
        if (retval == -1) {
            bh = static_cast<struct buffer_head *>(ERR_PTR(ERR_BAD_DX_DIR));
            goto errout;
        }

        retval = ext4_htree_next_block(dir, fname->hinfo.hash, frame, frames, nullptr);
        if (retval < 0) {
            ext4_warning(sb, "inode #%lu: error %d reading directory index block", dir->i_ino, retval);
            bh = static_cast<struct buffer_head *>(ERR_PTR(retval));
            goto errout;
        }
    } while (retval == 1);

    bh = nullptr;
errout:
success:
    dx_release(frames, dir);
    return bh;
}

int htree_dirblock_to_tree(struct file *dir_file, struct inode *dir, ext4_lblk_t block, struct dx_hash_info *hinfo,
                           u32 start_hash, u32 start_minor_hash)
{
    struct buffer_head *bh;
    struct ext4_dir_entry_2 *de, *top;
    int err = 0, count = 0;
    int csum = ext4_has_metadata_csum(dir->i_sb);

    bh = ext4_read_dirblock(dir, block, DIRENT_HTREE);
    if (IS_ERR(bh))
        return PTR_ERR(bh);

    de = reinterpret_cast<struct ext4_dir_entry_2 *>(bh->b_data);
    // Records start before the last possible header (the tail is one).
    top = reinterpret_cast<struct ext4_dir_entry_2 *>((char *)de + dir->i_sb->s_blocksize -
                                                       ext4_dir_rec_len(0, csum ? nullptr : dir));
    if (ext4_test_inode_flag(dir, EXT4_INODE_ENCRYPT)) {
        brelse(bh);
        return -EOPNOTSUPP;
    }
    for (; de < top; de = ext4_next_entry(de, dir->i_sb->s_blocksize)) {
        if (ext4_check_dir_entry(dir, nullptr, de, bh, bh->b_data, bh->b_size,
                                 (block << EXT4_BLOCK_SIZE_BITS(dir->i_sb)) + ((char *)de - bh->b_data))) {
            // A bad record silently ends this block.
            break;
        }
        if (ext4fs_dirhash(dir, de->name, de->name_len, hinfo) < 0) {
            err = -EFSCORRUPTED;
            goto errout;
        }
        if ((hinfo->hash < start_hash) || ((hinfo->hash == start_hash) && (hinfo->minor_hash < start_minor_hash)))
            continue;
        if (de->inode == 0)
            continue;
        struct qstr tmp_str = QSTR_INIT(de->name, de->name_len);
        err = ext4_htree_store_dirent(dir_file, hinfo->hash, hinfo->minor_hash, de, &tmp_str);
        if (err != 0)
            goto errout;
        count++;
    }
errout:
    brelse(bh);
    return err ? err : count;
}

int ext4_htree_fill_tree(struct file *dir_file, u32 start_hash, u32 start_minor_hash, u32 *next_hash)
{
    struct dx_hash_info hinfo;
    struct ext4_dir_entry_2 *de;
    struct dx_frame frames[EXT4_HTREE_LEVEL], *frame;
    struct inode *dir;
    ext4_lblk_t block;
    int count = 0;
    int ret, err;
    u32 hashval;

    dir = file_inode(dir_file);
    if (!(ext4_test_inode_flag(dir, EXT4_INODE_INDEX))) {
        hinfo.hash_version = hash_version_for(dir, EXT4_SB(dir->i_sb)->s_def_hash_version);
        hinfo.seed = EXT4_SB(dir->i_sb)->s_hash_seed;
        if (ext4_has_inline_data(dir)) {
            int has_inline_data = 1;
            count = ext4_inlinedir_to_tree(dir_file, dir, 0, &hinfo, start_hash, start_minor_hash,
                                           &has_inline_data);
            if (has_inline_data) {
                *next_hash = ~0;
                return count;
            }
        }
        count = htree_dirblock_to_tree(dir_file, dir, 0, &hinfo, start_hash, start_minor_hash);
        *next_hash = ~0;
        return count;
    }
    hinfo.hash = start_hash;
    hinfo.minor_hash = 0;
    frame = dx_probe(nullptr, dir, &hinfo, frames);
    if (IS_ERR(frame))
        return PTR_ERR(frame);

    // "." and ".." live in the root, outside the leaves.
    if (!start_hash && !start_minor_hash) {
        de = reinterpret_cast<struct ext4_dir_entry_2 *>(frames[0].bh->b_data);
        struct qstr tmp_str = QSTR_INIT(de->name, de->name_len);
        if ((err = ext4_htree_store_dirent(dir_file, 0, 0, de, &tmp_str)) != 0)
            goto errout;
        count++;
    }
    if (start_hash < 2 || (start_hash == 2 && start_minor_hash == 0)) {
        de = reinterpret_cast<struct ext4_dir_entry_2 *>(frames[0].bh->b_data);
        de = ext4_next_entry(de, dir->i_sb->s_blocksize);
        struct qstr tmp_str = QSTR_INIT(de->name, de->name_len);
        if ((err = ext4_htree_store_dirent(dir_file, 2, 0, de, &tmp_str)) != 0)
            goto errout;
        count++;
    }

    while (1) {
        if (fatal_signal_pending(current)) {
            err = -ERESTARTSYS;
            goto errout;
        }
        block = dx_get_block(frame->at);
        ret = htree_dirblock_to_tree(dir_file, dir, block, &hinfo, start_hash, start_minor_hash);
        if (ret < 0) {
            err = ret;
            goto errout;
        }
        count += ret;
        hashval = ~0;
        ret = ext4_htree_next_block(dir, 1, frame, frames, &hashval);
        *next_hash = hashval;
        if (ret < 0) {
            err = ret;
            goto errout;
        }
        // Stop at the end, or at a leaf that does not continue the run.
        if ((ret == 0) || (count && ((hashval & 1) == 0)))
            break;
    }
    dx_release(frames, dir);
    return count;
errout:
    dx_release(frames, dir);
    return err;
}
