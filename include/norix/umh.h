#pragma once
// User-mode helpers: user programs the kernel starts on its own behalf,
// from a worker, with kernel credentials narrowed by two capability sets.
#include <norix/types.h>
#include <norix/gfp.h>
#include <norix/workqueue.h>

struct cred;
struct completion;

enum {
    UMH_WAIT_NONE = 0,     // do not wait; the helper side frees the info
    UMH_WAIT_EXECUTED = 1, // until the program runs or failed to
    UMH_WAIT_EXIT = 2,     // until it exits; retval is its wait status
    UMH_WAIT_KILLABLE = 4, // a fatal signal may end the wait
    UMH_WAIT_FREEZABLE = 8,
};

enum umh_disable_depth {
    UMH_ENABLED = 0,
    UMH_FREEZING = 1,
    UMH_DISABLED = 2,
};

struct subprocess_info {
    struct work_struct work;
    struct completion *complete;
    const char *path;
    char **argv;
    char **envp;
    int wait;
    int retval;
    int (*init)(struct subprocess_info *info, struct cred *new_cred);
    void (*cleanup)(struct subprocess_info *info);
    void *data;
};

struct subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp_mask,
                                                  int (*init)(struct subprocess_info *info, struct cred *new_cred),
                                                  void (*cleanup)(struct subprocess_info *info), void *data);
int call_usermodehelper_exec(struct subprocess_info *info, int wait);
int call_usermodehelper(const char *path, char **argv, char **envp, int wait);

int __usermodehelper_set_disable_depth(enum umh_disable_depth depth);
int __usermodehelper_disable(enum umh_disable_depth depth);
int usermodehelper_read_trylock(void);
long usermodehelper_read_lock_wait(long timeout);
void usermodehelper_read_unlock(void);
