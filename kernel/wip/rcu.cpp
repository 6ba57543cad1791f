// Services tree RCU calls that other work of this wave provides; each
// placeholder gives way to the real definition when that lands.
#include <norix/compiler.h>
#include <norix/notifier.h>

// Power management: there is no system suspend yet, so no event to tell.
__weak int register_pm_notifier(struct notifier_block *nb) { return 0; }
