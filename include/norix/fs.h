#pragma once
// Files, inodes and their page-cache mapping: the parts that memory
// mappings and the page cache use.
#include <norix/kdev_t.h>
#include <norix/types.h>
#include <norix/atomic.h>
#include <norix/rwsem.h>
#include <norix/spinlock.h>
#include <norix/xarray.h>
#include <norix/rbtree_types.h>
#include <norix/errseq.h>
#include <norix/mm_types.h>
#include <norix/uidgid.h>
#include <norix/seqlock.h>
#include <norix/time64.h>
#include <norix/rcupdate.h>
#include <norix/mutex.h>

struct address_space_operations;
struct inode;
struct file;
struct super_block;
struct inode_operations;
struct posix_acl;
struct file_lock_context;
struct pipe_inode_info;
struct cdev;
struct fsnotify_mark_connector;
typedef unsigned long ino_t;

#define PATH_MAX 4096
#define NAME_MAX 255

// Mode bits of an open file.
typedef unsigned int fmode_t;
#define FMODE_READ 0x1u
#define FMODE_WRITE 0x2u
#define FMODE_LSEEK 0x4u
#define FMODE_PREAD 0x8u
#define FMODE_PWRITE 0x10u
#define FMODE_32BITHASH 0x200u
#define FMODE_64BITHASH 0x400u
#define FMODE_NOCMTIME 0x800u
#define FMODE_RANDOM 0x1000u
#define FMODE_UNSIGNED_OFFSET 0x2000u
#define FMODE_PATH 0x4000u
#define FMODE_ATOMIC_POS 0x8000u
#define FMODE_WRITER 0x10000u
#define FMODE_CAN_READ 0x20000u
#define FMODE_CAN_WRITE 0x40000u
#define FMODE_OPENED 0x80000u
#define FMODE_CREATED 0x100000u
#define FMODE_STREAM 0x200000u
#define FMODE_CAN_ODIRECT 0x400000u
#define FMODE_NOREUSE 0x800000u
#define FMODE_DIO_PARALLEL_WRITE 0x1000000u
#define FMODE_BACKING 0x2000000u
#define FMODE_NONOTIFY 0x4000000u
#define FMODE_NOWAIT 0x8000000u
#define FMODE_NEED_UNMOUNT 0x10000000u
#define FMODE_NOACCOUNT 0x20000000u
#define FMODE_BUF_RASYNC 0x40000000u
#define FMODE_BUF_WASYNC 0x80000000u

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
// Lower the count from 0 or below: no shared writable mapping may exist.
static inline int mapping_deny_writable(struct address_space *mapping)
{
    int c = atomic_read(&mapping->i_mmap_writable);
    do {
        if (c > 0)
            return -EBUSY;
    } while (!atomic_try_cmpxchg(&mapping->i_mmap_writable, &c, c - 1));
    return 0;
}
static inline void mapping_unmap_writable(struct address_space *mapping) { atomic_dec(&mapping->i_mmap_writable); }

struct writeback_control;
struct readahead_control;
struct kiocb;
struct iov_iter;
struct seq_file;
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

// One I/O request on a file. A synchronous request has no completion
// callback; -EIOCBQUEUED from an operation means ki_complete runs later.
#define IOCB_HIPRI 0x1
#define IOCB_DSYNC 0x2
#define IOCB_SYNC 0x4
#define IOCB_NOWAIT 0x8
#define IOCB_APPEND 0x10
#define IOCB_DIRECT 0x20000
#define IOCB_WAITQ 0x80000 // wait for a folio lock through ki_waitq's callback
#define IOCB_NOIO 0x100000
struct wait_page_queue;
struct kiocb {
    struct file *ki_filp;
    loff_t ki_pos;
    void (*ki_complete)(struct kiocb *iocb, long ret);
    void *private_;
    int ki_flags;
    u16 ki_ioprio;
    union {
        struct wait_page_queue *ki_waitq;
        ssize_t (*dio_complete)(void *data);
    };
};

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

    // The inode cache's half: identity, hashing, references and life cycle.
    unsigned short i_opflags;
    kuid_t i_uid;
    kgid_t i_gid;
    struct list_head i_lru;          // superblock inode LRU or a dispose list
    struct posix_acl *i_acl;
    struct posix_acl *i_default_acl;
    const struct inode_operations *i_op;
    struct super_block *i_sb;
    unsigned long i_ino;
    union {
        const unsigned int i_nlink;
        unsigned int __i_nlink;
    };
    dev_t i_rdev;
    struct timespec64 i_atime;
    struct timespec64 i_mtime;
    struct timespec64 __i_ctime;
    unsigned short i_bytes;
    u8 i_blkbits;
    u8 i_write_hint;
    u64 i_blocks;
    seqcount_t i_size_seqcount;
    unsigned long i_state;
    unsigned long dirtied_when;
    unsigned long dirtied_time_when;
    struct hlist_node i_hash;
    struct list_head i_io_list;
    struct list_head i_sb_list;
    struct list_head i_wb_list;
    union {
        struct hlist_head i_dentry;  // aliases
        struct rcu_head i_rcu;       // freeing, once the aliases are gone
    };
    atomic64_t i_version;
    atomic64_t i_sequence;
    atomic_t i_count;
    atomic_t i_dio_count;
    atomic_t i_readcount;
    union {
        const struct file_operations *i_fop;
        void (*free_inode)(struct inode *); // while freeing after a grace period
    };
    struct file_lock_context *i_flctx;
    struct list_head i_devices;
    union {
        struct pipe_inode_info *i_pipe;
        struct cdev *i_cdev;
        char *i_link;
        unsigned i_dir_seq;
    };
    u32 i_generation;
    u32 i_fsnotify_mask;
    struct fsnotify_mark_connector *i_fsnotify_marks;
    void *i_private;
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

