// Placeholders for calls the start-up road makes into work that has not
// landed yet. Each is weak: the real definition replaces it.
#include <norix/compiler.h>
#include <norix/types.h>
#include <norix/errno.h>

// Device model: drivers' shutdown callbacks and the system-core ones; no
// driver here needs quiescing before the machine stops.
__weak void device_shutdown(void) {}
__weak void syscore_shutdown(void) {}
