#pragma once
// tmpfs: the memory-backed file system behind shared anonymous memory,
// memfd and the internal mount on which the kernel creates unlinked files.
#include <norix/fs.h>
#include <norix/mm.h>
#include <norix/libfs.h>
#include <norix/mm_fault.h>
#include <norix/percpu_counter.h>
#include <norix/spinlock.h>
#include <norix/time64.h>
#include <norix/uidgid.h>

struct fs_context;
struct vfsmount;
struct kstatfs;
struct export_operations;
struct ucounts;

#define TMPFS_MAGIC 0x01021994
// Inode space charged per inode and per extra hard link.
#define BOGO_INODE_SIZE 1024
// Directory size: 40 for a new one, 20 per entry.
#define BOGO_DIRENT_SIZE 20
// The largest inode limit nr_inodes= accepts.
#define SHMEM_MAX_INODES 0x3fffffUL
// Short symlink targets (up to this many bytes with the NUL) stay in memory.
#define SHORT_SYMLINK_LEN 128
// Every page index fits 32 bits.
#define SHMEM_MAX_BYTES ((loff_t)0xFFFFFFFFULL << PAGE_SHIFT)

#define SHMEM_SEEN_BLOCKS (1u << 0)
#define SHMEM_SEEN_INODES (1u << 1)
#define SHMEM_SEEN_HUGE (1u << 2)
#define SHMEM_SEEN_INUMS (1u << 3)
#define SHMEM_SEEN_NOSWAP (1u << 4)

// File seals.
#define F_SEAL_SEAL 0x0001
#define F_SEAL_SHRINK 0x0002
#define F_SEAL_GROW 0x0004
#define F_SEAL_WRITE 0x0008
#define F_SEAL_FUTURE_WRITE 0x0010
#define F_SEAL_EXEC 0x0020
#define F_ALL_SEALS 0x3f

// Attribute flags of the chattr interface that tmpfs keeps.
#define FS_IMMUTABLE_FL 0x00000010
#define FS_APPEND_FL 0x00000020
#define FS_NODUMP_FL 0x00000040
#define FS_NOATIME_FL 0x00000080
#define SHMEM_FL_USER_VISIBLE 0x0003DFFF
#define SHMEM_FL_USER_MODIFIABLE (FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL | FS_NOATIME_FL)
#define SHMEM_FL_INHERITED (FS_NODUMP_FL | FS_NOATIME_FL)

struct shmem_quota_limits {
    u64 usrquota_bhardlimit, usrquota_ihardlimit, grpquota_bhardlimit, grpquota_ihardlimit;
};

struct shmem_options {
    unsigned long long blocks;
    unsigned long long inodes;
    void *mpol;
    kuid_t uid;
    kgid_t gid;
    umode_t mode;
    bool full_inums;
    int huge;
    int seen;
    bool noswap;
    unsigned short quota_types;
    struct shmem_quota_limits qlimits;
};

struct shmem_sb_info {
    unsigned long max_blocks;
    struct percpu_counter used_blocks;
    unsigned long max_inodes;
    unsigned long free_ispace;
    raw_spinlock_t stat_lock;
    umode_t mode;
    unsigned char huge;
    kuid_t uid;
    kgid_t gid;
    bool full_inums;
    bool noswap;
    ino_t next_ino;
    ino_t *ino_batch; // per-CPU
    void *mpol;
    spinlock_t shrinklist_lock;
    struct list_head shrinklist;
    unsigned long shrinklist_len;
    struct shmem_quota_limits qlimits;
};

struct shmem_inode_info {
    spinlock_t lock;
    unsigned int seals;
    unsigned long flags;
    unsigned long alloced;
    unsigned long swapped;
    unsigned long fallocend;
    struct list_head shrinklist;
    struct list_head swaplist;
    atomic_t stop_eviction;
    struct timespec64 i_crtime;
    unsigned int fsflags;
    struct offset_ctx dir_offsets;
    // A short symlink's target, when it is kept in memory.
    char *link;
    struct inode vfs_inode;
};

// A fallocate or hole punch in progress, published in the inode's i_private.
struct shmem_falloc {
    wait_queue_head_t *waitq;
    pgoff_t start;
    pgoff_t next;
    pgoff_t nr_falloced;
    pgoff_t nr_unswapped;
};

enum sgp_type {
    SGP_READ,
    SGP_NOALLOC,
    SGP_CACHE,
    SGP_WRITE,
    SGP_FALLOC,
};

