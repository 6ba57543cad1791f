#pragma once
// The multiblock allocator: per-group free-space pictures (the in-core
// bitmap and its buddy of aligned power-of-two chunks) and the primitives
// that keep them and the group counters in step. All positions are
// group-relative cluster numbers.
#include "ext4.h"
#include <norix/mm_types.h>

struct ext4_free_extent {
    ext4_lblk_t fe_logical;
    ext4_grpblk_t fe_start;
    ext4_group_t fe_group;
    ext4_grpblk_t fe_len;
};

// A loaded group: the two pictures and the pages that hold them.
struct ext4_buddy {
    struct page *bd_buddy_page;
    void *bd_buddy;
    struct page *bd_bitmap_page;
    void *bd_bitmap;
    struct ext4_group_info *bd_info;
    struct super_block *bd_sb;
    u16 bd_blkbits;
    ext4_group_t bd_group;
};

// Bits in bitmap blocks are numbered little-endian within each byte, which
// byte access gives on any host.
static inline int mb_test_bit(int bit, const void *addr)
{
    return (((const u8 *)addr)[bit >> 3] >> (bit & 7)) & 1;
}
static inline void mb_set_bit(int bit, void *addr) { ((u8 *)addr)[bit >> 3] |= (u8)(1u << (bit & 7)); }
static inline void mb_clear_bit(int bit, void *addr) { ((u8 *)addr)[bit >> 3] &= (u8)~(1u << (bit & 7)); }
int mb_find_next_zero_bit(const void *addr, int max, int start);
int mb_find_next_bit(const void *addr, int max, int start);
void mb_set_bits(void *bm, int cur, int len);
void mb_clear_bits(void *bm, int cur, int len);

// Group-info geometry and list upkeep.
void ext4_mb_init_geometry(struct ext4_sb_info *sbi, unsigned int blocksize_bits);
static inline int ext4_mb_num_orders(struct super_block *sb) { return sb->s_blocksize_bits + 2; }
static inline bool ext4_mb_grp_need_init(const struct ext4_group_info *grp)
{
    return test_bit(EXT4_GROUP_INFO_NEED_INIT_BIT, &grp->bb_state);
}
static inline bool ext4_mb_grp_bbitmap_corrupt(const struct ext4_group_info *grp)
{
    return test_bit(EXT4_GROUP_INFO_BBITMAP_CORRUPT_BIT, &grp->bb_state);
}

// Buddy primitives (mballoc_buddy.cpp); the group lock is held.
void *mb_find_buddy(struct ext4_buddy *e4b, int order, int *max);
int mb_find_order_for_block(struct ext4_buddy *e4b, int block);
int mb_find_extent(struct ext4_buddy *e4b, int block, int needed, struct ext4_free_extent *ex);
int mb_mark_used(struct ext4_buddy *e4b, struct ext4_free_extent *ex);
void mb_free_blocks(struct inode *inode, struct ext4_buddy *e4b, int first, int count);
void ext4_mb_generate_buddy(struct super_block *sb, void *buddy, void *bitmap, ext4_group_t group,
                            struct ext4_group_info *grp);
void mb_set_largest_free_order(struct super_block *sb, struct ext4_group_info *grp);
void mb_update_avg_fragment_size(struct super_block *sb, struct ext4_group_info *grp);
void ext4_mb_rebuild_buddy(struct ext4_buddy *e4b);
u64 ext4_mb_discard_pa_seq_sum(void);
u64 ext4_mb_discard_pa_seq_this_cpu(void);
void mb_bump_discard_seq(void);

