// Task references for the scheduler tests: the tests own their tasks, so
// dropping the scheduler's references frees nothing.
#include <norix/sched.h>
#include <norix/sched/task.h>

void put_task_stack(struct task_struct *tsk) {}
void put_task_struct_rcu_user(struct task_struct *task) {}
