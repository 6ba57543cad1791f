// Placeholders for calls the start-up road makes into work that has not
// landed yet. Each is weak: the real definition replaces it.
#include <norix/compiler.h>
#include <norix/types.h>
#include <norix/errno.h>

// Block layer (disks): no block device exists to be found by name.
__weak int early_lookup_bdev(const char *pathname, dev_t *dev) { return -ENODEV; }

// Block layer (disks): there are no partitions to list.
__weak void printk_all_partitions(void) {}

// ARM architecture support: the kernel's text and read-only data stay
// writable in the linear map's sections.
__weak void mark_rodata_ro(void) {}

// Device model: drivers' shutdown callbacks and the system-core ones; no
// driver here needs quiescing before the machine stops.
__weak void device_shutdown(void) {}
__weak void syscore_shutdown(void) {}
