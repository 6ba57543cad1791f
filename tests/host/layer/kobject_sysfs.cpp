// Tests that link the kernel-object core without sysfs never add an object
// to the hierarchy, so the deletion of one in sysfs is never reached.
#include <norix/kobject.h>
#include <norix/bug.h>

void __kobject_del(struct kobject *kobj) { BUG(); }