// A 64-bit size is two loads on this machine: readers retry around a
// writer (writers are serialised by the inode lock).
static inline loff_t i_size_read(const struct inode *inode)
{
    loff_t size;
    unsigned seq;
    do {
        seq = read_seqcount_begin(&inode->i_size_seqcount);
        size = inode->i_size;
    } while (read_seqcount_retry(&inode->i_size_seqcount, seq));
    return size;
}
static inline void i_size_write(struct inode *inode, loff_t i_size)
{
    preempt_disable();
    write_seqcount_begin(&inode->i_size_seqcount);
    inode->i_size = i_size;
    write_seqcount_end(&inode->i_size_seqcount);
    preempt_enable();
}

struct module;
struct dir_context;
struct poll_table_struct;
struct file_lock;
struct pipe_inode_info;
struct io_comp_batch;
struct io_uring_cmd;
typedef void *fl_owner_t;

struct file_operations {
    struct module *owner;
    loff_t (*llseek)(struct file *, loff_t, int);
    ssize_t (*read)(struct file *, char *, size_t, loff_t *);
    ssize_t (*write)(struct file *, const char *, size_t, loff_t *);
    ssize_t (*read_iter)(struct kiocb *, struct iov_iter *);
    ssize_t (*write_iter)(struct kiocb *, struct iov_iter *);
    int (*iopoll)(struct kiocb *kiocb, struct io_comp_batch *, unsigned int flags);
    int (*iterate_shared)(struct file *, struct dir_context *);
    unsigned int (*poll)(struct file *, struct poll_table_struct *);
    long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
    long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
    int (*mmap)(struct file *file, struct vm_area_struct *vma);
    unsigned long mmap_supported_flags;
    int (*open)(struct inode *, struct file *);
    int (*flush)(struct file *, fl_owner_t id);
    int (*release)(struct inode *inode, struct file *file);
    int (*fsync)(struct file *, loff_t, loff_t, int datasync);
    int (*fasync)(int, struct file *, int);
    int (*lock)(struct file *, int, struct file_lock *);
    unsigned long (*get_unmapped_area)(struct file *file, unsigned long addr, unsigned long len,
                                       unsigned long pgoff, unsigned long flags);
    int (*check_flags)(int);
    int (*flock)(struct file *, int, struct file_lock *);
    ssize_t (*splice_write)(struct pipe_inode_info *, struct file *, loff_t *, size_t, unsigned int);
    ssize_t (*splice_read)(struct file *, loff_t *, struct pipe_inode_info *, size_t, unsigned int);
    void (*splice_eof)(struct file *file);
    int (*setlease)(struct file *, int, struct file_lock **, void **);
    long (*fallocate)(struct file *file, int mode, loff_t offset, loff_t len);
    void (*show_fdinfo)(struct seq_file *m, struct file *f);
    ssize_t (*copy_file_range)(struct file *, loff_t, struct file *, loff_t, size_t, unsigned int);
    loff_t (*remap_file_range)(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
                               loff_t len, unsigned int remap_flags);
    int (*fadvise)(struct file *, loff_t, loff_t, int);
    int (*uring_cmd)(struct io_uring_cmd *ioucmd, unsigned int issue_flags);
    int (*uring_cmd_iopoll)(struct io_uring_cmd *, struct io_comp_batch *, unsigned int poll_flags);
};

