#pragma once
extern bool host_slab_available;
void host_percpu_reset();
