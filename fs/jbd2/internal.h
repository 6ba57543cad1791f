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
