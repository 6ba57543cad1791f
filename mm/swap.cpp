// Per-CPU batches of folios on their way to the LRU lists.
#include <norix/mm.h>
#include "vma_internal.h"

// Nothing is batched until folios are added to the LRU lists.
void lru_add_drain(void) {}
