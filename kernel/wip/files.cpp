// Placeholders for calls the open-file code makes into work that has not
// landed yet.
#include <norix/file.h>
#include <norix/task_work.h>

// proc: task work runs on the way back to user mode; until it exists the
// caller falls back on the delayed list.
__attribute__((weak)) int task_work_add(struct task_struct *task, struct callback_head *work,
                                        enum task_work_notify_mode notify)
{
    return -ESRCH;
}

// mount: no detached tree is marked for dissolving at a file's release yet.
__attribute__((weak)) void dissolve_on_fput(struct vfsmount *mnt) {}
