#pragma once
// Directory names: hashing, entries and their checks, shared by the
// directory, index, name and inline-data code.
#include "ext4.h"
#include <norix/jbd2.h>
#include <norix/dcache.h>

#ifndef EFSCORRUPTED
#define EFSCORRUPTED EUCLEAN
#endif
#ifndef EFSBADCRC
#define EFSBADCRC EBADMSG
#endif

// Hash versions: the stored ones and the unsigned variants formed in memory.
#define DX_HASH_LEGACY 0
#define DX_HASH_HALF_MD4 1
#define DX_HASH_TEA 2
#define DX_HASH_LEGACY_UNSIGNED 3
#define DX_HASH_HALF_MD4_UNSIGNED 4
#define DX_HASH_TEA_UNSIGNED 5
#define DX_HASH_SIPHASH 6

// The hash of the end of a hash-ordered directory, as a 32-bit position.
#define EXT4_HTREE_EOF_32BIT ((1UL << (32 - 1)) - 1)
#define EXT4_HTREE_EOF_64BIT ((1ULL << (64 - 1)) - 1)

struct dx_hash_info {
    u32 hash;
    u32 minor_hash;
    int hash_version;
    u32 *seed;
};

int ext4fs_dirhash(const struct inode *dir, const char *name, int len, struct dx_hash_info *hinfo);

// Directory-block read types.
typedef enum { EITHER, INDEX, DIRENT, DIRENT_HTREE } dirblock_type_t;

// Returned between the index code and its callers when the index is
// unusable: the caller falls back to reading the directory linearly.
#define ERR_BAD_DX_DIR (-(MAX_ERRNO - 1))

struct dx_frame;

// The per-file state of hash-order readdir.
struct dir_private_info;

struct ext4_filename {
    const struct qstr *usr_fname;
    struct {
        const unsigned char *name;
        u32 len;
    } disk_name;
    struct dx_hash_info hinfo;
};

static inline unsigned int ext4_rec_len_from_disk(__le16 dlen, unsigned blocksize) { return le16_to_cpu(dlen); }
static inline __le16 ext4_rec_len_to_disk(unsigned len, unsigned blocksize) { return cpu_to_le16(len); }
static inline unsigned int ext4_dir_rec_len(unsigned name_len, const struct inode *dir)
{
    return EXT4_DIR_REC_LEN(name_len);
}
static inline struct ext4_dir_entry_2 *ext4_next_entry(struct ext4_dir_entry_2 *p, unsigned long blocksize)
{
    return (struct ext4_dir_entry_2 *)((char *)p + ext4_rec_len_from_disk(p->rec_len, blocksize));
}

int __ext4_check_dir_entry(const char *function, unsigned int line, struct inode *dir, struct file *filp,
                           struct ext4_dir_entry_2 *de, struct buffer_head *bh, char *buf, int size,
                           unsigned int offset);
#define ext4_check_dir_entry(dir, filp, de, bh, buf, size, offset) \
    unlikely(__ext4_check_dir_entry(__func__, __LINE__, (dir), (filp), (de), (bh), (buf), (size), (offset)))
int ext4_check_all_de(struct inode *dir, struct buffer_head *bh, void *buf, int buf_size);
bool ext4_dirblock_csum_verify(struct inode *inode, struct buffer_head *bh);
bool ext4_dx_csum_verify(struct inode *inode, struct ext4_dir_entry_2 *dirent);
struct buffer_head *__ext4_read_dirblock(struct inode *inode, ext4_lblk_t block, dirblock_type_t type,
                                         const char *func, unsigned int line);
#define ext4_read_dirblock(inode, block, type) __ext4_read_dirblock((inode), (block), (type), __func__, __LINE__)
unsigned char ext4_get_de_file_type(struct super_block *sb, struct ext4_dir_entry_2 *de);
bool is_dx_dir(struct inode *inode);

int ext4_search_dir(struct buffer_head *bh, char *search_buf, int buf_size, struct inode *dir,
                    struct ext4_filename *fname, unsigned int offset, struct ext4_dir_entry_2 **res_dir);
struct buffer_head *__ext4_find_entry(struct inode *dir, struct ext4_filename *fname,
                                      struct ext4_dir_entry_2 **res_dir, int *inlined);
struct buffer_head *ext4_dx_find_entry(struct inode *dir, struct ext4_filename *fname,
                                       struct ext4_dir_entry_2 **res_dir);
struct dentry *ext4_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);

// Hash-order readdir (namei_dx.cpp, dir_htree.cpp).
int ext4_dx_readdir(struct file *file, struct dir_context *ctx);
void ext4_htree_free_dir_info(struct dir_private_info *p);
int ext4_htree_fill_tree(struct file *dir_file, u32 start_hash, u32 start_minor_hash, u32 *next_hash);
int ext4_htree_store_dirent(struct file *dir_file, u32 hash, u32 minor_hash, struct ext4_dir_entry_2 *dirent,
                            struct qstr *ent_name);
int htree_dirblock_to_tree(struct file *dir_file, struct inode *dir, ext4_lblk_t block, struct dx_hash_info *hinfo,
                           u32 start_hash, u32 start_minor_hash);
int ext4_htree_next_block(struct inode *dir, u32 hash, struct dx_frame *frame, struct dx_frame *frames,
                          u32 *start_hash);
static inline int is_32bit_api(void) { return 1; }
loff_t ext4_get_htree_eof(struct file *filp);

// Inline data (inline.cpp).
char *ext4_read_inline_link(struct inode *inode);
bool empty_inline_dir(struct inode *dir, int *has_inline_data);
struct buffer_head *ext4_get_first_inline_block(struct inode *inode, struct ext4_dir_entry_2 **parent_de, int *retval);
int ext4_read_inline_dir(struct file *file, struct dir_context *ctx, int *has_inline_data);
struct buffer_head *ext4_find_inline_entry(struct inode *dir, struct ext4_filename *fname,
                                           struct ext4_dir_entry_2 **res_dir, int *has_inline_data);
int ext4_inlinedir_to_tree(struct file *dir_file, struct inode *dir, ext4_lblk_t block, struct dx_hash_info *hinfo,
                           u32 start_hash, u32 start_minor_hash, int *has_inline_data);
