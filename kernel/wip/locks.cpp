// Placeholders for what other work of this round provides; removed once it
// has landed.
#include <norix/bottom_half.h>
#include <norix/compiler.h>

// Bottom halves (entry): nothing raises softirqs yet, so there is nothing
// to hold off or run.
__weak void local_bh_disable(void) {}
__weak void local_bh_enable(void) {}
