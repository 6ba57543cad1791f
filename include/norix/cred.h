#pragma once
// Credentials, reduced to a shared counted record: every task runs with the
// boot task's until the credential code exists.
#include <norix/refcount.h>

struct task_struct;

struct cred {
    refcount_t usage;
};

extern struct cred init_cred;

static inline const struct cred *get_cred(const struct cred *cred)
{
    refcount_inc(&const_cast<struct cred *>(cred)->usage);
    return cred;
}
static inline void put_cred(const struct cred *cred)
{
    // The only record is static and never freed.
    (void)refcount_dec_and_test(&const_cast<struct cred *>(cred)->usage);
}

// A child shares its parent's credentials; the references are dropped by
// exit_creds.
int copy_creds(struct task_struct *p, unsigned long clone_flags);
void exit_creds(struct task_struct *tsk);
