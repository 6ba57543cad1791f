#pragma once
// What a mount request asks, collected while its options are parsed.
#include "ext4.h"

#define EXT4_GIVEN_DATAJ (1 << 2)
#define EXT4_GIVEN_JOURNAL_DEV (1 << 4)
#define EXT4_GIVEN_JOURNAL_IOPRIO (1 << 5)
#define EXT4_GIVEN_s_want_extra_isize (1 << 7)
#define EXT4_GIVEN_s_max_batch_time (1 << 8)
#define EXT4_GIVEN_s_min_batch_time (1 << 9)
#define EXT4_GIVEN_s_inode_readahead_blks (1 << 10)
#define EXT4_GIVEN_s_li_wait_mult (1 << 11)
#define EXT4_GIVEN_s_max_dir_size_kb (1 << 12)
#define EXT4_GIVEN_s_stripe (1 << 13)
#define EXT4_GIVEN_s_resuid (1 << 14)
#define EXT4_GIVEN_s_resgid (1 << 15)
#define EXT4_GIVEN_s_commit_interval (1 << 16)
#define EXT4_GIVEN_s_fc_debug_max_replay (1 << 17)
#define EXT4_GIVEN_s_sb_block (1 << 18)
#define EXT4_GIVEN_mb_optimize_scan (1 << 19)

struct ext4_fs_context {
    char *s_qf_names[3];
    int s_jquota_fmt;
    unsigned short qname_spec;
    unsigned long vals_s_flags;
    unsigned long mask_s_flags;
    unsigned long journal_devnum;
    unsigned long s_commit_interval;
    unsigned long s_stripe;
    unsigned int s_inode_readahead_blks;
    unsigned int s_want_extra_isize;
    unsigned int s_li_wait_mult;
    unsigned int s_max_dir_size_kb;
    unsigned int journal_ioprio;
    unsigned int vals_s_mount_opt;
    unsigned int mask_s_mount_opt;
    unsigned int vals_s_mount_opt2;
    unsigned int mask_s_mount_opt2;
    unsigned int opt_flags;
    unsigned int given; // EXT4_GIVEN_* bits: which valued options were given
    u32 s_max_batch_time;
    u32 s_min_batch_time;
    kuid_t s_resuid_k;
    u32 s_resuid;
    u32 s_resgid;
    ext4_fsblk_t s_sb_block;
    int mb_optimize_scan;
};

extern const struct fs_parameter_spec ext4_param_specs[];
int ext4_parse_param(struct fs_context *fc, struct fs_parameter *param);
void ext4_set_def_opts(struct super_block *sb, struct ext4_super_block *es);
int ext4_check_opt_consistency(struct fs_context *fc, struct super_block *sb);
void ext4_apply_options(struct fs_context *fc, struct super_block *sb);
int parse_apply_sb_mount_options(struct super_block *sb, struct fs_context *mount_fc);
int _ext4_show_options(struct seq_file *seq, struct super_block *sb, int nodefs);
int ext4_show_options(struct seq_file *seq, struct dentry *root);
int ext4_seq_options_show(struct seq_file *seq, void *offset);
