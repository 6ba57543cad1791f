// Extended attributes, read side: validating the in-inode area and the
// attribute block, finding an entry, reading a value and listing names.
#include "xattr.h"
#include <norix/fs.h>
#include <norix/dcache.h>
#include <norix/capability.h>
#include <norix/string.h>
#include <norix/jbd2.h>
#include <norix/xattr.h>

static const char *const xattr_prefixes[] = {
    [EXT4_XATTR_INDEX_USER] = "user.",
    [EXT4_XATTR_INDEX_POSIX_ACL_ACCESS] = "system.posix_acl_access",
    [EXT4_XATTR_INDEX_POSIX_ACL_DEFAULT] = "system.posix_acl_default",
    [EXT4_XATTR_INDEX_TRUSTED] = "trusted.",
    [EXT4_XATTR_INDEX_LUSTRE] = nullptr,
    [EXT4_XATTR_INDEX_SECURITY] = nullptr,
    [EXT4_XATTR_INDEX_SYSTEM] = nullptr,
    [EXT4_XATTR_INDEX_RICHACL] = nullptr,
    [EXT4_XATTR_INDEX_ENCRYPTION] = nullptr,
    [EXT4_XATTR_INDEX_HURD] = "gnu.",
};

static u32 ext4_xattr_block_csum(struct inode *inode, sector_t block_nr, struct ext4_xattr_header *hdr)
{
    struct ext4_sb_info *sbi = EXT4_SB(inode->i_sb);
    u32 csum;
    __le64 dsk_block_nr = cpu_to_le64(block_nr);
    u32 dummy_csum = 0;
    int offset = offsetof(struct ext4_xattr_header, h_checksum);

    csum = ext4_chksum(sbi, sbi->s_csum_seed, &dsk_block_nr, sizeof(dsk_block_nr));
    csum = ext4_chksum(sbi, csum, hdr, offset);
    csum = ext4_chksum(sbi, csum, &dummy_csum, sizeof(dummy_csum));
    offset += sizeof(dummy_csum);
    csum = ext4_chksum(sbi, csum, (u8 *)hdr + offset, EXT4_BLOCK_SIZE(inode->i_sb) - offset);
    return csum;
}

static int check_xattrs(struct inode *inode, struct buffer_head *bh, struct ext4_xattr_entry *entry, void *end,
                        void *value_start, const char *function, unsigned int line)
{
    struct ext4_xattr_entry *e = entry;
    int err = -EUCLEAN;
    const char *err_str;

    if (bh) {
        if (BHDR(bh)->h_magic != cpu_to_le32(EXT4_XATTR_MAGIC) || BHDR(bh)->h_blocks != cpu_to_le32(1)) {
            err_str = "invalid header";
            goto errout;
        }
        if (buffer_verified(bh))
            return 0;
        if (ext4_has_metadata_csum(inode->i_sb) &&
            BHDR(bh)->h_checksum != cpu_to_le32(ext4_xattr_block_csum(inode, bh->b_blocknr, BHDR(bh)))) {
            err_str = "invalid checksum";
            err = -EBADMSG;
            goto errout;
        }
    } else {
        auto *header = static_cast<struct ext4_xattr_ibody_header *>(value_start);
        header -= 1;
        if ((char *)end - (char *)header < (long)sizeof(*header) + (long)sizeof(u32)) {
            err_str = "in-inode xattr block too small";
            goto errout;
        }
        if (header->h_magic != cpu_to_le32(EXT4_XATTR_MAGIC)) {
            err_str = "bad magic number in in-inode xattr";
            goto errout;
        }
    }

    // Names: each entry and its successor inside the area, no NUL bytes.
    while (!IS_LAST_ENTRY(e)) {
        struct ext4_xattr_entry *next = EXT4_XATTR_NEXT(e);
        if ((char *)next + sizeof(u32) > (char *)end) {
            err_str = "e_name out of bounds";
            goto errout;
        }
        if (strnlen(e->e_name, e->e_name_len) != e->e_name_len) {
            err_str = "bad e_name length";
            goto errout;
        }
        e = next;
    }

    // Values.
    for (e = entry; !IS_LAST_ENTRY(e); e = EXT4_XATTR_NEXT(e)) {
        u32 size = le32_to_cpu(e->e_value_size);
        unsigned long ea_ino = le32_to_cpu(e->e_value_inum);

        if (!ext4_has_feature_ea_inode(inode->i_sb) && ea_ino) {
            err_str = "ea_inode specified without ea_inode feature enabled";
            goto errout;
        }
        if (ea_ino && ((ea_ino == EXT4_ROOT_INO) || (ea_ino < (unsigned long)EXT4_FIRST_INO(inode->i_sb)) ||
                       ea_ino > le32_to_cpu(EXT4_SB(inode->i_sb)->s_es->s_inodes_count))) {
            err_str = "invalid ea_ino";
            goto errout;
        }
        if (size > EXT4_XATTR_SIZE_MAX) {
            err_str = "e_value size too large";
            goto errout;
        }
        if (size != 0 && e->e_value_inum == 0) {
            u16 offs = le16_to_cpu(e->e_value_offs);
            void *value;
            if (offs > (char *)end - (char *)value_start) {
                err_str = "e_value out of bounds";
                goto errout;
            }
            value = (char *)value_start + offs;
            if ((char *)value < (char *)e + sizeof(u32) || size > (size_t)((char *)end - (char *)value) ||
                EXT4_XATTR_SIZE(size) > (size_t)((char *)end - (char *)value)) {
                err_str = "overlapping e_value ";
                goto errout;
            }
        }
    }
    if (bh)
        set_buffer_verified(bh);
    return 0;

errout:
    if (bh)
        __ext4_error_inode(inode, function, line, 0, -err, "corrupted xattr block %llu: %s",
                           (unsigned long long)bh->b_blocknr, err_str);
    else
        __ext4_error_inode(inode, function, line, 0, -err, "corrupted in-inode xattr: %s", err_str);
    return err;
}

