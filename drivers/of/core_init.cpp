// Start-up of the device-tree core inside the device model.
#include <norix/of.h>
#include <norix/init.h>

// The tree's directories in sysfs and run-time tree changes come with
// their own parts; until then the live tree needs nothing more here.
void __init of_core_init(void) {}
