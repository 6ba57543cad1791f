// Shared anonymous memory: backed by the shared-memory file system once it
// exists; until then such a mapping cannot be made.
#include <norix/mm.h>
#include "vma_internal.h"

int shmem_zero_setup(struct vm_area_struct *vma) { return -ENOMEM; }
