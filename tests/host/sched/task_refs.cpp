// Task references for the scheduler tests: the tests own their tasks, so
// dropping the scheduler's references frees nothing.
#include <norix/sched.h>
#include <norix/sched/task.h>

void put_task_stack(struct task_struct *tsk) {}
void put_task_struct_rcu_user(struct task_struct *task) {}

// The start-up RCU and the start-up state, as the scheduler sees them once
// the first threads run.
#include <norix/init.h>
enum system_states system_state = SYSTEM_SCHEDULING;
void rcu_note_context_switch(bool preempt) {}
void show_stack(struct task_struct *tsk, unsigned long *sp, const char *loglvl) {}
void print_stop_info(const char *log_lvl, struct task_struct *task) {}
