#pragma once
// Thread events for the per-thread hardware users (VFP): flush at exec,
// exit, the switch to the next thread, and the copy at fork. Callbacks get
// the event number and the thread_info concerned.
#include <norix/notifier.h>
#include <asm/thread_info.h>

extern struct atomic_notifier_head thread_notify_head;

static inline void thread_register_notifier(struct notifier_block *nb)
{
    atomic_notifier_chain_register(&thread_notify_head, nb);
}

static inline void thread_unregister_notifier(struct notifier_block *nb)
{
    atomic_notifier_chain_unregister(&thread_notify_head, nb);
}