static inline struct shmem_inode_info *SHMEM_I(struct inode *inode)
{
    return container_of(inode, struct shmem_inode_info, vfs_inode);
}
static inline struct shmem_sb_info *SHMEM_SB(struct super_block *sb) { return (struct shmem_sb_info *)sb->s_fs_info; }

extern struct vfsmount *shm_mnt;
extern struct file_system_type shmem_fs_type;
extern const struct address_space_operations shmem_aops;
extern const struct file_operations shmem_file_operations;
extern const struct inode_operations shmem_inode_operations;
// File handles (mm/shmem_export.cpp).
extern const struct export_operations shmem_export_ops;
extern const struct inode_operations shmem_dir_inode_operations;
extern const struct inode_operations shmem_special_inode_operations;
extern const struct inode_operations shmem_short_symlink_operations;
extern const struct inode_operations shmem_symlink_inode_operations;
extern const struct vm_operations_struct shmem_vm_ops;
extern const struct vm_operations_struct shmem_anon_vm_ops;

static inline bool shmem_mapping(struct address_space *mapping) { return mapping && mapping->a_ops == &shmem_aops; }
static inline bool shmem_file(struct file *file) { return file && shmem_mapping(file->f_mapping); }
bool vma_is_anon_shmem(struct vm_area_struct *vma);
bool vma_is_shmem(struct vm_area_struct *vma);

void shmem_init(void);
int shmem_init_fs_context(struct fs_context *fc);

// Superblock and inodes.
struct inode *__shmem_get_inode(struct mnt_idmap *idmap, struct super_block *sb, struct inode *dir, umode_t mode,
                                dev_t dev, unsigned long flags);
int shmem_reserve_inode(struct super_block *sb, ino_t *inop);
void shmem_free_inode(struct super_block *sb, size_t freed_ispace);
int shmem_statfs(struct dentry *dentry, struct kstatfs *buf);
void shmem_evict_inode(struct inode *inode);

// Page cache and accounting.
int shmem_get_folio_gfp(struct inode *inode, pgoff_t index, struct folio **foliop, enum sgp_type sgp, gfp_t gfp,
                        struct vm_area_struct *vma, struct vm_fault *vmf, vm_fault_t *fault_type);
int shmem_get_folio(struct inode *inode, pgoff_t index, struct folio **foliop, enum sgp_type sgp);
int shmem_add_to_page_cache(struct folio *folio, struct address_space *mapping, pgoff_t index, void *expected,
                            gfp_t gfp, struct mm_struct *charge_mm);
int shmem_inode_acct_block(struct inode *inode, long pages);
void shmem_inode_unacct_blocks(struct inode *inode, long pages);
void shmem_recalc_inode(struct inode *inode, long alloced, long swapped);
bool shmem_charge(struct inode *inode, long pages);
void shmem_uncharge(struct inode *inode, long pages);
void shmem_undo_range(struct inode *inode, loff_t lstart, loff_t lend, bool unfalloc);
void shmem_truncate_range(struct inode *inode, loff_t lstart, loff_t lend);
long shmem_fallocate(struct file *file, int mode, loff_t offset, loff_t len);
vm_fault_t shmem_fault(struct vm_fault *vmf);
int shmem_writepage(struct page *page, struct writeback_control *wbc);
// The swap side of tmpfs pages.
int shmem_writepage_swap(struct folio *folio, struct writeback_control *wbc);
int shmem_swapin_folio(struct inode *inode, pgoff_t index, struct folio **foliop, enum sgp_type sgp, gfp_t gfp,
                       struct vm_area_struct *vma, vm_fault_t *fault_type);
void shmem_swaplist_evict(struct shmem_inode_info *info);
int shmem_unuse(unsigned int type);
unsigned long shmem_swap_usage(struct vm_area_struct *vma);
unsigned long shmem_partial_swap_usage(struct address_space *mapping, pgoff_t start, pgoff_t end);
struct folio *shmem_read_folio_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp);
struct page *shmem_read_mapping_page_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp);

// Files and in-kernel users.
struct file *shmem_file_setup(const char *name, loff_t size, unsigned long flags);
struct file *shmem_kernel_file_setup(const char *name, loff_t size, unsigned long flags);
struct file *shmem_file_setup_with_mnt(struct vfsmount *mnt, const char *name, loff_t size, unsigned long flags);
int shmem_zero_setup(struct vm_area_struct *vma);
int shmem_lock(struct file *file, int lock, struct ucounts *ucounts);
void shmem_unlock_mapping(struct address_space *mapping);

// The options as parsed, for tests and the root file-system set-up.
int shmem_parse_options(struct fs_context *fc, void *data);