struct vfsmount;
struct dentry;
struct cred;
// A place in the tree: a mount and a dentry, one reference on each.
struct path {
    struct vfsmount *mnt;
    struct dentry *dentry;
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

// ---- Open files ----
#include <norix/llist.h>

struct pid;
// Who receives SIGIO and SIGURG for a file (F_SETOWN).
struct fown_struct {
    rwlock_t lock;
    struct pid *pid;
    int pid_type;
    kuid_t uid, euid;
    int signum;
};

// An open file description: a path and its inode bound to an operation
// table, an access mode, the open flags and a position.
struct file {
    // While live the word holds f_iocb_flags; after the last reference it
    // links the file on the delayed-release list or queues its task work
    // and RCU free.
    union {
        struct llist_node f_llist;
        struct rcu_head f_rcuhead;
        unsigned int f_iocb_flags;
    };
    spinlock_t f_lock; // f_flags changes, relative seeks, f_ep
    fmode_t f_mode;
    atomic_long_t f_count;
    struct mutex f_pos_lock; // position updates of shared files
    loff_t f_pos;
    unsigned int f_flags;
    struct fown_struct f_owner;
    const struct cred *f_cred;
    struct file_ra_state f_ra;
    struct path f_path;
    struct inode *f_inode;
    const struct file_operations *f_op;
    u64 f_version; // directory cursor cookie, cleared by seeks
    void *private_data;
    struct hlist_head *f_ep; // epoll items watching the file
    struct address_space *f_mapping;
    errseq_t f_wb_err;
    errseq_t f_sb_err;
};

static inline struct inode *file_inode(const struct file *f) { return f->f_inode; }
// f_mode's access bits from an open's access mode: O_RDONLY 0 reads,
// O_WRONLY 1 writes, O_RDWR 2 both, 3 neither.
#define OPEN_FMODE(flag) ((fmode_t)(((flag) + 1) & 3))

// Readers of an inode that are not writers (write access: get_write_access).
static inline void i_readcount_inc(struct inode *inode) { atomic_inc(&inode->i_readcount); }
static inline void i_readcount_dec(struct inode *inode)
{
    WARN_ON_ONCE(atomic_read(&inode->i_readcount) <= 0);
    atomic_dec(&inode->i_readcount);
}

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
// Whether the path's mount or file system forbids execution.
bool path_noexec(const struct path *path);
struct backing_dev_info;
struct backing_dev_info *inode_to_bdi(struct inode *inode);
// Whether the mapping's pages are written back to a device.
bool mapping_can_writeback(struct address_space *mapping);
static inline int call_mmap(struct file *file, struct vm_area_struct *vma) { return file->f_op->mmap(file, vma); }
// Initialise the mapping part of an inode.
void address_space_init_once(struct address_space *mapping);

// ---- The inode cache and superblocks ----
#include <norix/list_lru.h>
#include <norix/list_bl.h>
#include <norix/mutex.h>
#include <norix/shrinker.h>
#include <norix/percpu-rwsem.h>
#include <norix/workqueue.h>

#define S_IFLNK 0120000
#define S_IFDIR 0040000
#define S_IFCHR 0020000
#define S_IFIFO 0010000
#define S_ISUID 0004000
#define S_ISGID 0002000
#define S_ISVTX 0001000
#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)
#define S_ISDIR(m) (((m) & S_IFMT) == S_IFDIR)
#define S_ISCHR(m) (((m) & S_IFMT) == S_IFCHR)
#define S_ISFIFO(m) (((m) & S_IFMT) == S_IFIFO)

// i_state.
#define I_DIRTY_SYNC 0x1ul
#define I_DIRTY_DATASYNC 0x2ul
#define I_DIRTY_PAGES 0x4ul
#define __I_NEW 3
#define I_NEW (1ul << __I_NEW)
#define I_WILL_FREE 0x10ul
#define I_FREEING 0x20ul
#define I_CLEAR 0x40ul
#define I_SYNC 0x80ul
#define I_REFERENCED 0x100ul
#define __I_DIO_WAKEUP 9
#define I_LINKABLE 0x400ul
#define I_DIRTY_TIME 0x800ul
#define I_CREATING 0x8000ul
#define I_DONTCACHE 0x10000ul
#define __I_LRU_ISOLATING 19
#define I_LRU_ISOLATING (1ul << __I_LRU_ISOLATING)
#define I_DIRTY_INODE (I_DIRTY_SYNC | I_DIRTY_DATASYNC)
#define I_DIRTY (I_DIRTY_INODE | I_DIRTY_PAGES)
#define I_DIRTY_ALL (I_DIRTY | I_DIRTY_TIME)

// i_flags (S_APPEND and S_SWAPFILE above).
#define S_SYNC 0x1u
#define S_NOATIME 0x2u
#define S_IMMUTABLE 0x8u
#define S_DEAD 0x10u
#define S_NOQUOTA 0x20u
#define S_DIRSYNC 0x40u
#define S_NOCMTIME 0x80u
#define S_AUTOMOUNT 0x800u
#define S_NOSEC 0x1000u
// Inode flags a disk file system reports from its own flag words.
#define S_ENCRYPTED 0x4000u
#define S_CASEFOLD 0x8000u
#define S_VERITY 0x10000u

// i_opflags.
#define IOP_LOOKUP 0x2
#define IOP_NOFOLLOW 0x4
#define IOP_XATTR 0x8

// s_flags.
#define SB_RDONLY 0x1ul
#define SB_NOSUID 0x2ul
#define SB_NODEV 0x4ul
#define SB_NOEXEC 0x8ul
#define SB_SYNCHRONOUS 0x10ul
#define SB_MANDLOCK 0x40ul
#define SB_DIRSYNC 0x80ul
#define SB_NOATIME 0x400ul
#define SB_NODIRATIME 0x800ul
#define SB_SILENT 0x8000ul
#define SB_POSIXACL 0x10000ul
#define SB_KERNMOUNT 0x400000ul
#define SB_I_VERSION 0x800000ul
#define SB_LAZYTIME 0x2000000ul
#define SB_BORN 0x20000000ul
#define SB_ACTIVE 0x40000000ul
#define SB_NOUSER 0x80000000ul
#define SB_DEAD 0x200000ul
#define SB_DYING 0x1000000ul
#define SB_SUBMOUNT 0x4000000ul
#define SB_FORCE 0x8000000ul
#define SB_NOSEC 0x10000000ul
// s_iflags.
#define SB_I_NOEXEC 0x2ul
#define SB_I_NODEV 0x4ul
#define SB_I_STABLE_WRITES 0x8ul
#define SB_I_USERNS_VISIBLE 0x10ul
#define SB_I_PERSB_BDI 0x200ul
#define SB_I_TS_EXPIRY_WARNED 0x400ul
#define SB_I_RETIRED 0x800ul

#define ACL_NOT_CACHED ((struct posix_acl *)~0UL)

struct dentry;
struct path;
struct kstat;
struct iattr;
struct fiemap_extent_info;
struct fileattr;
struct delayed_call;
struct mnt_idmap;
struct offset_ctx;
struct file_system_type;
struct xattr_handler;
struct dentry_operations;
struct seq_file;
struct writeback_control;
struct kstatfs;
struct fs_context;
struct user_namespace;

struct inode_operations {
    struct dentry *(*lookup)(struct inode *, struct dentry *, unsigned int);
    const char *(*get_link)(struct dentry *, struct inode *, struct delayed_call *);
    int (*permission)(struct mnt_idmap *, struct inode *, int);
    struct posix_acl *(*get_inode_acl)(struct inode *, int, bool);
    int (*readlink)(struct dentry *, char *, int);
    int (*create)(struct mnt_idmap *, struct inode *, struct dentry *, umode_t, bool);
    int (*link)(struct dentry *, struct inode *, struct dentry *);
    int (*unlink)(struct inode *, struct dentry *);
    int (*symlink)(struct mnt_idmap *, struct inode *, struct dentry *, const char *);
    int (*mkdir)(struct mnt_idmap *, struct inode *, struct dentry *, umode_t);
    int (*rmdir)(struct inode *, struct dentry *);
    int (*mknod)(struct mnt_idmap *, struct inode *, struct dentry *, umode_t, dev_t);
    int (*rename)(struct mnt_idmap *, struct inode *, struct dentry *, struct inode *, struct dentry *, unsigned int);
    int (*setattr)(struct mnt_idmap *, struct dentry *, struct iattr *);
    int (*getattr)(struct mnt_idmap *, const struct path *, struct kstat *, u32, unsigned int);
    ssize_t (*listxattr)(struct dentry *, char *, size_t);
    int (*fiemap)(struct inode *, struct fiemap_extent_info *, u64 start, u64 len);
    int (*update_time)(struct inode *, int);
    int (*atomic_open)(struct inode *, struct dentry *, struct file *, unsigned open_flag, umode_t create_mode);
    int (*tmpfile)(struct mnt_idmap *, struct inode *, struct file *, umode_t);
    struct posix_acl *(*get_acl)(struct mnt_idmap *, struct dentry *, int);
    int (*set_acl)(struct mnt_idmap *, struct dentry *, struct posix_acl *, int);
    int (*fileattr_set)(struct mnt_idmap *idmap, struct dentry *dentry, struct fileattr *fa);
    int (*fileattr_get)(struct dentry *dentry, struct fileattr *fa);
    struct offset_ctx *(*get_offset_ctx)(struct inode *inode);
};

struct super_operations {
    struct inode *(*alloc_inode)(struct super_block *sb);
    void (*destroy_inode)(struct inode *);
    void (*free_inode)(struct inode *);
    void (*dirty_inode)(struct inode *, int flags);
    int (*write_inode)(struct inode *, struct writeback_control *wbc);
    int (*drop_inode)(struct inode *);
    void (*evict_inode)(struct inode *);
    void (*put_super)(struct super_block *);
    int (*sync_fs)(struct super_block *sb, int wait);
    int (*freeze_super)(struct super_block *, int);
    int (*freeze_fs)(struct super_block *);
    int (*thaw_super)(struct super_block *, int);
    int (*unfreeze_fs)(struct super_block *);
    int (*statfs)(struct dentry *, struct kstatfs *);
    int (*remount_fs)(struct super_block *, int *, char *);
    void (*umount_begin)(struct super_block *);
    int (*show_options)(struct seq_file *, struct dentry *);
    int (*show_devname)(struct seq_file *, struct dentry *);
    int (*show_path)(struct seq_file *, struct dentry *);
    int (*show_stats)(struct seq_file *, struct dentry *);
    long (*nr_cached_objects)(struct super_block *, struct shrink_control *);
    long (*free_cached_objects)(struct super_block *, struct shrink_control *);
    void (*shutdown)(struct super_block *sb);
};

// Freeze levels of a superblock: each blocks one kind of writer.
enum {
    SB_UNFROZEN = 0,
    SB_FREEZE_WRITE = 1,
    SB_FREEZE_PAGEFAULT = 2,
    SB_FREEZE_FS = 3,
    SB_FREEZE_COMPLETE = 4,
};
#define SB_FREEZE_LEVELS (SB_FREEZE_COMPLETE - 1)
enum freeze_holder {
    FREEZE_HOLDER_KERNEL = (1U << 0),
    FREEZE_HOLDER_USERSPACE = (1U << 1),
};
struct sb_writers {
    unsigned short frozen;
    unsigned short freeze_holders;
    struct percpu_rw_semaphore rw_sem[SB_FREEZE_LEVELS];
};
struct block_device;
struct workqueue_struct;

// A mounted file system. The fields the caches use come first; the rest
// of the superblock's life cycle lives with sget and the mount code.
struct super_block {
    struct list_head s_list;
    dev_t s_dev;
    unsigned char s_blocksize_bits;
    unsigned long s_blocksize;
    loff_t s_maxbytes;
    struct file_system_type *s_type;
    const struct super_operations *s_op;
    unsigned long s_flags;
    unsigned long s_iflags;
    unsigned long s_magic;
    struct dentry *s_root;
    struct rw_semaphore s_umount;
    int s_count;
    atomic_t s_active;
    const struct xattr_handler *const *s_xattr;
    struct hlist_bl_head s_roots;     // roots from d_obtain_root
    struct list_head s_mounts;
    char s_id[32];
    u32 s_time_gran;
    time64_t s_time_min;
    time64_t s_time_max;
    struct mutex s_vfs_rename_mutex;
    const struct dentry_operations *s_d_op;
    struct shrinker s_shrink;
    atomic_long_t s_remove_count;     // inodes in memory with no links
    struct user_namespace *s_user_ns;
    void *s_fs_info;
    struct list_lru s_dentry_lru;
    struct list_lru s_inode_lru;
    struct rcu_head rcu;
    spinlock_t s_inode_list_lock;
    struct list_head s_inodes;
    spinlock_t s_inode_wblist_lock;
    struct list_head s_inodes_wb;

