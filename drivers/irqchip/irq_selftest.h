#pragma once
// The interrupt self-check ("irq_selftest" on the command line).
void irq_selftest(void);
