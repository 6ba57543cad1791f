#pragma once
// What ext4 asks of the journal.
#include "ext4.h"

journal_t *jbd2_journal_init_inode(struct inode *inode);
[[nodiscard]] int jbd2_journal_load(journal_t *journal);
int jbd2_journal_destroy(journal_t *journal);
int jbd2_journal_wipe(journal_t *journal, int write);
int jbd2_journal_flush(journal_t *journal, unsigned int flags);
int jbd2_journal_errno(journal_t *journal);
int jbd2_journal_clear_err(journal_t *journal);
void jbd2_journal_update_sb_errno(journal_t *journal);
int jbd2_journal_set_features(journal_t *journal, unsigned long compat, unsigned long ro, unsigned long incompat);
void jbd2_journal_clear_features(journal_t *journal, unsigned long compat, unsigned long ro, unsigned long incompat);
int jbd2_journal_check_available_features(journal_t *journal, unsigned long compat, unsigned long ro,
                                          unsigned long incompat);
void jbd2_journal_lock_updates(journal_t *journal);
void jbd2_journal_unlock_updates(journal_t *journal);
// The journal's private pointer: the mounted volume.
void ext4_journal_attach(journal_t *journal, struct super_block *sb);

#define JBD2_FEATURE_COMPAT_CHECKSUM 0x00000001
#define JBD2_FEATURE_INCOMPAT_REVOKE 0x00000001
#define JBD2_FEATURE_INCOMPAT_64BIT 0x00000002
#define JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT 0x00000004
#define JBD2_FEATURE_INCOMPAT_CSUM_V2 0x00000008
#define JBD2_FEATURE_INCOMPAT_CSUM_V3 0x00000010

int ext4_load_and_init_journal(struct super_block *sb, struct ext4_super_block *es, dev_t journal_devnum);
int ext4_mark_recovery_complete(struct super_block *sb, struct ext4_super_block *es);
struct inode *ext4_get_journal_inode(struct super_block *sb, unsigned int journal_inum);
int ext4_commit_super(struct super_block *sb);
void ext4_update_super_errors(struct super_block *sb);
