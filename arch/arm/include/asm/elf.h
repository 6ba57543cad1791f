#pragma once
// What the program loader asks of the architecture: the signal-return
// page and the vDSO mapped into each new address space.
struct norix_binprm;
struct page;
int arch_setup_additional_pages(struct norix_binprm *bprm, int uses_interp);
// The shared signal-return page, filled with the return trampolines.
struct page *get_signal_page(void);
// Where in that page the trampolines start.
extern unsigned long signal_return_offset;
