#pragma once
// A superblock with the caches' fields set up, for tests that build
// inodes and dentries without a file-system type.
#include <norix/dcache.h>
#include <norix/string.h>

struct test_sb {
    struct super_block sb = {};
    struct super_operations ops = {};
    struct file_system_type type = {};

    test_sb()
    {
        sb.s_op = &ops;
        type.name = "testfs";
        sb.s_type = &type;
        sb.s_flags = SB_ACTIVE;
        sb.s_blocksize_bits = 12;
        init_rwsem(&sb.s_umount);
        mutex_init(&sb.s_vfs_rename_mutex);
        spin_lock_init(&sb.s_inode_list_lock);
        INIT_LIST_HEAD(&sb.s_inodes);
        INIT_LIST_HEAD(&sb.s_mounts);
        INIT_HLIST_BL_HEAD(&sb.s_roots);
        strcpy(sb.s_id, "testfs");
        (void)list_lru_init(&sb.s_dentry_lru);
        (void)list_lru_init(&sb.s_inode_lru);
    }
    ~test_sb()
    {
        list_lru_destroy(&sb.s_dentry_lru);
        list_lru_destroy(&sb.s_inode_lru);
    }
};

// Sizes the hash tables and makes the caches once per test binary.
void vfs_test_caches_init();
long nr_dentry_sum();
long nr_dentry_negative_sum();
long nr_unused_inodes_sum();
extern time64_t vfs_test_now;
