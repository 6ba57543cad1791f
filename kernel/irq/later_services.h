#pragma once
// Tasklets, as the interrupt core uses them for software resends. Until
// their code is part of the kernel a resend stays queued; this file goes
// when it is.
#include <norix/interrupt.h>

#ifndef DECLARE_TASKLET
struct tasklet_struct {
    void (*callback)(struct tasklet_struct *t);
};
#define DECLARE_TASKLET(_name, _callback) struct tasklet_struct _name = {_callback}
static inline void tasklet_schedule(struct tasklet_struct *t) {}
#endif
