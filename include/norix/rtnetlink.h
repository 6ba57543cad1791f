#pragma once
// The RTNL: the outermost lock of network configuration. Releasing it
// finishes pending device unregistrations outside the lock.
#include <norix/types.h>
#include <norix/mutex.h>
#include <norix/bug.h>
#include <norix/refcount.h>

struct sk_buff;
struct net_device;

void rtnl_lock(void);
int rtnl_lock_killable(void);
void rtnl_unlock(void);
void __rtnl_unlock(void);
int rtnl_trylock(void);
int rtnl_is_locked(void);
int refcount_dec_and_rtnl_lock(refcount_t *r);
void rtnl_kfree_skbs(struct sk_buff *head, struct sk_buff *tail);

// Warn once per call site when a caller that needs the RTNL lacks it.
#define ASSERT_RTNL()                                                                    \
    do {                                                                                 \
        if (unlikely(!rtnl_is_locked()))                                                 \
            pr_err_once("RTNL: assertion failed at %s (%d)\n", __FILE__, __LINE__);      \
    } while (0)

#include <uapi/norix/rtnetlink.h>

// Announce a device change to the listeners of link messages.
void rtmsg_ifinfo(int type, struct net_device *dev, unsigned int change, gfp_t flags, u32 portid, const void *nlh);
