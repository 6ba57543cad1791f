#pragma once
// Files, inodes and their page-cache mapping: the parts that memory
// mappings and the page cache use.
#include <norix/types.h>
#include <norix/atomic.h>
#include <norix/rwsem.h>
#include <norix/spinlock.h>
#include <norix/xarray.h>
#include <norix/rbtree_types.h>
#include <norix/errseq.h>
#include <norix/mm_types.h>

struct address_space_operations;
struct inode;
struct file;

// Mode bits of an open file.
typedef unsigned int fmode_t;
#define FMODE_READ 0x1u
#define FMODE_WRITE 0x2u
#define FMODE_UNSIGNED_OFFSET 0x2000u

// The page cache of one file, and the areas that map it.
struct address_space {
    struct inode *host;
    struct xarray i_pages;             // cached folios by page index
    struct rw_semaphore invalidate_lock; // excludes page-cache refills during truncation
    gfp_t gfp_mask;
    atomic_t i_mmap_writable;          // >0: shared writable maps; <0: writes denied
    struct rb_root_cached i_mmap;      // areas mapping the file, by page-offset range
    unsigned long nrpages;
    pgoff_t writeback_index;
    const struct address_space_operations *a_ops;
    unsigned long flags;
    struct rw_semaphore i_mmap_rwsem;
    errseq_t wb_err;
    spinlock_t i_private_lock;
    struct list_head i_private_list;
    void *i_private_data;
};

static inline void i_mmap_lock_write(struct address_space *mapping) { down_write(&mapping->i_mmap_rwsem); }
static inline void i_mmap_unlock_write(struct address_space *mapping) { up_write(&mapping->i_mmap_rwsem); }
static inline void i_mmap_lock_read(struct address_space *mapping) { down_read(&mapping->i_mmap_rwsem); }
static inline void i_mmap_unlock_read(struct address_space *mapping) { up_read(&mapping->i_mmap_rwsem); }
// The lock that orders i_mmap tree edits against cache flushes of the
// mapping's pages: the page-cache lock.
static inline void flush_dcache_mmap_lock(struct address_space *mapping) { xa_lock_irq(&mapping->i_pages); }
static inline void flush_dcache_mmap_unlock(struct address_space *mapping) { xa_unlock_irq(&mapping->i_pages); }

static inline bool mapping_writably_mapped(struct address_space *mapping)
{
    return atomic_read(&mapping->i_mmap_writable) > 0;
}
static inline int mapping_map_writable(struct address_space *mapping)
{
    int c = atomic_read(&mapping->i_mmap_writable);
    do {
        if (c < 0)
            return -EPERM;
    } while (!atomic_try_cmpxchg(&mapping->i_mmap_writable, &c, c + 1));
    return 0;
}
static inline void mapping_allow_writable(struct address_space *mapping) { atomic_inc(&mapping->i_mmap_writable); }
static inline void mapping_unmap_writable(struct address_space *mapping) { atomic_dec(&mapping->i_mmap_writable); }

struct writeback_control;
struct readahead_control;
struct kiocb;
struct iov_iter;
typedef u64 sector_t;

// How the page cache asks a file system to read, write and release folios.
struct address_space_operations {
    int (*writepage)(struct page *page, struct writeback_control *wbc);
    int (*read_folio)(struct file *file, struct folio *folio);
    int (*writepages)(struct address_space *mapping, struct writeback_control *wbc);
    bool (*dirty_folio)(struct address_space *mapping, struct folio *folio);
    void (*readahead)(struct readahead_control *rac);
    int (*write_begin)(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                       struct page **pagep, void **fsdata);
    int (*write_end)(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                     struct page *page, void *fsdata);
    sector_t (*bmap)(struct address_space *mapping, sector_t block);
    void (*invalidate_folio)(struct folio *folio, size_t offset, size_t len);
    bool (*release_folio)(struct folio *folio, gfp_t gfp);
    void (*free_folio)(struct folio *folio);
    ssize_t (*direct_IO)(struct kiocb *iocb, struct iov_iter *iter);
    int (*migrate_folio)(struct address_space *mapping, struct folio *dst, struct folio *src, int mode);
    int (*launder_folio)(struct folio *folio);
    bool (*is_partially_uptodate)(struct folio *folio, size_t from, size_t count);
    void (*is_dirty_writeback)(struct folio *folio, bool *dirty, bool *writeback);
    int (*error_remove_page)(struct address_space *mapping, struct page *page);
    int (*swap_activate)(void *sis, struct file *file, sector_t *span);
    void (*swap_deactivate)(struct file *file);
    int (*swap_rw)(struct kiocb *iocb, struct iov_iter *iter);
};
// read_folio: the folio was unlocked without reading; look it up again.
#define AOP_TRUNCATED_PAGE 0x80001

