// State shared with a secondary CPU while it starts.
#include <asm/smp.h>

// Read by secondary_startup with the MMU off.
struct secondary_data secondary_data;
