#pragma once
// Tasklets and the timer wheel, as the interrupt core uses them. Until
// their code is part of the kernel, a resend stays queued and the
// spurious poller is not armed; this file goes when both exist.
#include <norix/interrupt.h>

#if __has_include(<norix/timer.h>)
#include <norix/timer.h>
#else
struct timer_list {
    void (*function)(struct timer_list *);
};
#define DEFINE_TIMER(_name, _function) struct timer_list _name = {_function}
static inline int mod_timer(struct timer_list *timer, unsigned long expires) { return 0; }
static inline void msleep(unsigned int msecs) {}
#endif

#ifndef DECLARE_TASKLET
struct tasklet_struct {
    void (*callback)(struct tasklet_struct *t);
};
#define DECLARE_TASKLET(_name, _callback) struct tasklet_struct _name = {_callback}
static inline void tasklet_schedule(struct tasklet_struct *t) {}
#endif
