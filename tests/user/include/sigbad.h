/*
 * The forged-frame programs: a SIGUSR1 handler damages its own frame in
 * one way, and sigreturn must answer with SIGSEGV, never returning to the
 * damaged state. Each program defines damage() and includes this.
 */
#ifndef USER_SIGBAD_H
#define USER_SIGBAD_H

#include "check.h"
#include "sig.h"

static void damage(int sig, siginfo_t *info, struct ucontext *uc);

static void handler(int sig, siginfo_t *info, struct ucontext *uc) { damage(sig, info, uc); }

int main(void)
{
    CHECK(1, set_handler(SIGUSR1, handler, SA_SIGINFO) == 0);
    raise_self(SIGUSR1);
    /* Reached only if the damaged frame was accepted. */
    return 2;
}

#endif
