#pragma once
extern bool host_slab_available;
extern unsigned long host_jiffies;
void host_percpu_reset();
