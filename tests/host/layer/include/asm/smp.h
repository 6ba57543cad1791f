#pragma once
// Host build: a test thread says which CPU it plays with host_set_cpu().
extern thread_local unsigned int host_cpu_id;
static inline unsigned int raw_smp_processor_id(void) { return host_cpu_id; }
