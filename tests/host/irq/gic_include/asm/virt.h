#pragma once
// Host build of the GIC test: whether the kernel "was entered" in
// hypervisor mode is the test's choice.
extern bool host_hyp_mode;
static inline bool is_hyp_mode_available(void) { return host_hyp_mode; }
