#pragma once
// Resource usage as getrusage and wait4 report it (72 bytes: two old-style
// time values and fourteen longs).
#include <norix/types.h>

struct rusage_timeval {
    s32 tv_sec;
    s32 tv_usec;
};

struct rusage {
    struct rusage_timeval ru_utime;
    struct rusage_timeval ru_stime;
    s32 ru_maxrss; // kB
    s32 ru_ixrss;
    s32 ru_idrss;
    s32 ru_isrss;
    s32 ru_minflt;
    s32 ru_majflt;
    s32 ru_nswap;
    s32 ru_inblock;
    s32 ru_oublock;
    s32 ru_msgsnd;
    s32 ru_msgrcv;
    s32 ru_nsignals;
    s32 ru_nvcsw;
    s32 ru_nivcsw;
};
static_assert(sizeof(struct rusage) == 72);

#define RUSAGE_SELF 0
#define RUSAGE_CHILDREN (-1)
#define RUSAGE_BOTH (-2) // the wait calls: the task and its children
#define RUSAGE_THREAD 1

struct task_struct;
void getrusage(struct task_struct *p, int who, struct rusage *r);