// A preallocation: clusters taken out of the buddy for later requests of
// one file (inode PA) or of one CPU's small files (group PA).
#define MB_INODE_PA 0
#define MB_GROUP_PA 1
struct ext4_prealloc_space {
    union {
        struct rb_node inode_node;
        struct list_head lg_list;
    } pa_node;
    struct list_head pa_group_list;
    union {
        struct list_head pa_tmp_list;
        struct callback_head pa_rcu;
    } u;
    spinlock_t pa_lock;
    atomic_t pa_count;
    unsigned int pa_deleted;
    ext4_fsblk_t pa_pstart;
    ext4_lblk_t pa_lstart;
    ext4_grpblk_t pa_len;
    ext4_grpblk_t pa_free;
    unsigned short pa_type;
    union {
        rwlock_t *inode_lock;
        spinlock_t *lg_lock;
    } pa_node_lock;
    struct inode *pa_inode;
};
void ext4_mb_generate_from_pa(struct super_block *sb, void *bitmap, ext4_group_t group);

// The buddy cache (mballoc_load.cpp).
int ext4_mb_init_cache(struct page *page, void *incore, gfp_t gfp);
int ext4_mb_init_group(struct super_block *sb, ext4_group_t group, gfp_t gfp);
int ext4_mb_load_buddy_gfp(struct super_block *sb, ext4_group_t group, struct ext4_buddy *e4b, gfp_t gfp);
int ext4_mb_load_buddy(struct super_block *sb, ext4_group_t group, struct ext4_buddy *e4b);
void ext4_mb_unload_buddy(struct ext4_buddy *e4b);

// Set-up and reports (mballoc_init.cpp).
int ext4_mb_init(struct super_block *sb);
void ext4_mb_release(struct super_block *sb);
int ext4_mballoc_query_range(struct super_block *sb, ext4_group_t group, ext4_grpblk_t start, ext4_grpblk_t end,
                             int (*formatter)(struct super_block *, ext4_group_t, ext4_grpblk_t, ext4_grpblk_t, void *),
                             void *priv);
extern const struct seq_operations ext4_mb_seq_groups_ops;
extern const struct seq_operations ext4_mb_seq_structs_summary_ops;
int ext4_seq_mb_stats_show(struct seq_file *seq, void *offset);

// Discarding free space (mballoc_trim.cpp). FITRIM's range: byte values.
struct fstrim_range {
    u64 start;
    u64 len;
    u64 minlen;
};
#define EXT4_IOC_TRIM 0xC0185879u
int ext4_issue_discard(struct super_block *sb, ext4_group_t block_group, ext4_grpblk_t cluster, int count);
bool ext4_trim_interrupted(void);
ext4_grpblk_t ext4_try_to_trim_range(struct super_block *sb, struct ext4_buddy *e4b, ext4_grpblk_t start,
                                     ext4_grpblk_t max, ext4_grpblk_t minblocks);
int ext4_trim_fs(struct super_block *sb, struct fstrim_range *range);
long ext4_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);

// Allocation requests and the search for free space (mballoc_search.cpp).
#define EXT4_MB_HINT_MERGE 0x0001
#define EXT4_MB_HINT_RESERVED 0x0002
#define EXT4_MB_HINT_METADATA 0x0004
#define EXT4_MB_HINT_FIRST 0x0008
#define EXT4_MB_HINT_BEST 0x0010
#define EXT4_MB_HINT_DATA 0x0020
#define EXT4_MB_HINT_NOPREALLOC 0x0040
#define EXT4_MB_HINT_GROUP_ALLOC 0x0080
#define EXT4_MB_HINT_GOAL_ONLY 0x0100
#define EXT4_MB_HINT_TRY_GOAL 0x0200
#define EXT4_MB_DELALLOC_RESERVED 0x0400
#define EXT4_MB_STREAM_ALLOC 0x0800
#define EXT4_MB_STRICT_CHECK 0x4000
#define EXT4_MB_CR_POWER2_ALIGNED_OPTIMIZED 0x8000
#define EXT4_MB_CR_GOAL_LEN_FAST_OPTIMIZED 0x10000
#define EXT4_MB_CR_BEST_AVAIL_LEN_OPTIMIZED 0x20000

