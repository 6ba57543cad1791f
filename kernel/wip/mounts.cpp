// Placeholders for calls the mount code makes into work that has not
// landed yet. Each is weak: the real definition replaces it.
#include <norix/compiler.h>
#include <norix/dcache.h>
#include <norix/err.h>
#include <norix/namei.h>

// Procfs inodes of sysctl entries (the /proc/sys files, built on the proc
// work's inodes): none exist to invalidate yet.
struct ctl_table_header;
__weak void proc_sys_invalidate_dcache(struct ctl_table_header *head) {}

// The task of a process directory (the proc work's inodes): until they
// exist, the opener's own task.
#include <norix/sched.h>
#include <norix/sched/task.h>
struct inode;
__weak struct task_struct *get_proc_task(const struct inode *inode)
{
    get_task_struct(current);
    return current;
}
