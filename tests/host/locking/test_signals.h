#pragma once
// Signals for the lock tests: the test marks a task as having a signal (or
// a fatal one) pending; the kernel code asks through signal_pending.
#include <norix/sched.h>
#include <mutex>
#include <map>

void test_send_signal(struct task_struct *p, bool fatal);
void test_clear_signals();
