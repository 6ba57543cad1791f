// Firmware-node links: dependencies between firmware nodes that the
// description states (clocks, interrupts, regulators, ...), recorded from
// the consumer to the supplier before either has a device, and the boot
// options that say how far the device core follows them.
#include <norix/fwnode.h>
#include <norix/property.h>
#include <norix/init.h>
#include <norix/kstrtox.h>
#include <norix/mutex.h>
#include <norix/printk.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/errno.h>
#include "fwnode_links.h"

// For every firmware-node link and the nodes' link flags.
DEFINE_MUTEX(fwnode_link_lock);

static u32 fw_devlink_flags = FW_DEVLINK_FLAGS_ON;
static bool fw_devlink_strict;
// 1: a supplier whose consumers never all bind gets its sync-state call at
// the deferred-probe time-out anyway.
static int fw_devlink_sync_state;
static bool fw_devlink_best_effort;
static bool fw_devlink_drv_reg_done;

static int __init fw_devlink_setup(char *arg)
{
    if (!arg)
        return -EINVAL;
    if (strcmp(arg, "off") == 0)
        fw_devlink_flags = 0;
    else if (strcmp(arg, "permissive") == 0)
        fw_devlink_flags = FW_DEVLINK_FLAGS_PERMISSIVE;
    else if (strcmp(arg, "on") == 0)
        fw_devlink_flags = FW_DEVLINK_FLAGS_ON;
    else if (strcmp(arg, "rpm") == 0)
        fw_devlink_flags = FW_DEVLINK_FLAGS_RPM;
    return 0;
}
early_param("fw_devlink", fw_devlink_setup);

static int __init fw_devlink_strict_setup(char *arg)
{
    return kstrtobool(arg, &fw_devlink_strict);
}
early_param("fw_devlink.strict", fw_devlink_strict_setup);

static int __init fw_devlink_sync_state_setup(char *arg)
{
    if (!arg)
        return -EINVAL;
    if (strcmp(arg, "strict") == 0) {
        fw_devlink_sync_state = 0;
        return 0;
    }
    if (strcmp(arg, "timeout") == 0) {
        fw_devlink_sync_state = 1;
        return 0;
    }
    return -EINVAL;
}
early_param("fw_devlink.sync_state", fw_devlink_sync_state_setup);

bool fw_devlink_is_permissive(void) { return fw_devlink_flags == FW_DEVLINK_FLAGS_PERMISSIVE; }
bool fw_devlink_tracking(void) { return fw_devlink_flags && !fw_devlink_is_permissive(); }
bool fw_devlink_sync_state_timeout(void) { return fw_devlink_sync_state == 1; }
bool fw_devlink_in_best_effort(void) { return fw_devlink_best_effort; }
bool fw_devlink_registration_done(void) { return fw_devlink_drv_reg_done; }

u32 fw_devlink_get_default_flags(void) { return fw_devlink_flags; }
void fw_devlink_set_best_effort(bool on) { fw_devlink_best_effort = on; }
void fw_devlink_set_drivers_done(void) { fw_devlink_drv_reg_done = true; }

bool fw_devlink_is_strict(void)
{
    return fw_devlink_strict && fw_devlink_flags != FW_DEVLINK_FLAGS_PERMISSIVE;
}

int __fwnode_link_add(struct fwnode_handle *con, struct fwnode_handle *sup, u8 flags)
{
    struct fwnode_link *link;

    list_for_each_entry(link, &sup->consumers, s_hook) {
        if (link->consumer == con) {
            link->flags |= flags;
            return 0;
        }
    }
    link = static_cast<struct fwnode_link *>(kzalloc(sizeof(*link), GFP_KERNEL));
    if (!link)
        return -ENOMEM;
    link->supplier = sup;
    INIT_LIST_HEAD(&link->s_hook);
    link->consumer = con;
    INIT_LIST_HEAD(&link->c_hook);
    link->flags = flags;
    list_add_tail(&link->s_hook, &sup->consumers);
    list_add_tail(&link->c_hook, &con->suppliers);
    pr_debug("%pfwf Linked as a fwnode consumer to %pfwf\n", con, sup);
    return 0;
}

int fwnode_link_add(struct fwnode_handle *con, struct fwnode_handle *sup)
{
    mutex_lock(&fwnode_link_lock);
    int ret = __fwnode_link_add(con, sup, 0);
    mutex_unlock(&fwnode_link_lock);
    return ret;
}

void __fwnode_link_del(struct fwnode_link *link)
{
    pr_debug("%pfwf Dropping the fwnode link to %pfwf\n", link->consumer, link->supplier);
    list_del(&link->s_hook);
    list_del(&link->c_hook);
    kfree(link);
}

void fwnode_links_purge(struct fwnode_handle *fwnode)
{
    struct fwnode_link *link, *tmp;

    mutex_lock(&fwnode_link_lock);
    list_for_each_entry_safe(link, tmp, &fwnode->suppliers, c_hook)
        __fwnode_link_del(link);
    list_for_each_entry_safe(link, tmp, &fwnode->consumers, s_hook)
        __fwnode_link_del(link);
    mutex_unlock(&fwnode_link_lock);
}

void fw_devlink_parse_fwtree(struct fwnode_handle *fwnode)
{
    if (fw_devlink_flags == 0 || !fwnode_is_valid(fwnode))
        return;
    if (!(fwnode->flags & FWNODE_FLAG_LINKS_ADDED)) {
        if (fwnode_has_slot(fwnode, add_links))
            fwnode->ops->add_links(fwnode);
        fwnode->flags |= FWNODE_FLAG_LINKS_ADDED;
    }

    struct fwnode_handle *child = nullptr;
    while ((child = fwnode_get_next_available_child_node(fwnode, child)))
        fw_devlink_parse_fwtree(child);
}
