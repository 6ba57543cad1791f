#pragma once
// Callbacks a task runs itself, in its own context, on its way back to user
// mode, while handling signals, or at exit.
#include <norix/types.h>
#include <norix/sched.h>

enum task_work_notify_mode {
    TWA_NONE = 0,          // just queue
    TWA_RESUME = 1,        // run on the way back to user mode
    TWA_SIGNAL = 2,        // run as soon as possible, ending an interruptible sleep
    TWA_SIGNAL_NO_IPI = 3, // as TWA_SIGNAL, without kicking another CPU
};

typedef void (*task_work_func_t)(struct callback_head *);

static inline void init_task_work(struct callback_head *twork, task_work_func_t func) { twork->func = func; }

int task_work_add(struct task_struct *task, struct callback_head *work, enum task_work_notify_mode notify);
struct callback_head *task_work_cancel_match(struct task_struct *task, bool (*match)(struct callback_head *, void *),
                                             void *data);
struct callback_head *task_work_cancel_func(struct task_struct *task, task_work_func_t func);
bool task_work_cancel(struct task_struct *task, struct callback_head *cb);
void task_work_run(void);

static inline bool task_work_pending(struct task_struct *task) { return READ_ONCE(task->task_works) != nullptr; }
