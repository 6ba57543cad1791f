#pragma once
// Saving and printing call stacks as arrays of return addresses.
#include <norix/types.h>

struct task_struct;
struct pt_regs;

// Called with each return address; returning false ends the walk.
typedef bool (*stack_trace_consume_fn)(void *cookie, unsigned long addr);

void arch_stack_walk(stack_trace_consume_fn consume_entry, void *cookie, struct task_struct *task,
                     struct pt_regs *regs);

unsigned int stack_trace_save(unsigned long *store, unsigned int size, unsigned int skipnr);
unsigned int stack_trace_save_regs(struct pt_regs *regs, unsigned long *store, unsigned int size,
                                   unsigned int skipnr);
unsigned int stack_trace_save_tsk(struct task_struct *tsk, unsigned long *store, unsigned int size,
                                  unsigned int skipnr);
void stack_trace_print(const unsigned long *entries, unsigned int nr_entries, int spaces);
int stack_trace_snprint(char *buf, size_t size, const unsigned long *entries, unsigned int nr_entries, int spaces);
unsigned int filter_irq_stacks(unsigned long *entries, unsigned int nr_entries);
