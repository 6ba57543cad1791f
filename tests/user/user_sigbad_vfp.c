/* A frame whose VFP record has the wrong size: SIGSEGV. */
#include "sigbad.h"

static void damage(int sig, siginfo_t *info, struct ucontext *uc) { uc->uc_regspace[1] = 284; }