// The part of an inode the page cache reads and writes.
struct inode {
    umode_t i_mode;
    unsigned int i_flags;
    loff_t i_size;
    spinlock_t i_lock;
    struct rw_semaphore i_rwsem;
    atomic_t i_writecount;
    struct address_space *i_mapping;
    struct address_space i_data;
    // The backing device (the super-block's once super-blocks exist);
    // null: one that neither writes back nor reads ahead specially.
    struct backing_dev_info *i_bdi;
};

// File types and inode flags the mapping code checks.
#define S_IFMT 00170000
#define S_IFSOCK 0140000
#define S_IFREG 0100000
#define S_IFBLK 0060000
#define S_ISREG(m) (((m) & S_IFMT) == S_IFREG)
#define S_ISBLK(m) (((m) & S_IFMT) == S_IFBLK)
#define S_ISSOCK(m) (((m) & S_IFMT) == S_IFSOCK)
#define S_APPEND (1u << 2)
#define S_SWAPFILE (1u << 8)
#define IS_APPEND(inode) ((inode)->i_flags & S_APPEND)
#define IS_SWAPFILE(inode) ((inode)->i_flags & S_SWAPFILE)

static inline loff_t i_size_read(const struct inode *inode) { return READ_ONCE(inode->i_size); }
static inline void i_size_write(struct inode *inode, loff_t i_size) { WRITE_ONCE(inode->i_size, i_size); }

struct file_operations {
    int (*mmap)(struct file *file, struct vm_area_struct *vma);
    unsigned long (*get_unmapped_area)(struct file *file, unsigned long addr, unsigned long len,
                                       unsigned long pgoff, unsigned long flags);
    unsigned long mmap_supported_flags;
    int (*release)(struct inode *inode, struct file *file);
};

// Read-ahead state of an open file.
struct file_ra_state {
    pgoff_t start;
    unsigned int size;
    unsigned int async_size;
    unsigned int ra_pages;
    unsigned int mmap_miss;
    loff_t prev_pos;
};

struct file {
    atomic_long_t f_count;
    spinlock_t f_lock;
    unsigned int f_flags;
    fmode_t f_mode;
    struct inode *f_inode;
    struct address_space *f_mapping;
    const struct file_operations *f_op;
    struct file_ra_state f_ra;
    errseq_t f_wb_err;
    void *private_data;
};

static inline struct inode *file_inode(const struct file *f) { return f->f_inode; }
static inline struct file *get_file(struct file *f)
{
    atomic_long_inc(&f->f_count);
    return f;
}
void fput(struct file *file);
// Deny writes to the file's inode while it is mapped as an executable
// (-ETXTBSY if someone has it open for writing).
static inline int deny_write_access(struct file *file)
{
    struct inode *inode = file_inode(file);
    int c = atomic_read(&inode->i_writecount);
    do {
        if (c > 0)
            return -ETXTBSY;
    } while (!atomic_try_cmpxchg(&inode->i_writecount, &c, c - 1));
    return 0;
}
static inline void allow_write_access(struct file *file) { atomic_inc(&file_inode(file)->i_writecount); }
struct file *fget(unsigned int fd);
// Whether the file lives on a mount that forbids execution (no mount does
// until mounts exist).
static inline bool path_noexec(const struct file *file) { return false; }
struct backing_dev_info;
struct backing_dev_info *inode_to_bdi(struct inode *inode);
// Whether the mapping's pages are written back to a device.
bool mapping_can_writeback(struct address_space *mapping);
static inline int call_mmap(struct file *file, struct vm_area_struct *vma) { return file->f_op->mmap(file, vma); }
// Initialise the mapping part of an inode.
void address_space_init_once(struct address_space *mapping);
