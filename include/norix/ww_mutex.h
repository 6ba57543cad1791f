#pragma once
// Wound/wait mutexes: a transaction takes a group of these in any order
// through one acquisition context. Contexts carry ticket stamps (smaller is
// older); when two transactions contend, the younger one backs off with
// -EDEADLK, releases everything it holds, takes the contended lock first and
// retries. Under wait-die the younger dies when it would wait for an older
// one; under wound-wait an older one wounds a younger holder, which backs
// off at its next blocking point.
#include <norix/mutex.h>

struct ww_class {
    atomic_long_t stamp; // last ticket handed out
    unsigned int is_wait_die;
};

#define DEFINE_WW_CLASS(classname) struct ww_class classname = { ATOMIC_LONG_INIT(0), 0 }
#define DEFINE_WD_CLASS(classname) struct ww_class classname = { ATOMIC_LONG_INIT(0), 1 }

struct ww_acquire_ctx {
    struct task_struct *task;
    unsigned long stamp;
    unsigned int acquired;     // ww mutexes held through this context
    unsigned short wounded;    // an older transaction wounded this one
    unsigned short is_wait_die;
};

struct ww_mutex {
    struct mutex base;
    struct ww_acquire_ctx *ctx; // the holder's context; null when free or held without one
};

void ww_mutex_init(struct ww_mutex *lock, struct ww_class *ww_class);
void ww_acquire_init(struct ww_acquire_ctx *ctx, struct ww_class *ww_class);
static inline void ww_acquire_fini(struct ww_acquire_ctx *ctx) {}

// 0 taken; -EALREADY when ctx holds lock already; -EDEADLK: back off.
[[nodiscard]] int ww_mutex_lock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx);
// As ww_mutex_lock, or -EINTR when a signal ended the wait.
[[nodiscard]] int ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_acquire_ctx *ctx);
[[nodiscard]] int ww_mutex_trylock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx);
void ww_mutex_unlock(struct ww_mutex *lock);

static inline bool ww_mutex_is_locked(struct ww_mutex *lock) { return mutex_is_locked(&lock->base); }
