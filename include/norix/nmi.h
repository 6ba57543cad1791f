#pragma once
// Backtraces of several CPUs at once, requested through an inter-processor
// interrupt that each target CPU answers from its handler.
#include <norix/cpumask.h>

struct pt_regs;

void nmi_trigger_cpumask_backtrace(const struct cpumask *mask, int exclude_cpu, void (*raise)(cpumask_t *mask));
bool nmi_cpu_backtrace(struct pt_regs *regs);
