#pragma once
// prctl's option handlers of kernel/sys_prctl_mm.cpp.

#define PR_MDWE_REFUSE_EXEC_GAIN 1
#define PR_MDWE_NO_INHERIT 2

int prctl_set_mm(int opt, unsigned long addr, unsigned long arg4, unsigned long arg5);
int prctl_get_auxv(void *addr, unsigned long len);
int prctl_set_thp_disable(unsigned long arg2);
int prctl_set_mdwe(unsigned long bits);
int prctl_get_mdwe(void);