static int xattr_find_entry(struct inode *inode, struct ext4_xattr_entry **pentry, void *end, int name_index,
                            const char *name, int sorted)
{
    struct ext4_xattr_entry *entry, *next;
    size_t name_len;
    int cmp = 1;

    if (name == nullptr)
        return -EINVAL;
    name_len = strlen(name);
    for (entry = *pentry; !IS_LAST_ENTRY(entry); entry = next) {
        next = EXT4_XATTR_NEXT(entry);
        if ((void *)next >= end) {
            EXT4_ERROR_INODE(inode, "corrupted xattr entries");
            return -EUCLEAN;
        }
        cmp = name_index - entry->e_name_index;
        if (!cmp)
            cmp = name_len - entry->e_name_len;
        if (!cmp)
            cmp = memcmp(name, entry->e_name, name_len);
        if (cmp <= 0 && (sorted || cmp == 0))
            break;
    }
    *pentry = entry;
    return cmp ? -ENODATA : 0;
}

// A value stored in a separate value inode needs the ea_inode feature,
// which this build refuses at mount: such an entry is corruption here.
static int ext4_xattr_copy_value(struct inode *inode, struct ext4_xattr_entry *entry, void *base, void *end,
                                 void *buffer, size_t buffer_size)
{
    size_t size = le32_to_cpu(entry->e_value_size);
    if (size > EXT4_XATTR_SIZE_MAX)
        return -ERANGE;
    if (buffer) {
        if (size > buffer_size)
            return -ERANGE;
        if (entry->e_value_inum)
            return -EUCLEAN;
        u16 offset = le16_to_cpu(entry->e_value_offs);
        void *p = (char *)base + offset;
        if ((char *)p + size > (char *)end)
            return -ERANGE;
        memcpy(buffer, p, size);
    }
    return size;
}

static bool inode_has_ibody_area(struct inode *inode)
{
    return EXT4_I(inode)->i_extra_isize &&
           EXT4_GOOD_OLD_INODE_SIZE + EXT4_I(inode)->i_extra_isize + sizeof(u32) + 3 <
               (unsigned)EXT4_SB(inode->i_sb)->s_inode_size;
}

int ext4_xattr_ibody_get(struct inode *inode, int name_index, const char *name, void *buffer, size_t buffer_size)
{
    struct ext4_xattr_ibody_header *header;
    struct ext4_xattr_entry *entry;
    struct ext4_inode *raw_inode;
    struct ext4_iloc iloc;
    void *end;
    int error;

    if (!ext4_test_inode_state(inode, EXT4_STATE_XATTR) || !inode_has_ibody_area(inode))
        return -ENODATA;
    error = ext4_get_inode_loc(inode, &iloc);
    if (error)
        return error;
    raw_inode = ext4_raw_inode(&iloc);
    header = IHDR(inode, raw_inode);
    end = (char *)raw_inode + EXT4_SB(inode->i_sb)->s_inode_size;
    entry = IFIRST(header);
    error = check_xattrs(inode, nullptr, entry, end, entry, __func__, __LINE__);
    if (error)
        goto cleanup;
    error = xattr_find_entry(inode, &entry, end, name_index, name, 0);
    if (error)
        goto cleanup;
    error = ext4_xattr_copy_value(inode, entry, IFIRST(header), end, buffer, buffer_size);
cleanup:
    brelse(iloc.bh);
    return error;
}