    // Life cycle, instances and freezing (super.cpp, super_tree.cpp).
    struct list_head s_instances;     // in the type's fs_supers
    struct sb_writers s_writers;
    struct block_device *s_bdev;
    void *s_bdev_handle;
    struct backing_dev_info *s_bdi;
    int s_readonly_remount;           // 1 while a read-only switch is in progress
    char *s_subtype;
    unsigned int s_max_links;
    int s_stack_depth;
    errseq_t s_wb_err;
    struct workqueue_struct *s_dio_done_wq;
    struct hlist_head s_pins;
    struct mutex s_sync_lock;
    u32 s_fsnotify_mask;
    struct fsnotify_mark_connector *s_fsnotify_marks;
    atomic_long_t s_fsnotify_connectors;
    u8 s_uuid[16];
    struct work_struct destroy_work;
};

extern const struct inode_operations empty_iops;
extern const struct file_operations no_open_fops;
extern const struct address_space_operations empty_aops;

// Inode cache.
struct inode *alloc_inode(struct super_block *sb);
int inode_init_always(struct super_block *sb, struct inode *inode);
void inode_init_once(struct inode *inode);
struct inode *new_inode(struct super_block *sb);
struct inode *new_inode_pseudo(struct super_block *sb);
void inode_sb_list_add(struct inode *inode);
void __insert_inode_hash(struct inode *inode, unsigned long hashval);
static inline void insert_inode_hash(struct inode *inode) { __insert_inode_hash(inode, inode->i_ino); }
void __remove_inode_hash(struct inode *inode);
static inline void remove_inode_hash(struct inode *inode)
{
    if (!hlist_unhashed(&inode->i_hash))
        __remove_inode_hash(inode);
}
static inline bool inode_unhashed(struct inode *inode) { return hlist_unhashed(&inode->i_hash); }
// A node linked to nothing but itself: hashed for the unhashed test, never
// on a chain.
static inline bool inode_fake_hashed(struct inode *inode) { return inode->i_hash.pprev == &inode->i_hash.next; }
static inline void inode_fake_hash(struct inode *inode) { inode->i_hash.pprev = &inode->i_hash.next; }
struct inode *iget_locked(struct super_block *sb, unsigned long ino);
struct inode *iget5_locked(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
                           int (*set)(struct inode *, void *), void *data);
struct inode *inode_insert5(struct inode *inode, unsigned long hashval, int (*test)(struct inode *, void *),
                            int (*set)(struct inode *, void *), void *data);
struct inode *ilookup(struct super_block *sb, unsigned long ino);
struct inode *ilookup5(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *), void *data);
struct inode *ilookup5_nowait(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
                              void *data);
