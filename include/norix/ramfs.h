#pragma once
// The RAM file system: files are page-cache pages and directories the
// cached dentries themselves.
#include <norix/fs.h>

struct fs_context;
struct fs_parameter_spec;

#define RAMFS_MAGIC 0x858458f6

extern struct file_system_type ramfs_fs_type;
extern const struct fs_parameter_spec ramfs_fs_parameters[];
extern const struct file_operations ramfs_file_operations;
extern const struct inode_operations ramfs_file_inode_operations;
int ramfs_init_fs_context(struct fs_context *fc);
void ramfs_kill_sb(struct super_block *sb);
struct inode *ramfs_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, dev_t dev);
