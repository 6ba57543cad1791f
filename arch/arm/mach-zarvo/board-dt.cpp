// The zarvo family of Cortex-A7 SoCs: everything they need comes from the
// device tree, so the description only names the SoCs it covers.
#include <norix/compiler.h>
#include <asm/mach/arch.h>

static const char *const zarvo_compat[] __initconst = {
    "qz,zarvojq4",
    "qz,zarvojq46",
    "qz,zarvojq462",
    "qz,zarvojq48",
    "qz,zarvojq486",
    "qz,zarvojq9",
    "qz,zarvojq94",
    "qz,zarvojq96",
    "qz,zarvojq962",
    "qz,zarvok2",
    "qz,zarvok3",
    "qz,zarvow2",
    nullptr,
};

DT_MACHINE_START(ZARVO_DT, "ZARVO (Device Tree Support)")
    .dt_compat = zarvo_compat,
MACHINE_END
