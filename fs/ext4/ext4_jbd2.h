#pragma once
// What ext4 asks of the journal.
#include "ext4.h"
#include <norix/jbd2.h>

// Handles cannot start while the journal is flushed home.
void jbd2_journal_lock_updates(journal_t *journal);
void jbd2_journal_unlock_updates(journal_t *journal);

int ext4_load_and_init_journal(struct super_block *sb, struct ext4_super_block *es, dev_t journal_devnum);
int ext4_mark_recovery_complete(struct super_block *sb, struct ext4_super_block *es);
void ext4_init_journal_params(struct super_block *sb, journal_t *journal);
struct inode *ext4_get_journal_inode(struct super_block *sb, unsigned int journal_inum);
int ext4_commit_super(struct super_block *sb);
void ext4_update_super_errors(struct super_block *sb);
