#pragma once
// Ready-made operations of file systems whose whole tree lives in the
// dentry cache, and of files that live only in the page cache.
#include <norix/fs.h>
#include <norix/dcache.h>
#include <norix/xarray.h>
#include <norix/writeback.h>

struct dir_context;
struct fs_context;
struct kstatfs;
struct mnt_idmap;
struct vfsmount;
struct iattr;
struct delayed_call;
struct kiocb;
struct iov_iter;
struct file_lock;

// File system statistics, as statfs reports them.
struct kstatfs {
    long f_type;
    long f_bsize;
    u64 f_blocks;
    u64 f_bfree;
    u64 f_bavail;
    u64 f_files;
    u64 f_ffree;
    struct {
        int val[2];
    } f_fsid;
    long f_namelen;
    long f_frsize;
    long f_flags;
    long f_spare[4];
};

// One row of a table that simple_fill_super turns into files; a table ends
// with an empty name, and a null name is a hole that uses up its index.
struct tree_descr {
    const char *name;
    const struct file_operations *ops;
    int mode;
};

struct pseudo_fs_context {
    const struct super_operations *ops;
    const struct xattr_handler *const *xattr;
    const struct dentry_operations *dops;
    unsigned long magic;
};

// A directory whose children keep stable listing positions in an index.
struct offset_ctx {
    struct xarray xa;
    u32 next_offset;
};

extern const struct super_operations simple_super_operations;
extern const struct inode_operations simple_dir_inode_operations;
extern const struct file_operations simple_dir_operations;
extern const struct dentry_operations simple_dentry_operations;
extern const struct inode_operations simple_symlink_inode_operations;
extern const struct file_operations simple_offset_dir_operations;
extern const struct inode_operations empty_dir_inode_operations;
extern const struct file_operations empty_dir_operations;
extern const struct address_space_operations ram_aops;

int simple_statfs(struct dentry *dentry, struct kstatfs *buf);
int always_delete_dentry(const struct dentry *dentry);
ssize_t generic_read_dir(struct file *filp, char *buf, size_t siz, loff_t *ppos);
int simple_open(struct inode *inode, struct file *file);
int noop_fsync(struct file *file, loff_t start, loff_t end, int datasync);
const char *simple_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done);
void kfree_link(void *p);
struct dentry *simple_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int dcache_dir_open(struct inode *inode, struct file *file);
int dcache_dir_close(struct inode *inode, struct file *file);
loff_t dcache_dir_lseek(struct file *file, loff_t offset, int whence);
int dcache_readdir(struct file *file, struct dir_context *ctx);
// Emits "." and ".." at positions 0 and 1; false when the buffer is full.
bool dir_emit_dots(struct file *file, struct dir_context *ctx);
int simple_empty(struct dentry *dentry);
int simple_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry);
int simple_unlink(struct inode *dir, struct dentry *dentry);
int simple_rmdir(struct inode *dir, struct dentry *dentry);
int simple_rename(struct mnt_idmap *idmap, struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                  struct dentry *new_dentry, unsigned int flags);
int simple_rename_exchange(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                           struct dentry *new_dentry);
void simple_rename_timestamp(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                             struct dentry *new_dentry);
struct timespec64 simple_inode_init_ts(struct inode *inode);
int simple_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *iattr);
int simple_fill_super(struct super_block *s, unsigned long magic, const struct tree_descr *files);
int simple_pin_fs(struct file_system_type *type, struct vfsmount **mount, int *count);
void simple_release_fs(struct vfsmount **mount, int *count);
struct pseudo_fs_context *init_pseudo(struct fs_context *fc, unsigned long magic);
struct inode *alloc_anon_inode(struct super_block *s);
void make_empty_dir_inode(struct inode *inode);
bool is_empty_dir_inode(struct inode *inode);
void simple_recursive_removal(struct dentry *dentry, void (*callback)(struct dentry *));

// Rename flags.
#define RENAME_NOREPLACE (1 << 0)
#define RENAME_EXCHANGE (1 << 1)
#define RENAME_WHITEOUT (1 << 2)

void simple_offset_init(struct offset_ctx *octx);
int simple_offset_add(struct offset_ctx *octx, struct dentry *dentry);
void simple_offset_remove(struct offset_ctx *octx, struct dentry *dentry);
int simple_offset_rename_exchange(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                                  struct dentry *new_dentry);
void simple_offset_destroy(struct offset_ctx *octx);

// Memory-only page-cache files, fsync and change counters.
int simple_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                       struct page **pagep, void **fsdata);
int simple_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                     struct page *page, void *fsdata);
int simple_read_folio(struct file *file, struct folio *folio);
int __generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync);
int generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync);
int generic_check_addressable(unsigned blocksize_bits, u64 num_blocks);
ssize_t direct_write_fallback(struct kiocb *iocb, struct iov_iter *iter, ssize_t direct_written,
                              ssize_t buffered_written);
ssize_t noop_direct_IO(struct kiocb *iocb, struct iov_iter *iter);
int simple_nosetlease(struct file *file, int arg, struct file_lock **flp, void **priv);
u64 inode_query_iversion(struct inode *inode);

static inline unsigned char fs_umode_to_dtype(umode_t mode) { return (unsigned char)((mode & S_IFMT) >> 12); }

// Symbolic links whose text is kept in the first page of their page cache.
extern const struct inode_operations page_symlink_inode_operations;
int page_symlink(struct inode *inode, const char *symname, int len);
const char *page_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *callback);

// Copies between a kernel buffer and user memory at *ppos, advancing it.
ssize_t simple_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available);
ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, const void *from, size_t count);

// Files that show and set one number through get and set functions: the
// value is formatted once per read from offset 0, and writes parse it.
int simple_attr_open(struct inode *inode, struct file *file, int (*get)(void *, u64 *), int (*set)(void *, u64),
                     const char *fmt);
int simple_attr_release(struct inode *inode, struct file *file);
ssize_t simple_attr_read(struct file *file, char *buf, size_t len, loff_t *ppos);
ssize_t simple_attr_write(struct file *file, const char *buf, size_t len, loff_t *ppos);
ssize_t simple_attr_write_signed(struct file *file, const char *buf, size_t len, loff_t *ppos);
