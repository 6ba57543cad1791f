#pragma once
// A task with its own descriptor table and a small in-memory file system
// (regular files over a byte vector, directories over a name list), for
// tests of the open-file code without the walk or the mount tree.
#include <norix/file.h>
#include "../../../fs/internal.h"
#include <norix/dcache.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/syscalls.h>
#include <norix/cred.h>
#include <norix/uaccess.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

struct mem_entry {
    std::string name;
    u64 ino;
    unsigned type;
};

struct mem_inode {
    struct inode inode = {};
    struct dentry dentry = {};
    std::vector<char> data;
    std::vector<mem_entry> entries; // for a directory
    int releases = 0;
};

// One test's process: a task, its signal record and its table.
struct files_task {
    struct task_struct task = {};
    struct signal_struct sig = {};
    struct super_block sb = {};
    files_task();
    ~files_task();
    // A regular file or a directory; the inode lives as long as the task.
    mem_inode *make_file(const std::string &contents = "");
    mem_inode *make_dir(const std::vector<mem_entry> &entries);
    // Opens the inode and installs it at the lowest free descriptor.
    int open(mem_inode *mi, int flags);
    struct file *open_file(mem_inode *mi, int flags);
    std::vector<mem_inode *> inodes;
};

extern const struct file_operations mem_file_fops;
extern const struct file_operations mem_dir_fops;
extern int dput_calls;
extern int last_sig_sent;
extern bool test_capable;
// Runs the releases queued on the delayed list and as task work.
void files_run_deferred();
// User addresses for a test's buffers.
constexpr unsigned long UBASE = 0x10000000;