struct ext4_allocation_request {
    struct inode *inode;
    unsigned int len;
    ext4_lblk_t logical;
    ext4_lblk_t lleft;
    ext4_lblk_t lright;
    ext4_fsblk_t goal;
    ext4_fsblk_t pleft;
    ext4_fsblk_t pright;
    unsigned int flags;
};

enum criteria {
    CR_POWER2_ALIGNED,
    CR_GOAL_LEN_FAST,
    CR_BEST_AVAIL_LEN,
    CR_GOAL_LEN_SLOW,
    CR_ANY_FREE,
    EXT4_MB_NUM_CRS
};
#define AC_STATUS_CONTINUE 1
#define AC_STATUS_FOUND 2
#define AC_STATUS_BREAK 3

struct ext4_locality_group;
struct ext4_allocation_context {
    struct inode *ac_inode;
    struct super_block *ac_sb;
    struct ext4_free_extent ac_o_ex;
    struct ext4_free_extent ac_g_ex;
    struct ext4_free_extent ac_b_ex;
    struct ext4_free_extent ac_f_ex;
    ext4_grpblk_t ac_orig_goal_len;
    u32 ac_groups_considered;
    u32 ac_flags;
    u32 ac_groups_linear_remaining;
    u16 ac_groups_scanned;
    u16 ac_found;
    u16 ac_cX_found[EXT4_MB_NUM_CRS];
    u16 ac_tail;
    u16 ac_buddy;
    u8 ac_status;
    u8 ac_criteria;
    u8 ac_2order;
    u8 ac_op;
    struct page *ac_bitmap_page;
    struct page *ac_buddy_page;
    struct ext4_prealloc_space *ac_pa;
    struct ext4_locality_group *ac_lg;
};

int ext4_mb_regular_allocator(struct ext4_allocation_context *ac);
bool ext4_mb_good_group(struct ext4_allocation_context *ac, ext4_group_t group, enum criteria cr);
int ext4_mb_find_by_goal(struct ext4_allocation_context *ac, struct ext4_buddy *e4b);
void ext4_mb_initialize_context(struct ext4_allocation_context *ac, struct ext4_allocation_request *ar);
ext4_group_t ext4_mb_prefetch(struct super_block *sb, ext4_group_t group, unsigned int nr, int *cnt);
void ext4_mb_prefetch_fini(struct super_block *sb, ext4_group_t group, unsigned int nr);
void ext4_mb_selftest(struct super_block *sb, struct inode *inode);
void ext4_mb_normalize_request(struct ext4_allocation_context *ac, struct ext4_allocation_request *ar);
bool ext4_mb_use_preallocated(struct ext4_allocation_context *ac);
void ext4_mb_new_inode_pa(struct ext4_allocation_context *ac);
void ext4_mb_mark_pa_deleted(struct super_block *sb, struct ext4_prealloc_space *pa);
int ext4_mb_release_inode_pa(struct ext4_buddy *e4b, struct buffer_head *bitmap_bh, struct ext4_prealloc_space *pa);
void ext4_discard_preallocations(struct inode *inode, unsigned int needed);
void ext4_mb_collect_stats(struct ext4_allocation_context *ac);
void ext4_mb_release_context(struct ext4_allocation_context *ac);

// Recording a found extent in the on-disk bitmap and descriptor inside the
// caller's handle, and giving it back when that fails (mballoc_mark.cpp).
int ext4_mb_mark_diskspace_used(struct ext4_allocation_context *ac, handle_t *handle, unsigned int reserv_clstrs);
void ext4_discard_allocated_blocks(struct ext4_allocation_context *ac);
int ext4_mb_discard_group_preallocations(struct super_block *sb, ext4_group_t group, int *busy);
int ext4_mb_discard_preallocations(struct super_block *sb, int needed);

// The allocator's entry: clusters for a file's data or metadata, recorded
// on disk inside the caller's handle (mballoc_new.cpp).
ext4_fsblk_t ext4_mb_new_blocks(handle_t *handle, struct ext4_allocation_request *ar, int *errp);
