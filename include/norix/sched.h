#pragma once
// The task structure, reduced to what start-up needs: the scheduler and the
// process code add their fields as they are built.
#include <norix/types.h>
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
};
