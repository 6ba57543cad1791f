/* Signal helpers of the test programs. */
#ifndef USER_SIG_H
#define USER_SIG_H

#include "uapi.h"

static inline long sys_rt_sigaction(int sig, const struct k_sigaction *act, struct k_sigaction *old)
{
    return syscall4(__NR_rt_sigaction, sig, (long)act, (long)old, 8);
}

static inline long sys_rt_sigprocmask(int how, const sigset_t *set, sigset_t *old)
{
    return syscall4(__NR_rt_sigprocmask, how, (long)set, (long)old, 8);
}

static inline long sys_sigaltstack(const stack_t *ss, stack_t *old)
{
    return syscall2(__NR_sigaltstack, (long)ss, (long)old);
}

/* Installs a handler; flags as given, nothing blocked besides. */
static inline long set_handler(int sig, void *handler, unsigned long flags)
{
    struct k_sigaction act = { handler, flags, 0, { { 0, 0 } } };
    return sys_rt_sigaction(sig, &act, NULL);
}

static inline int sigmask_has(const sigset_t *set, int sig)
{
    return (set->sig[(sig - 1) / 32] >> ((sig - 1) % 32)) & 1;
}

static inline long raise_self(int sig) { return sys_kill(sys_getpid(), sig); }

#endif