int ext4_xattr_ibody_find(struct inode *inode, int name_index, const char *name, struct ext4_xattr_ibody_find *is)
{
    struct ext4_xattr_ibody_header *header;
    struct ext4_inode *raw_inode;
    int error;

    if (!inode_has_ibody_area(inode))
        return 0;
    raw_inode = ext4_raw_inode(&is->iloc);
    header = IHDR(inode, raw_inode);
    is->s.base = is->s.first = IFIRST(header);
    is->s.here = is->s.first;
    is->s.end = (char *)raw_inode + EXT4_SB(inode->i_sb)->s_inode_size;
    if (ext4_test_inode_state(inode, EXT4_STATE_XATTR)) {
        error = check_xattrs(inode, nullptr, is->s.first, is->s.end, is->s.first, __func__, __LINE__);
        if (error)
            return error;
        error = xattr_find_entry(inode, &is->s.here, is->s.end, name_index, name, 0);
        if (error && error != -ENODATA)
            return error;
        is->s.not_found = error;
    }
    return 0;
}

static int ext4_xattr_block_get(struct inode *inode, int name_index, const char *name, void *buffer,
                                size_t buffer_size)
{
    struct buffer_head *bh;
    struct ext4_xattr_entry *entry;
    void *end;
    int error;

    if (!EXT4_I(inode)->i_file_acl)
        return -ENODATA;
    bh = ext4_sb_bread(inode->i_sb, EXT4_I(inode)->i_file_acl, REQ_PRIO);
    if (IS_ERR(bh))
        return PTR_ERR(bh);
    error = check_xattrs(inode, bh, BFIRST(bh), bh->b_data + bh->b_size, bh->b_data, __func__, __LINE__);
    if (error)
        goto cleanup;
    entry = BFIRST(bh);
    end = bh->b_data + bh->b_size;
    error = xattr_find_entry(inode, &entry, end, name_index, name, 1);
    if (error)
        goto cleanup;
    error = ext4_xattr_copy_value(inode, entry, bh->b_data, end, buffer, buffer_size);
cleanup:
    brelse(bh);
    return error;
}

int ext4_xattr_get(struct inode *inode, int name_index, const char *name, void *buffer, size_t buffer_size)
{
    int error;
    if (test_bit(EXT4_FLAGS_SHUTDOWN, &EXT4_SB(inode->i_sb)->s_ext4_flags))
        return -EIO;
    if (strlen(name) > 255)
        return -ERANGE;
    down_read(&EXT4_I(inode)->xattr_sem);
    error = ext4_xattr_ibody_get(inode, name_index, name, buffer, buffer_size);
    if (error == -ENODATA)
        error = ext4_xattr_block_get(inode, name_index, name, buffer, buffer_size);
    up_read(&EXT4_I(inode)->xattr_sem);
    return error;
}

// Whether an index is listed for this caller.
static const char *ext4_xattr_prefix(struct dentry *dentry, int name_index)
{
    struct super_block *sb = dentry->d_sb;
    if (name_index <= 0 || name_index >= (int)ARRAY_SIZE(xattr_prefixes))
        return nullptr;
    switch (name_index) {
    case EXT4_XATTR_INDEX_USER:
    case EXT4_XATTR_INDEX_HURD:
        return test_opt(sb, EXT4_MOUNT_XATTR_USER) ? xattr_prefixes[name_index] : nullptr;
    case EXT4_XATTR_INDEX_POSIX_ACL_ACCESS:
    case EXT4_XATTR_INDEX_POSIX_ACL_DEFAULT:
        return (sb->s_flags & SB_POSIXACL) ? xattr_prefixes[name_index] : nullptr;
    case EXT4_XATTR_INDEX_TRUSTED:
        return capable(CAP_SYS_ADMIN) ? xattr_prefixes[name_index] : nullptr;
    default:
        return nullptr;
    }
}

static int ext4_xattr_list_entries(struct dentry *dentry, struct ext4_xattr_entry *entry, char *buffer,
                                   size_t buffer_size)
{
    size_t rest = buffer_size;
    for (; !IS_LAST_ENTRY(entry); entry = EXT4_XATTR_NEXT(entry)) {
        const char *prefix = ext4_xattr_prefix(dentry, entry->e_name_index);
        if (!prefix)
            continue;
        size_t prefix_len = strlen(prefix);
        size_t size = prefix_len + entry->e_name_len + 1;
        if (buffer) {
            if (size > rest)
                return -ERANGE;
            memcpy(buffer, prefix, prefix_len);
            buffer += prefix_len;
            memcpy(buffer, entry->e_name, entry->e_name_len);
            buffer += entry->e_name_len;
            *buffer++ = 0;
        }
        rest -= size;
    }
    return buffer_size - rest;
}

