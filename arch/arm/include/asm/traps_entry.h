#pragma once
// Exception-entry services shared by the set-up, interrupt and fault code.
#include <norix/types.h>
#include <asm/thread_info.h>

struct task_struct;
struct pt_regs;

extern void *vectors_page;
extern struct stack stacks[];

// Installs the vector and stubs pages at `vectors_base` (two pages).
void early_trap_init(void *vectors_base);
// Sets up this CPU's exception-mode stacks; every CPU start and resume.
void cpu_init(void);
// Whether `cpu` has its IRQ and overflow stacks: no CPU may start without.
bool cpu_exception_stacks_ready(unsigned int cpu);
int allocate_overflow_stacks(void);
// Spectre-BHB vector variants: 1 when installed, 2 when left vulnerable.
int spectre_bhb_update_vectors(unsigned int method);

// This CPU's IRQ-stack and overflow-stack tops.
unsigned long this_cpu_irq_stack_top(void);
unsigned long this_cpu_overflow_stack_top(void);
unsigned long cpu_irq_stack_top(unsigned int cpu);
unsigned long cpu_overflow_stack_top(unsigned int cpu);

extern "C" void call_with_stack(void (*fn)(void *), void *arg, void *sp);
extern "C" struct task_struct *__switch_to(struct task_struct *prev, struct thread_info *prev_ti,
                                           struct thread_info *next_ti);
extern "C" void ret_from_fork(void);
