// Descriptor tables: allocation order, growth, limits, dup and the copy at
// fork.
#include "files_env.h"
#include <host/layer.h>

static struct fdtable *fdt() { return files_fdtable(current->files); }

TEST(FdTable, LowestFreeDescriptorAndSearchHint)
{
    files_task t;
    mem_inode *mi = t.make_file();
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(t.open(mi, O_RDONLY), i);
    EXPECT_EQ(t.open(mi, O_RDONLY), 3);
    EXPECT_EQ(sys_close(1), 0);
    EXPECT_EQ(sys_close(1), -EBADF);
    EXPECT_EQ(t.open(mi, O_RDONLY), 1);
    // A search from 10 leaves the hint alone: the next open still gets 4.
    struct file *f = fget(0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f_dupfd(10, f, 0), 10);
    fput(f);
    EXPECT_EQ(t.open(mi, O_RDONLY), 4);
}

TEST(FdTable, GrowthSizesAndNrOpen)
{
    files_task t;
    mem_inode *mi = t.make_file();
    for (int i = 0; i < NR_OPEN_DEFAULT; i++)
        ASSERT_EQ(t.open(mi, O_RDONLY), i);
    EXPECT_EQ(fdt()->max_fds, (unsigned)NR_OPEN_DEFAULT);
    EXPECT_EQ(t.open(mi, O_RDONLY), NR_OPEN_DEFAULT);
    EXPECT_EQ(fdt()->max_fds, 256u);
    // Descriptor 256 needs 512 slots.
    struct file *f = fget(0);
    EXPECT_EQ(replace_fd(256, f, 0), 256);
    EXPECT_EQ(fdt()->max_fds, 512u);

    unsigned int saved = sysctl_nr_open;
    sysctl_nr_open = 1000;
    EXPECT_EQ(replace_fd(600, f, 0), 600);
    EXPECT_EQ(fdt()->max_fds, 1024u); // ((1000 - 1) | 31) + 1
    EXPECT_EQ(replace_fd(999, f, 0), 999); // fits: not tested against nr_open again
    EXPECT_EQ(replace_fd(1024, f, 0), -EMFILE); // would have to grow
    sysctl_nr_open = saved;
    fput(f);
}

TEST(FdTable, RlimitNofile)
{
    files_task t;
    mem_inode *mi = t.make_file();
    t.sig.rlim[RLIMIT_NOFILE].rlim_cur = 2;
    ASSERT_EQ(t.open(mi, O_RDONLY), 0);
    ASSERT_EQ(t.open(mi, O_RDONLY), 1);
    EXPECT_EQ(t.open(mi, O_RDONLY), -EMFILE);
    EXPECT_EQ(sys_dup(0), -EMFILE);
    EXPECT_EQ(sys_dup2(0, 2), -EBADF);
    EXPECT_EQ(sys_dup3(0, 5, 0), -EBADF);
    struct file *f = fget(0);
    EXPECT_EQ(f_dupfd(2, f, 0), -EINVAL);
    fput(f);
}

TEST(FdTable, Dup2OverAnOpenDescriptorClosesIt)
{
    files_task t;
    mem_inode *a = t.make_file("a"), *b = t.make_file("b");
    ASSERT_EQ(t.open(a, O_RDONLY), 0);
    ASSERT_EQ(t.open(b, O_RDONLY), 1);
    EXPECT_EQ(sys_dup2(0, 1), 1);
    files_run_deferred();
    EXPECT_EQ(b->releases, 1);
    struct file *f = fget(1);
    EXPECT_EQ(f->f_inode, &a->inode);
    EXPECT_EQ(file_count(f), 3); // two descriptors and this lookup
    fput(f);

    // dup2 onto itself: the descriptor if open, else EBADF.
    EXPECT_EQ(sys_dup2(1, 1), 1);
    EXPECT_EQ(sys_dup2(7, 7), -EBADF);
    EXPECT_EQ(sys_dup3(1, 1, 0), -EINVAL);
    EXPECT_EQ(sys_dup3(0, 3, O_CLOEXEC | O_RDWR), -EINVAL);
    EXPECT_EQ(sys_dup3(9, 3, 0), -EBADF);
    EXPECT_EQ(sys_dup3(0, 3, O_CLOEXEC), 3);
    EXPECT_TRUE(get_close_on_exec(3));
    EXPECT_FALSE(get_close_on_exec(1));
}

