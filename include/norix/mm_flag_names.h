#pragma once
// Names of the bits of memory flag words (page flags, page types, memory
// area flags, allocation flags), for the %pG conversions and the memory
// debugging reports.
#include <norix/types.h>

// One named mask. A table is walked in order and ends with a NULL name;
// combined masks come before their parts so that the combination's name
// wins over the names of its bits.
struct flag_name {
    unsigned long mask;
    const char *name;
};

extern const struct flag_name pageflag_names[];
extern const struct flag_name pagetype_names[];
extern const struct flag_name vmaflag_names[];
extern const struct flag_name gfpflag_names[];