struct inode *find_inode_nowait(struct super_block *sb, unsigned long hashval,
                                int (*match)(struct inode *, unsigned long, void *), void *data);
struct inode *find_inode_rcu(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
                             void *data);
struct inode *find_inode_by_ino_rcu(struct super_block *sb, unsigned long ino);
[[nodiscard]] int insert_inode_locked(struct inode *inode);
[[nodiscard]] int insert_inode_locked4(struct inode *inode, unsigned long hashval,
                                       int (*test)(struct inode *, void *), void *data);
void unlock_new_inode(struct inode *inode);
void discard_new_inode(struct inode *inode);
ino_t iunique(struct super_block *sb, ino_t max_reserved);
unsigned int get_next_ino(void);
void init_special_inode(struct inode *inode, umode_t mode, dev_t rdev);

// Device numbers of a device inode.
static inline unsigned iminor(const struct inode *inode) { return MINOR(inode->i_rdev); }
static inline unsigned imajor(const struct inode *inode) { return MAJOR(inode->i_rdev); }
void inode_init_owner(struct mnt_idmap *idmap, struct inode *inode, const struct inode *dir, umode_t mode);
void __iget(struct inode *inode);
long get_nr_dirty_inodes(void);
void inode_init_early(void);
void inode_init(void);
void wait_on_inode(struct inode *inode);

// Final put, eviction and the inode LRU.
void iput(struct inode *inode);
int generic_delete_inode(struct inode *inode);
static inline int generic_drop_inode(struct inode *inode)
{
    return !inode->i_nlink || inode_unhashed(inode);
}
void inode_add_lru(struct inode *inode);
void clear_inode(struct inode *inode);
void evict_inodes(struct super_block *sb);
int invalidate_inodes(struct super_block *sb);
long prune_icache_sb(struct super_block *sb, struct shrink_control *sc);
struct inode *igrab(struct inode *inode);
void ihold(struct inode *inode);
void inc_nlink(struct inode *inode);
void drop_nlink(struct inode *inode);
void clear_nlink(struct inode *inode);
void set_nlink(struct inode *inode, unsigned int nlink);
void inode_dio_wait(struct inode *inode);
void dump_mapping(const struct address_space *mapping);
int bmap(struct inode *inode, sector_t *block);
int inode_needs_sync(struct inode *inode);
void inode_nohighmem(struct inode *inode);
void inode_set_flags(struct inode *inode, unsigned int flags, unsigned int mask);
void destroy_inode(struct inode *inode);
void __destroy_inode(struct inode *inode);
void free_inode_nonrcu(struct inode *inode);
void mark_inode_dirty_sync(struct inode *inode);
int write_inode_now(struct inode *inode, int sync);
void inode_wait_for_writeback(struct inode *inode);
void truncate_inode_pages_final(struct address_space *mapping);

#define __IS_FLG(inode, flg) ((inode)->i_sb->s_flags & (flg))
#define IS_RDONLY(inode) sb_rdonly((inode)->i_sb)
#define IS_SYNC(inode) (__IS_FLG(inode, SB_SYNCHRONOUS) || ((inode)->i_flags & S_SYNC))
#define IS_DIRSYNC(inode) (__IS_FLG(inode, SB_SYNCHRONOUS | SB_DIRSYNC) || ((inode)->i_flags & (S_SYNC | S_DIRSYNC)))
#define IS_NOATIME(inode) __IS_FLG(inode, SB_RDONLY | SB_NOATIME)
#define IS_I_VERSION(inode) __IS_FLG(inode, SB_I_VERSION)
#define IS_NOCMTIME(inode) ((inode)->i_flags & S_NOCMTIME)
#define IS_IMMUTABLE(inode) ((inode)->i_flags & S_IMMUTABLE)
#define IS_DEADDIR(inode) ((inode)->i_flags & S_DEAD)
#define IS_AUTOMOUNT(inode) ((inode)->i_flags & S_AUTOMOUNT)
#define IS_NOSEC(inode) ((inode)->i_flags & S_NOSEC)
static inline bool sb_rdonly(const struct super_block *sb) { return sb->s_flags & SB_RDONLY; }