TEST(FdTable, Dup2OntoReservedDescriptorIsBusy)
{
    files_task t;
    mem_inode *mi = t.make_file();
    ASSERT_EQ(t.open(mi, O_RDONLY), 0);
    int reserved = get_unused_fd_flags(0);
    ASSERT_EQ(reserved, 1);
    EXPECT_EQ(sys_dup2(0, reserved), -EBUSY);
    // A child forked now does not inherit the reservation.
    int err = 0;
    struct files_struct *child = dup_fd(current->files, ~0u, &err);
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(test_bit(0, child->fdt->open_fds));
    EXPECT_FALSE(test_bit(1, child->fdt->open_fds));
    put_files_struct(child);
    put_unused_fd(reserved);
    EXPECT_EQ(t.open(mi, O_RDONLY), 1);
}

TEST(FdTable, ForkCopiesAndExitDropsReferences)
{
    files_task t;
    mem_inode *mi = t.make_file();
    for (int i = 0; i < NR_OPEN_DEFAULT + 8; i++)
        ASSERT_EQ(t.open(mi, O_RDONLY), i);
    ASSERT_EQ(sys_close(5), 0);
    int err = 0;
    struct files_struct *child = dup_fd(current->files, ~0u, &err);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->fdt->max_fds, 256u);
    EXPECT_EQ(file_count(child->fdt->fd[0]), 2);
    EXPECT_EQ(child->fdt->fd[5], nullptr);
    put_files_struct(child);
    files_run_deferred();
    EXPECT_EQ(mi->releases, 1); // only descriptor 5's file
    EXPECT_EQ(file_count(fdt()->fd[0]), 1);
}

TEST(FdTable, ForkCopyFailureLeavesTheParentIntact)
{
    files_task t;
    mem_inode *mi = t.make_file();
    for (int i = 0; i < NR_OPEN_DEFAULT + 8; i++)
        ASSERT_EQ(t.open(mi, O_RDONLY), i);
    long live = host_live_allocs();
    for (int n = 0; n < 3; n++) {
        host_fail_alloc_after(n);
        int err = 0;
        EXPECT_EQ(dup_fd(current->files, ~0u, &err), nullptr);
        EXPECT_EQ(err, -ENOMEM);
        host_fail_alloc_after(-1);
    }
    EXPECT_EQ(host_live_allocs(), live);
    EXPECT_EQ(file_count(fdt()->fd[0]), 1);
}

TEST(FdTable, GrowthFailureReservesNothing)
{
    files_task t;
    mem_inode *mi = t.make_file();
    for (int i = 0; i < NR_OPEN_DEFAULT; i++)
        ASSERT_EQ(t.open(mi, O_RDONLY), i);
    long live = host_live_allocs();
    for (int n = 0; n < 3; n++) {
        host_fail_alloc_after(n);
        EXPECT_EQ(get_unused_fd_flags(0), -ENOMEM);
        host_fail_alloc_after(-1);
    }
    EXPECT_EQ(host_live_allocs(), live);
    EXPECT_EQ(fdt()->max_fds, (unsigned)NR_OPEN_DEFAULT);
    EXPECT_EQ(t.open(mi, O_RDONLY), NR_OPEN_DEFAULT);
}

TEST(FdTable, CloseOnExecAndCloseRange)
{
    files_task t;
    mem_inode *mi = t.make_file();
    ASSERT_EQ(t.open(mi, O_RDONLY), 0);
    ASSERT_EQ(t.open(mi, O_RDONLY | O_CLOEXEC), 1);
    ASSERT_EQ(t.open(mi, O_RDONLY), 2);
    // Every slot from 2 up is marked, open or not.
    EXPECT_EQ(sys_close_range(2, ~0u, CLOSE_RANGE_CLOEXEC), 0);
    EXPECT_TRUE(test_bit(NR_OPEN_DEFAULT - 1, fdt()->close_on_exec));
    do_close_on_exec(current->files);
    EXPECT_EQ(fdt()->fd[1], nullptr);
    EXPECT_EQ(fdt()->fd[2], nullptr);
    EXPECT_NE(fdt()->fd[0], nullptr);
    // A new descriptor clears a stale mark unless O_CLOEXEC is given.
    EXPECT_EQ(sys_close_range(0, NR_OPEN_DEFAULT - 1, CLOSE_RANGE_CLOEXEC), 0);
    ASSERT_EQ(t.open(mi, O_RDONLY), 1);
    EXPECT_FALSE(get_close_on_exec(1));
    EXPECT_EQ(sys_close_range(0, ~0u, 0), 0);
    EXPECT_EQ(fdt()->fd[0], nullptr);
    EXPECT_EQ(fdt()->fd[1], nullptr);
    EXPECT_EQ(sys_close_range(3, 2, 0), -EINVAL);
    EXPECT_EQ(sys_close_range(0, 1, 8), -EINVAL);
}

