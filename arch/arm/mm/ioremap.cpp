// Mapping physical ranges into the kernel's address space.
#include <norix/early_ioremap.h>
#include <norix/init.h>
#include <asm/setup.h>

void __init early_ioremap_init(void) { early_ioremap_setup(); }
