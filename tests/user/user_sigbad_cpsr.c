/* A frame whose CPSR asks for SVC mode: SIGSEGV, not a privileged return. */
#include "sigbad.h"

static void damage(int sig, siginfo_t *info, struct ucontext *uc) { uc->uc_mcontext.arm_cpsr = 0x13; }