ssize_t ext4_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size)
{
    struct inode *inode = d_inode(dentry);
    int ret = 0, total = 0;

    down_read(&EXT4_I(inode)->xattr_sem);
    if (ext4_test_inode_state(inode, EXT4_STATE_XATTR) && inode_has_ibody_area(inode)) {
        struct ext4_iloc iloc;
        ret = ext4_get_inode_loc(inode, &iloc);
        if (ret)
            goto out;
        struct ext4_inode *raw_inode = ext4_raw_inode(&iloc);
        struct ext4_xattr_ibody_header *header = IHDR(inode, raw_inode);
        void *end = (char *)raw_inode + EXT4_SB(inode->i_sb)->s_inode_size;
        ret = check_xattrs(inode, nullptr, IFIRST(header), end, IFIRST(header), __func__, __LINE__);
        if (!ret)
            ret = ext4_xattr_list_entries(dentry, IFIRST(header), buffer, buffer_size);
        brelse(iloc.bh);
        if (ret < 0)
            goto out;
        total = ret;
        if (buffer) {
            buffer += ret;
            buffer_size -= ret;
        }
    }
    if (EXT4_I(inode)->i_file_acl) {
        struct buffer_head *bh = ext4_sb_bread(inode->i_sb, EXT4_I(inode)->i_file_acl, REQ_PRIO);
        if (IS_ERR(bh)) {
            ret = PTR_ERR(bh);
            goto out;
        }
        ret = check_xattrs(inode, bh, BFIRST(bh), bh->b_data + bh->b_size, bh->b_data, __func__, __LINE__);
        if (!ret)
            ret = ext4_xattr_list_entries(dentry, BFIRST(bh), buffer, buffer_size);
        brelse(bh);
        if (ret < 0)
            goto out;
        total += ret;
    }
    ret = total;
out:
    up_read(&EXT4_I(inode)->xattr_sem);
    return ret;
}

// ---- Handlers of the name prefixes ----

static int ext4_xattr_user_get(const struct xattr_handler *handler, struct dentry *unused, struct inode *inode,
                               const char *name, void *buffer, size_t size)
{
    if (!test_opt(inode->i_sb, EXT4_MOUNT_XATTR_USER))
        return -EOPNOTSUPP;
    return ext4_xattr_get(inode, handler->flags, name, buffer, size);
}

static int ext4_xattr_trusted_get(const struct xattr_handler *handler, struct dentry *unused, struct inode *inode,
                                  const char *name, void *buffer, size_t size)
{
    return ext4_xattr_get(inode, handler->flags, name, buffer, size);
}

// Every volume is mounted read-only: a write that got past the mount's
// check still finds nothing it may change.
static int ext4_xattr_set_readonly(const struct xattr_handler *handler, struct mnt_idmap *idmap,
                                   struct dentry *unused, struct inode *inode, const char *name, const void *value,
                                   size_t size, int flags)
{
    if (!test_opt(inode->i_sb, EXT4_MOUNT_XATTR_USER) && handler->flags != EXT4_XATTR_INDEX_TRUSTED)
        return -EOPNOTSUPP;
    return -EROFS;
}

static bool ext4_xattr_user_list(struct dentry *dentry) { return test_opt(dentry->d_sb, EXT4_MOUNT_XATTR_USER); }
static bool ext4_xattr_trusted_list(struct dentry *dentry) { return capable(CAP_SYS_ADMIN); }

const struct xattr_handler ext4_xattr_user_handler = {
    .prefix = XATTR_USER_PREFIX,
    .flags = EXT4_XATTR_INDEX_USER,
    .list = ext4_xattr_user_list,
    .get = ext4_xattr_user_get,
    .set = ext4_xattr_set_readonly,
};

const struct xattr_handler ext4_xattr_trusted_handler = {
    .prefix = XATTR_TRUSTED_PREFIX,
    .flags = EXT4_XATTR_INDEX_TRUSTED,
    .list = ext4_xattr_trusted_list,
    .get = ext4_xattr_trusted_get,
    .set = ext4_xattr_set_readonly,
};

const struct xattr_handler ext4_xattr_hurd_handler = {
    .prefix = "gnu.",
    .flags = EXT4_XATTR_INDEX_HURD,
    .list = ext4_xattr_user_list,
    .get = ext4_xattr_user_get,
    .set = ext4_xattr_set_readonly,
};

const struct xattr_handler *const ext4_xattr_handlers[] = {
    &ext4_xattr_user_handler,
    &ext4_xattr_trusted_handler,
    &ext4_xattr_hurd_handler,
    nullptr,
};
