#pragma once
// What the journal's own files share and do not export.
#include <norix/jbd2.h>

#include <norix/genhd.h>

extern struct proc_dir_entry *proc_jbd2_stats;
void jbd2_stats_proc_init(journal_t *journal);
void jbd2_stats_proc_exit(journal_t *journal);
int jbd2_journal_create_slab(size_t slab_size);
void jbd2_journal_destroy_slabs(void);
int jbd2_write_superblock(journal_t *journal, blk_opf_t write_flags);

// Caches of the write side (journal_load.cpp).
extern struct kmem_cache *jbd2_journal_head_cache;
extern struct kmem_cache *jbd2_handle_cache;
extern struct kmem_cache *jbd2_inode_cache;
extern struct kmem_cache *transaction_cache;

// transaction.cpp
void jbd2_get_transaction(journal_t *journal, transaction_t *transaction);
void jbd2_journal_free_transaction(transaction_t *transaction);
int __jbd2_journal_force_commit(journal_t *journal);
// transaction_buffers.cpp
void __jbd2_journal_temp_unlink_buffer(struct journal_head *jh);
// commit.cpp: completion of log-block writes.
void journal_end_buffer_io_sync(struct buffer_head *bh, int uptodate);
// fast commit state changes shared with the commit.
void jbd2_journal_kill_thread(journal_t *journal);
