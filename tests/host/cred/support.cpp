#include "support.h"
#include <norix/pid.h>
#include <host/layer.h>
#include <cstring>

// The PID code is not built here: the test task is PID 100, and no other
// task can be named.
pid_t __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns) { return 100; }
struct task_struct *find_task_by_vpid(pid_t nr) { return nullptr; }

void CredTask::SetUp()
{
    strcpy(task.comm, "credtest");
    task.real_cred = task.cred = get_cred(&init_cred);
    get_cred(&init_cred);
    host_current_task = &task;
}

void CredTask::TearDown()
{
    exit_creds(&task);
    host_current_task = nullptr;
    host_rcu_flush();
}

std::unique_ptr<struct user_namespace> make_child_ns(struct user_namespace *parent, u32 owner, u32 group)
{
    auto ns = std::make_unique<struct user_namespace>();
    ns->parent = parent;
    ns->level = parent->level + 1;
    ns->owner = KUIDT_INIT(owner);
    ns->group = KGIDT_INIT(group);
    refcount_set(&ns->ns.count, 1000);
    ns->flags = USERNS_INIT_FLAGS;
    return ns;
}

// The dumpability of an address space belongs to program loading, which
// this test does not link: a change of credentials asks for it only.
int suid_dumpable;
void set_dumpable(struct mm_struct *mm, int value) {}
