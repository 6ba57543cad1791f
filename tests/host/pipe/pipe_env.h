#pragma once
// Pipes over a small page allocator, with files that are only what the
// ring needs (flags, mode, the pipe) and kernel-memory iterators.
#include <norix/pipe_fs_i.h>
#include <norix/file.h>
#include <norix/fs.h>
#include <norix/cred.h>
#include <norix/sched.h>
#include <norix/uio.h>
#include <string>

// One test's pipe with a reading and a writing file.
struct pipe_env {
    struct super_block sb = {};
    struct inode inode = {};
    struct file rd = {}, wr = {};
    struct pipe_inode_info *pipe = nullptr;
    explicit pipe_env(unsigned int wr_flags = 0);
    ~pipe_env();
    ssize_t write(const std::string &s);
    ssize_t read(std::string *out, size_t n);
};

// Pages the allocator has handed out and not got back.
long pages_in_use();
// The signals pipe code sent, the last one.
extern int last_signal;
extern int signals_sent;
// Whether capable() says yes.
extern bool test_capable;
// A user of the test's own, so that charges can be checked.
extern struct user_struct test_user;
void test_task_init();
