#pragma once
// The per-inode cache of what logical blocks are: written, unwritten,
// delayed or holes.
#include "ext4.h"

enum {
    ES_WRITTEN_B,
    ES_UNWRITTEN_B,
    ES_DELAYED_B,
    ES_HOLE_B,
    ES_REFERENCED_B,
    ES_FLAGS
};
#define ES_SHIFT (sizeof(ext4_fsblk_t) * 8 - ES_FLAGS)
#define ES_MASK (~((ext4_fsblk_t)0) << ES_SHIFT)
#define EXTENT_STATUS_WRITTEN (1u << ES_WRITTEN_B)
#define EXTENT_STATUS_UNWRITTEN (1u << ES_UNWRITTEN_B)
#define EXTENT_STATUS_DELAYED (1u << ES_DELAYED_B)
#define EXTENT_STATUS_HOLE (1u << ES_HOLE_B)
#define EXTENT_STATUS_REFERENCED (1u << ES_REFERENCED_B)
#define ES_TYPE_MASK ((ext4_fsblk_t)(EXTENT_STATUS_WRITTEN | EXTENT_STATUS_UNWRITTEN | EXTENT_STATUS_DELAYED | \
                                     EXTENT_STATUS_HOLE) << ES_SHIFT)

static inline unsigned int ext4_es_status(const struct extent_status *es) { return es->es_pblk >> ES_SHIFT; }
static inline unsigned int ext4_es_type(const struct extent_status *es) { return (es->es_pblk & ES_TYPE_MASK) >> ES_SHIFT; }
static inline bool ext4_es_is_written(const struct extent_status *es) { return ext4_es_type(es) & EXTENT_STATUS_WRITTEN; }
static inline bool ext4_es_is_unwritten(const struct extent_status *es) { return ext4_es_type(es) & EXTENT_STATUS_UNWRITTEN; }
static inline bool ext4_es_is_delayed(const struct extent_status *es) { return ext4_es_type(es) & EXTENT_STATUS_DELAYED; }
static inline bool ext4_es_is_hole(const struct extent_status *es) { return ext4_es_type(es) & EXTENT_STATUS_HOLE; }
static inline bool ext4_es_is_mapped(const struct extent_status *es) { return ext4_es_is_written(es) || ext4_es_is_unwritten(es); }
static inline bool ext4_es_is_delonly(const struct extent_status *es) { return ext4_es_is_delayed(es) && !ext4_es_is_unwritten(es); }
static inline bool ext4_es_is_referenced(const struct extent_status *es) { return ext4_es_status(es) & EXTENT_STATUS_REFERENCED; }
static inline ext4_fsblk_t ext4_es_pblock(const struct extent_status *es) { return es->es_pblk & ~ES_MASK; }
static inline ext4_lblk_t ext4_es_end(const struct extent_status *es) { return es->es_lblk + es->es_len - 1; }
static inline void ext4_es_store_pblock_status(struct extent_status *es, ext4_fsblk_t pb, unsigned int status)
{
    es->es_pblk = ((ext4_fsblk_t)status << ES_SHIFT) | (pb & ~ES_MASK);
}

void ext4_es_init_tree(struct ext4_es_tree *tree);
void ext4_es_insert_extent(struct inode *inode, ext4_lblk_t lblk, ext4_lblk_t len, ext4_fsblk_t pblk,
                           unsigned int status);
void ext4_es_cache_extent(struct inode *inode, ext4_lblk_t lblk, ext4_lblk_t len, ext4_fsblk_t pblk,
                          unsigned int status);
int ext4_es_lookup_extent(struct inode *inode, ext4_lblk_t lblk, ext4_lblk_t *next_lblk, struct extent_status *es);
void ext4_es_remove_extent(struct inode *inode, ext4_lblk_t lblk, ext4_lblk_t len);
void ext4_es_find_extent_range(struct inode *inode, bool (*matching_fn)(const struct extent_status *es),
                               ext4_lblk_t lblk, ext4_lblk_t end, struct extent_status *es);
bool ext4_es_scan_range(struct inode *inode, bool (*matching_fn)(const struct extent_status *es), ext4_lblk_t lblk,
                        ext4_lblk_t end);
void ext4_clear_inode_es(struct inode *inode);

int ext4_init_es(void);
void ext4_exit_es(void);
int ext4_es_register_shrinker(struct ext4_sb_info *sbi);
void ext4_es_unregister_shrinker(struct ext4_sb_info *sbi);
unsigned long ext4_es_count(struct shrinker *shrink, struct shrink_control *sc);
unsigned long ext4_es_scan(struct shrinker *shrink, struct shrink_control *sc);
struct seq_file;
int ext4_seq_es_shrinker_info_show(struct seq_file *seq, void *v);