// Writeback as far as the inode cache asks: the dirty bits and the file
// system's write_inode.
void __mark_inode_dirty(struct inode *inode, int flags);
static inline void mark_inode_dirty(struct inode *inode) { __mark_inode_dirty(inode, I_DIRTY); }

struct fs_parameter_spec;

#define FS_REQUIRES_DEV 0x0001
#define FS_BINARY_MOUNTDATA 0x0002
#define FS_HAS_SUBTYPE 0x0004
#define FS_USERNS_MOUNT 0x0008
#define FS_DISALLOW_NOTIFY_PERM 0x0010
#define FS_ALLOW_IDMAP 0x0020
#define FS_RENAME_DOES_D_MOVE 0x8000

struct file_system_type {
    const char *name;
    int fs_flags;
    int (*init_fs_context)(struct fs_context *);
    const struct fs_parameter_spec *parameters;
    struct dentry *(*mount)(struct file_system_type *, int, const char *, void *);
    void (*kill_sb)(struct super_block *);
    struct module *owner;
    struct file_system_type *next;
    struct list_head fs_supers;
};

// The file-system type registry.
struct seq_buf;
[[nodiscard]] int register_filesystem(struct file_system_type *fs);
int unregister_filesystem(struct file_system_type *fs);
struct file_system_type *get_fs_type(const char *name);
struct file_system_type *get_filesystem(struct file_system_type *fs);
void put_filesystem(struct file_system_type *fs);
int list_bdev_fs_names(char *buf, size_t size);
// The lines of /proc/filesystems.
void filesystems_proc_show(struct seq_buf *m);
int fs_index(const char *name);
struct file_system_type *fs_type_by_index(unsigned int index);
int fs_maxindex(void);

// Timestamps. Flags of update_time and of the update functions' results.
#define S_ATIME 1
#define S_MTIME 2
#define S_CTIME 4
#define S_VERSION 8
struct timespec64 timestamp_truncate(struct timespec64 t, struct inode *inode);
struct timespec64 current_time(struct inode *inode);
struct timespec64 inode_set_ctime_current(struct inode *inode);
static inline struct timespec64 inode_get_ctime(const struct inode *inode) { return inode->__i_ctime; }
static inline struct timespec64 inode_set_ctime_to_ts(struct inode *inode, struct timespec64 ts)
{
    inode->__i_ctime = ts;
    return ts;
}
bool inode_maybe_inc_iversion(struct inode *inode, bool force);
int inode_needs_update_time(struct inode *inode);
int inode_update_timestamps(struct inode *inode, int flags);
int generic_update_time(struct inode *inode, int flags);
int inode_update_time(struct inode *inode, int flags);
void lock_two_inodes(struct inode *inode1, struct inode *inode2, unsigned subclass1, unsigned subclass2);
void lock_two_nondirectories(struct inode *inode1, struct inode *inode2);
void unlock_two_nondirectories(struct inode *inode1, struct inode *inode2);

// ---- Superblock life cycle, trees and freezing ----
#define FMODE_WRITER 0x10000u
// An inode of a kernel-internal file system: no security labelling.
#define S_PRIVATE 0x200u
// The largest page-cache offset: 2^32 - 1 pages.
#define MAX_LFS_FILESIZE ((loff_t)0xFFFFFFFFULL << PAGE_SHIFT)

extern struct list_head super_blocks;
extern spinlock_t sb_lock;

struct super_block *sget_fc(struct fs_context *fc, int (*test)(struct super_block *, struct fs_context *),
                            int (*set)(struct super_block *, struct fs_context *));
struct super_block *sget(struct file_system_type *type, int (*test)(struct super_block *, void *),
                         int (*set)(struct super_block *, void *), int flags, void *data);
void put_super(struct super_block *sb);
void deactivate_locked_super(struct super_block *sb);
void deactivate_super(struct super_block *sb);
bool super_trylock_shared(struct super_block *sb);
void drop_super(struct super_block *sb);
void drop_super_exclusive(struct super_block *sb);
struct super_block *user_get_super(dev_t dev, bool excl);
void iterate_supers(void (*f)(struct super_block *, void *), void *arg);
void iterate_supers_type(struct file_system_type *type, void (*f)(struct super_block *, void *), void *arg);
void generic_shutdown_super(struct super_block *sb);
void kill_anon_super(struct super_block *sb);
void kill_litter_super(struct super_block *sb);
int get_anon_bdev(dev_t *p);
void free_anon_bdev(dev_t dev);
int set_anon_super(struct super_block *s, void *data);
int set_anon_super_fc(struct super_block *sb, struct fs_context *fc);
int test_keyed_super(struct super_block *sb, struct fs_context *fc);
int test_single_super(struct super_block *s, struct fs_context *fc);
int compare_single(struct super_block *s, void *p);
int super_setup_bdi_name(struct super_block *sb, const char *fmt, ...);
int super_setup_bdi(struct super_block *sb);
int sb_init_dio_done_wq(struct super_block *sb);
bool mount_capable(struct fs_context *fc);

int vfs_get_tree(struct fs_context *fc);
int get_tree_nodev(struct fs_context *fc, int (*fill_super)(struct super_block *sb, struct fs_context *fc));
// Super blocks on block devices (super_bdev.cpp).
struct blk_holder_ops;
extern const struct blk_holder_ops fs_holder_ops;
int get_tree_bdev(struct fs_context *fc, int (*fill_super)(struct super_block *sb, struct fs_context *fc));
struct super_block *sget_dev(struct fs_context *fc, dev_t dev);
int setup_bdev_super(struct super_block *sb, int sb_flags, struct fs_context *fc);
void kill_block_super(struct super_block *sb);
int get_tree_single(struct fs_context *fc, int (*fill_super)(struct super_block *sb, struct fs_context *fc));
int get_tree_keyed(struct fs_context *fc, int (*fill_super)(struct super_block *sb, struct fs_context *fc),
                   void *key);
