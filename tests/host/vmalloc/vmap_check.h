#pragma once
// Shared by the vmalloc host tests: start-up, a model page table behind the
// mapping calls, and the invariants of the three range sets.
#include "../../../mm/vmalloc_internal.h"
#include <norix/rbtree.h>

#include <map>

struct page;

// Page table seen by the mapping stubs: address -> page.
extern std::map<unsigned long, struct page *> host_ptes;

// Registers two early areas, brings both CPUs online and runs vmalloc_init,
// once per test binary.
void vmalloc_init_once();

// Checks every invariant of the busy, free and lazily freed sets (lists
// match trees, order, no overlap, free ranges never touch, subtree_max_size
// right everywhere, the union covers [1, 0xffffffff)); a gtest failure
// names the first one broken.
void check_sets();
