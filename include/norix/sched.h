#pragma once
// The task structure, reduced to what start-up needs: the scheduler and the
// process code add their fields as they are built.
#include <norix/types.h>
#include <norix/compiler.h>
#include <asm/barrier.h>
#include <asm/thread_info.h>
#ifdef __NORIX_HOST__
#include <host/current.h>
#else
#include <asm/current.h>
#endif

#define TASK_COMM_LEN 16

struct task_struct {
    // Must stay first: the entry code treats the task pointer as a pointer
    // to its thread_info.
    struct thread_info thread_info;
    void *stack; // lowest address of the kernel stack (THREAD_SIZE bytes)
    char comm[TASK_COMM_LEN];
    // What the task waits for: TASK_RUNNING, or the sleep it has entered
    // (wake-ups test it against the states they may end).
    unsigned int __state;
};

#define TASK_RUNNING 0x0000
#define TASK_INTERRUPTIBLE 0x0001
#define TASK_UNINTERRUPTIBLE 0x0002
#define TASK_WAKEKILL 0x0100
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)

// Wake flags passed through to try_to_wake_up.
#define WF_SYNC 0x10        // the waker is about to sleep
#define WF_CURRENT_CPU 0x40 // wake the task onto the waker's CPU

// A sleeper stores its state before it tests its condition; the barrier
// makes a waker that changed the condition afterwards see the sleeping
// state, so the wake-up cannot fall between the test and the sleep.
#define __set_current_state(state_value) WRITE_ONCE(current->__state, (state_value))
#define set_current_state(state_value) smp_store_mb(current->__state, (state_value))

// Returns 1 if the task slept in one of `state` and is now running.
int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags);
int wake_up_process(struct task_struct *p);
int wake_up_state(struct task_struct *p, unsigned int state);
// Gives up the CPU; returns once the task's state is running again.
void schedule(void);
// As schedule(), for at most `timeout` jiffies (the caller set the task
// state); the result is the jiffies left, 0 when the time ran out. The I/O
// form counts the sleep as waiting for I/O.
long schedule_timeout(long timeout);
long io_schedule_timeout(long timeout);
