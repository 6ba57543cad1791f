#pragma once
// Extended attributes on disk: the in-inode area and the attribute block.
#include "ext4.h"

#define EXT4_XATTR_MAGIC 0xEA020000
#define EXT4_XATTR_REFCOUNT_MAX 1024
#define EXT4_XATTR_SIZE_MAX (1 << 24)

#define EXT4_XATTR_INDEX_USER 1
#define EXT4_XATTR_INDEX_POSIX_ACL_ACCESS 2
#define EXT4_XATTR_INDEX_POSIX_ACL_DEFAULT 3
#define EXT4_XATTR_INDEX_TRUSTED 4
#define EXT4_XATTR_INDEX_LUSTRE 5
#define EXT4_XATTR_INDEX_SECURITY 6
#define EXT4_XATTR_INDEX_SYSTEM 7
#define EXT4_XATTR_INDEX_RICHACL 8
#define EXT4_XATTR_INDEX_ENCRYPTION 9
#define EXT4_XATTR_INDEX_HURD 10

struct ext4_xattr_header {
    __le32 h_magic;
    __le32 h_refcount;
    __le32 h_blocks;
    __le32 h_hash;
    __le32 h_checksum;
    u32 h_reserved[3];
};

struct ext4_xattr_ibody_header {
    __le32 h_magic;
};

struct ext4_xattr_entry {
    u8 e_name_len;
    u8 e_name_index;
    __le16 e_value_offs;
    __le32 e_value_inum;
    __le32 e_value_size;
    __le32 e_hash;
    char e_name[];
};

#define EXT4_XATTR_PAD_BITS 2
#define EXT4_XATTR_PAD (1 << EXT4_XATTR_PAD_BITS)
#define EXT4_XATTR_ROUND (EXT4_XATTR_PAD - 1)
#define EXT4_XATTR_LEN(name_len) \
    (((name_len) + EXT4_XATTR_ROUND + sizeof(struct ext4_xattr_entry)) & ~EXT4_XATTR_ROUND)
#define EXT4_XATTR_NEXT(entry) \
    ((struct ext4_xattr_entry *)((char *)(entry) + EXT4_XATTR_LEN((entry)->e_name_len)))
#define EXT4_XATTR_SIZE(size) (((size) + EXT4_XATTR_ROUND) & ~EXT4_XATTR_ROUND)
#define IS_LAST_ENTRY(entry) (*(u32 *)(entry) == 0)

#define IHDR(inode, raw_inode) \
    ((struct ext4_xattr_ibody_header *)((char *)(raw_inode) + EXT4_GOOD_OLD_INODE_SIZE + EXT4_I(inode)->i_extra_isize))
#define ITAIL(inode, raw_inode) ((void *)((char *)(raw_inode) + EXT4_SB((inode)->i_sb)->s_inode_size))
#define IFIRST(hdr) ((struct ext4_xattr_entry *)((hdr) + 1))
#define BHDR(bh) ((struct ext4_xattr_header *)((bh)->b_data))
#define BFIRST(bh) ((struct ext4_xattr_entry *)(BHDR(bh) + 1))

struct ext4_xattr_search {
    struct ext4_xattr_entry *first;
    void *base;
    void *end;
    struct ext4_xattr_entry *here;
    int not_found;
};

struct ext4_xattr_ibody_find {
    struct ext4_xattr_search s;
    struct ext4_iloc iloc;
};

int ext4_xattr_get(struct inode *inode, int name_index, const char *name, void *buffer, size_t buffer_size);
ssize_t ext4_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size);
int ext4_xattr_ibody_find(struct inode *inode, int name_index, const char *name, struct ext4_xattr_ibody_find *is);
int ext4_xattr_ibody_get(struct inode *inode, int name_index, const char *name, void *buffer, size_t buffer_size);

// ACLs (acl.cpp).
struct posix_acl;
struct posix_acl *ext4_get_acl(struct inode *inode, int type, bool rcu);

struct xattr_handler;
extern const struct xattr_handler *const ext4_xattr_handlers[];
