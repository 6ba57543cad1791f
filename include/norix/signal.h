#pragma once
// Signals: sets, pending queues, sending and delivery.
#include <norix/types.h>
#include <uapi/asm-generic/signal.h>

struct task_struct;

// Queue a fault signal with its code and address to the task.
int send_sig_fault(int sig, int code, void *addr, struct task_struct *t);
int force_sig_fault(int sig, int code, void *addr);
