// Tests that link the kernel-object core without sysfs never add an object
// to the hierarchy, so the deletion of one in sysfs is never reached.
#include <norix/kobject.h>
#include <norix/bug.h>

void __kobject_del(struct kobject *kobj) { BUG(); }

// Freed device-tree nodes drop their firmware-node links; tests without
// the device core's links have none to drop.
struct fwnode_handle;
__attribute__((weak)) void fwnode_links_purge(struct fwnode_handle *fwnode) {}
