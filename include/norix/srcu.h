#pragma once
// Sleepable RCU: read sections that may sleep, each domain with its own
// grace periods. Until the SMP and RCU work brings the real one, a domain
// counts its readers and a grace period waits for the count to drain.
#include <norix/compiler.h>

struct srcu_struct {
    int readers;
};

#define __SRCU_STRUCT_INIT(name) { 0 }
#define DEFINE_SRCU(name) struct srcu_struct name = __SRCU_STRUCT_INIT(name)
#define DEFINE_STATIC_SRCU(name) static struct srcu_struct name = __SRCU_STRUCT_INIT(name)

int init_srcu_struct(struct srcu_struct *ssp);
void cleanup_srcu_struct(struct srcu_struct *ssp);
int srcu_read_lock(struct srcu_struct *ssp);
void srcu_read_unlock(struct srcu_struct *ssp, int idx);
void synchronize_srcu(struct srcu_struct *ssp);
#define srcu_dereference(p, ssp) __atomic_load_n(&(p), __ATOMIC_CONSUME)