TEST(FdTable, CloseRangeUnshareLeavesSharersAlone)
{
    files_task t;
    mem_inode *mi = t.make_file();
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(t.open(mi, O_RDONLY), i);
    struct files_struct *shared = current->files;
    atomic_inc(&shared->count); // a second thread
    EXPECT_EQ(sys_close_range(1, ~0u, CLOSE_RANGE_UNSHARE), 0);
    EXPECT_NE(current->files, shared);
    EXPECT_NE(files_fdtable(shared)->fd[3], nullptr);
    EXPECT_EQ(fdt()->fd[3], nullptr);
    EXPECT_NE(fdt()->fd[0], nullptr);
    put_files_struct(shared);
}

TEST(FileTable, FileMaxRefusesOthersAndReportsOncePerHighMark)
{
    files_task t;
    unsigned long saved = files_stat.max_files;
    // Enough files for the per-CPU count to reach the shared value the
    // limit test reads first.
    std::vector<struct file *> files;
    for (int i = 0; i < 80; i++)
        files.push_back(alloc_empty_file(O_RDONLY, current_cred()));
    unsigned long approx = get_nr_files();
    ASSERT_GT(approx, 0u);
    files_stat.max_files = approx;
    host_take_log();
    test_capable = false;
    EXPECT_EQ(PTR_ERR(alloc_empty_file(O_RDONLY, current_cred())), -ENFILE);
    EXPECT_NE(host_take_log().find("VFS: file-max limit " + std::to_string(approx) + " reached"), std::string::npos);
    EXPECT_EQ(PTR_ERR(alloc_empty_file(O_RDONLY, current_cred())), -ENFILE);
    EXPECT_EQ(host_take_log().find("file-max"), std::string::npos); // same mark: silent
    test_capable = true;
    struct file *b = alloc_empty_file(O_RDONLY, current_cred()); // CAP_SYS_ADMIN goes beyond
    ASSERT_FALSE(IS_ERR(b));
    files.push_back(b);
    for (auto *f : files)
        fput(f);
    files_run_deferred();
    files_stat.max_files = saved;
}

TEST(FileTable, MaxFilesFormula)
{
    EXPECT_EQ(files_max_for_memory(262144, 131072), 26214u);
    EXPECT_EQ(files_max_for_memory(4096, 0), 8192u);
    EXPECT_EQ(files_max_for_memory(4096, -5), 8192u);
}

TEST(FileTable, FailedOpenReleasesWithoutReleaseCall)
{
    files_task t;
    mem_inode *mi = t.make_file();
    atomic_set(&mi->inode.i_writecount, -1); // mapped for execution
    EXPECT_EQ(t.open(mi, O_RDWR), -ETXTBSY);
    files_run_deferred();
    EXPECT_EQ(mi->releases, 0);
    EXPECT_EQ(atomic_read(&mi->inode.i_writecount), -1);
    EXPECT_EQ(fdt()->fd[0], nullptr);
    EXPECT_EQ(t.open(mi, O_RDONLY), 0); // the descriptor was returned
    EXPECT_EQ(atomic_read(&mi->inode.i_readcount), 1);
    EXPECT_EQ(sys_close(0), 0);
    EXPECT_EQ(atomic_read(&mi->inode.i_readcount), 0);
    EXPECT_EQ(mi->releases, 1); // close releases synchronously
}

TEST(FileTable, KernelThreadReleaseGoesThroughTheDelayedList)
{
    files_task t;
    mem_inode *mi = t.make_file();
    struct file *f = t.open_file(mi, O_RDONLY);
    t.task.flags |= PF_KTHREAD;
    fput(f);
    EXPECT_EQ(mi->releases, 0);
    flush_delayed_fput();
    EXPECT_EQ(mi->releases, 1);
    t.task.flags &= ~PF_KTHREAD;
}