struct dentry *mount_nodev(struct file_system_type *fs_type, int flags, void *data,
                           int (*fill_super)(struct super_block *, void *, int));
struct dentry *mount_single(struct file_system_type *fs_type, int flags, void *data,
                            int (*fill_super)(struct super_block *, void *, int));
int reconfigure_single(struct super_block *s, int flags, void *data);
int reconfigure_super(struct fs_context *fc);
void emergency_remount(void);
void emergency_thaw_all(void);
int freeze_super(struct super_block *sb, enum freeze_holder who);
int thaw_super(struct super_block *sb, enum freeze_holder who);
int sb_prepare_remount_readonly(struct super_block *sb);

static inline void __sb_end_write(struct super_block *sb, int level)
{
    percpu_up_read(sb->s_writers.rw_sem + level - 1);
}
static inline void __sb_start_write(struct super_block *sb, int level)
{
    percpu_down_read(sb->s_writers.rw_sem + level - 1);
}
// Writers of data, page-fault writers and file-system internal work hold
// their freeze level for reading while they modify.
static inline void sb_start_write(struct super_block *sb) { __sb_start_write(sb, SB_FREEZE_WRITE); }
static inline void sb_end_write(struct super_block *sb) { __sb_end_write(sb, SB_FREEZE_WRITE); }
static inline void sb_start_pagefault(struct super_block *sb) { __sb_start_write(sb, SB_FREEZE_PAGEFAULT); }
static inline void sb_end_pagefault(struct super_block *sb) { __sb_end_write(sb, SB_FREEZE_PAGEFAULT); }
static inline void sb_start_intwrite(struct super_block *sb) { __sb_start_write(sb, SB_FREEZE_FS); }
static inline void sb_end_intwrite(struct super_block *sb) { __sb_end_write(sb, SB_FREEZE_FS); }

extern struct file_system_type rootfs_fs_type;
void init_rootfs(void);

// ---- Names, walk and permission: mode bits and helpers ----
// An owner as seen through a mount (mnt_idmapping.h): distinct from
// kuid_t/kgid_t so that mapped and unmapped values never mix.
typedef struct {
    u32 val;
} vfsuid_t;
typedef struct {
    u32 val;
} vfsgid_t;
#define S_IRWXU 00700
#define S_IRUSR 00400
#define S_IWUSR 00200
#define S_IXUSR 00100
#define S_IRWXG 00070
#define S_IRGRP 00040
#define S_IWGRP 00020
#define S_IXGRP 00010
#define S_IRWXO 00007
#define S_IROTH 00004
#define S_IWOTH 00002
#define S_IXOTH 00001
#define S_IRWXUGO (S_IRWXU | S_IRWXG | S_IRWXO)
#define S_IRUGO (S_IRUSR | S_IRGRP | S_IROTH)
#define S_IWUGO (S_IWUSR | S_IWGRP | S_IWOTH)
#define S_IXUGO (S_IXUSR | S_IXGRP | S_IXOTH)
#define IS_POSIXACL(inode) __IS_FLG(inode, SB_POSIXACL)
bool capable_wrt_inode_uidgid(struct mnt_idmap *idmap, const struct inode *inode, int cap);

// Write access to an inode: refused (-ETXTBSY) while it is executed.
static inline int get_write_access(struct inode *inode)
{
    int c = atomic_read(&inode->i_writecount);
    do {
        if (c < 0)
            return -ETXTBSY;
    } while (!atomic_try_cmpxchg(&inode->i_writecount, &c, c + 1));
    return 0;
}
static inline void put_write_access(struct inode *inode) { atomic_dec(&inode->i_writecount); }

// ---- Access times, privilege removal and attribute changes ----
// One request record for every attribute change.
struct iattr {
    unsigned int ia_valid;
    umode_t ia_mode;
    union {
        kuid_t ia_uid;
        vfsuid_t ia_vfsuid;
    };
    union {
        kgid_t ia_gid;
        vfsgid_t ia_vfsgid;
    };
    loff_t ia_size;
    struct timespec64 ia_atime;
    struct timespec64 ia_mtime;
    struct timespec64 ia_ctime;
    struct file *ia_file;
};
#define ATTR_MODE (1 << 0)
#define ATTR_UID (1 << 1)
#define ATTR_GID (1 << 2)
#define ATTR_SIZE (1 << 3)
#define ATTR_ATIME (1 << 4)
#define ATTR_MTIME (1 << 5)
#define ATTR_CTIME (1 << 6)
#define ATTR_ATIME_SET (1 << 7)
#define ATTR_MTIME_SET (1 << 8)
#define ATTR_FORCE (1 << 9)
#define ATTR_KILL_SUID (1 << 11)
#define ATTR_KILL_SGID (1 << 12)
#define ATTR_FILE (1 << 13)
#define ATTR_KILL_PRIV (1 << 14)
#define ATTR_OPEN (1 << 15)
#define ATTR_TIMES_SET (1 << 16)
#define ATTR_TOUCH (1 << 17)

