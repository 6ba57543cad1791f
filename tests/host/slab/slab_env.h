#pragma once
// Brings the slab allocator up once per test binary over the fake pages.
#include "../../../mm/slab.h"
#include "fake_pages.h"
#include <host/layer.h>

void slab_env_up();
// Slabs the node of a cache holds, and its partial list as free counts.
long node_slabs(struct kmem_cache *s);
