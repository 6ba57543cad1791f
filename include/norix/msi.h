#pragma once
// Message-signalled interrupts: the descriptor a line can carry and the
// message a chip composes. No MSI controller exists in this system yet.
#include <norix/types.h>

struct msi_msg {
    u32 address_lo;
    u32 address_hi;
    u32 data;
};

struct msi_desc {
    unsigned int irq;
};