int notify_change(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr, struct inode **delegated_inode);
int may_setattr(struct mnt_idmap *idmap, struct inode *inode, unsigned int ia_valid);
int setattr_prepare(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr);
int inode_newsize_ok(const struct inode *inode, loff_t offset);
void setattr_copy(struct mnt_idmap *idmap, struct inode *inode, const struct iattr *attr);
int setattr_should_drop_sgid(struct mnt_idmap *idmap, const struct inode *inode);
int setattr_should_drop_suidgid(struct mnt_idmap *idmap, struct inode *inode);
void fsstack_copy_inode_size(struct inode *dst, struct inode *src);
void fsstack_copy_attr_all(struct inode *dest, const struct inode *src);
// The notification events an attribute change reports.
unsigned int attr_change_mask(unsigned int ia_valid);
// Calls attribute changes make into file capabilities, leases,
// notification and the simple in-memory update.
int security_inode_need_killpriv(struct dentry *dentry);
int security_inode_killpriv(struct mnt_idmap *idmap, struct dentry *dentry);
int try_break_deleg(struct inode *inode, struct inode **delegated_inode);
void fsnotify_change(struct dentry *dentry, unsigned int mask);
int simple_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *iattr);
bool in_group_or_capable(struct mnt_idmap *idmap, const struct inode *inode, vfsgid_t vfsgid);
bool atime_needs_update(const struct path *path, struct inode *inode);
void touch_atime(const struct path *path);
int file_update_time(struct file *file);
int file_modified(struct file *file);
int file_modified_flags(struct file *file, int flags);
int kiocb_modified(struct kiocb *iocb);
int file_remove_privs(struct file *file);
int __file_remove_privs(struct file *file, unsigned int flags);
int dentry_needs_remove_privs(struct mnt_idmap *idmap, struct dentry *dentry);
umode_t mode_strip_sgid(struct mnt_idmap *idmap, const struct inode *dir, umode_t mode);
bool inode_owner_or_capable(struct mnt_idmap *idmap, const struct inode *inode);

// Nesting classes of i_rwsem, for lock-order annotations only.
enum inode_i_mutex_lock_class {
    I_MUTEX_NORMAL,
    I_MUTEX_PARENT,
    I_MUTEX_CHILD,
    I_MUTEX_XATTR,
    I_MUTEX_NONDIR2,
    I_MUTEX_PARENT2,
};
static inline void inode_lock(struct inode *inode) { down_write(&inode->i_rwsem); }
static inline void inode_unlock(struct inode *inode) { up_write(&inode->i_rwsem); }
static inline void inode_lock_shared(struct inode *inode) { down_read(&inode->i_rwsem); }
static inline void inode_unlock_shared(struct inode *inode) { up_read(&inode->i_rwsem); }
static inline void inode_lock_nested(struct inode *inode, unsigned subclass)
{
    down_write_nested(&inode->i_rwsem, subclass);
}
// Enter the write freeze level without waiting for a frozen file system.
static inline bool sb_start_write_trylock(struct super_block *sb)
{
    return percpu_down_read_trylock(sb->s_writers.rw_sem + SB_FREEZE_WRITE - 1);
}

// ---- Directory records as listings emit them ----
// Called for each entry: (context, name, length, offset, inode number,
// type); false stops the listing.
struct dir_context;
typedef bool (*filldir_t)(struct dir_context *, const char *, int, loff_t, u64, unsigned);
struct dir_context {
    filldir_t actor;
    loff_t pos;
};
// Type bytes of directory records.
#define DT_UNKNOWN 0
#define DT_FIFO 1
#define DT_CHR 2
#define DT_DIR 4
#define DT_BLK 6
#define DT_REG 8
#define DT_LNK 10
#define DT_SOCK 12
static inline bool dir_emit(struct dir_context *ctx, const char *name, int namelen, u64 ino, unsigned type)
{
    return ctx->actor(ctx, name, namelen, ctx->pos, ino, type);
}

// ---- Size, access, mode and owner changes (open_attr.cpp) and file
// times (utimes.cpp) ----
long vfs_truncate(const struct path *path, loff_t length);
long do_sys_truncate(const char *pathname, loff_t length);
long do_sys_ftruncate(unsigned int fd, loff_t length, int small);
int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len);
int ksys_fallocate(int fd, int mode, loff_t offset, loff_t len);
long do_faccessat(int dfd, const char *filename, int mode, int flags);
int chmod_common(const struct path *path, umode_t mode);
int vfs_fchmod(struct file *file, umode_t mode);
int do_fchmodat(int dfd, const char *filename, umode_t mode, unsigned int flags);
int chown_common(const struct path *path, uid_t user, gid_t group);
int do_fchownat(int dfd, const char *filename, uid_t user, gid_t group, int flag);
int vfs_fchown(struct file *file, uid_t user, gid_t group);
int ksys_fchown(unsigned int fd, uid_t user, gid_t group);
#define FALLOC_FL_KEEP_SIZE 0x01
#define FALLOC_FL_PUNCH_HOLE 0x02
#define FALLOC_FL_NO_HIDE_STALE 0x04
#define FALLOC_FL_COLLAPSE_RANGE 0x08
#define FALLOC_FL_ZERO_RANGE 0x10
#define FALLOC_FL_INSERT_RANGE 0x20
#define FALLOC_FL_UNSHARE_RANGE 0x40
#define FALLOC_FL_SUPPORTED_MASK 0x7f
#define AT_EACCESS 0x200
#define UTIME_NOW ((1l << 30) - 1l)
#define UTIME_OMIT ((1l << 30) - 2l)
int vfs_utimes(const struct path *path, struct timespec64 *times);
long do_utimes(int dfd, const char *filename, struct timespec64 *times, int flags);

// Bad inodes and cache dropping.
void make_bad_inode(struct inode *inode);
bool is_bad_inode(struct inode *inode);
void iget_failed(struct inode *inode);
void drop_pagecache_sb(struct super_block *sb, void *unused);

// Sync (fs/sync.cpp).
void ksys_sync(void);
void emergency_sync(void);
int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync);
int vfs_fsync(struct file *file, int datasync);
int sync_file_range(struct file *file, loff_t offset, loff_t nbytes, unsigned int flags);
int ksys_sync_file_range(int fd, loff_t offset, loff_t nbytes, unsigned int flags);
