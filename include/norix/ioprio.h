#pragma once
// I/O priorities: a class in bits 13-15, a hint in bits 3-12 and a level in
// bits 0-2 of a 16-bit value (block/ioprio.cpp).
#include <norix/types.h>

#define IOPRIO_CLASS_SHIFT 13
#define IOPRIO_NR_CLASSES 8
#define IOPRIO_CLASS_MASK (IOPRIO_NR_CLASSES - 1)
#define IOPRIO_PRIO_MASK ((1UL << IOPRIO_CLASS_SHIFT) - 1)
#define IOPRIO_LEVEL_NR_BITS 3
#define IOPRIO_NR_LEVELS (1 << IOPRIO_LEVEL_NR_BITS)
#define IOPRIO_LEVEL_MASK (IOPRIO_NR_LEVELS - 1)
#define IOPRIO_HINT_SHIFT IOPRIO_LEVEL_NR_BITS
#define IOPRIO_HINT_NR_BITS 10
#define IOPRIO_HINT_MASK ((1 << IOPRIO_HINT_NR_BITS) - 1)

#define IOPRIO_PRIO_CLASS(ioprio) (((ioprio) >> IOPRIO_CLASS_SHIFT) & IOPRIO_CLASS_MASK)
#define IOPRIO_PRIO_DATA(ioprio) ((ioprio) & IOPRIO_PRIO_MASK)
#define IOPRIO_PRIO_LEVEL(ioprio) ((ioprio) & IOPRIO_LEVEL_MASK)
#define IOPRIO_PRIO_VALUE(prioclass, priolevel) \
    ((((prioclass) & IOPRIO_CLASS_MASK) << IOPRIO_CLASS_SHIFT) | ((priolevel) & IOPRIO_PRIO_MASK))

enum {
    IOPRIO_CLASS_NONE = 0,
    IOPRIO_CLASS_RT = 1,
    IOPRIO_CLASS_BE = 2,
    IOPRIO_CLASS_IDLE = 3,
    IOPRIO_CLASS_INVALID = 7,
};

enum {
    IOPRIO_WHO_PROCESS = 1,
    IOPRIO_WHO_PGRP,
    IOPRIO_WHO_USER,
};

#define IOPRIO_DEFAULT IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, 0)

static inline bool ioprio_valid(unsigned short ioprio)
{
    unsigned short ioprio_class = IOPRIO_PRIO_CLASS(ioprio);
    return ioprio_class > IOPRIO_CLASS_NONE && ioprio_class <= IOPRIO_CLASS_IDLE;
}

struct task_struct;
int ioprio_check_cap(int ioprio);
int __get_task_ioprio(struct task_struct *p);
int set_task_ioprio(struct task_struct *task, int ioprio);
long sys_ioprio_set(int which, int who, int ioprio);
long sys_ioprio_get(int which, int who);
