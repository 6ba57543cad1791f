#pragma once
// What the firmware-node links (core_links.cpp) share with the code that
// turns them into device links (core_fwdevlink.cpp).
#include <norix/fwnode.h>
#include <norix/mutex.h>

// Guards every firmware-node link and the nodes' link flags.
extern struct mutex fwnode_link_lock;
int __fwnode_link_add(struct fwnode_handle *con, struct fwnode_handle *sup, u8 flags);
void __fwnode_link_del(struct fwnode_link *link);

// Link flags for links made from the description.
#define FW_DEVLINK_FLAGS_PERMISSIVE 0x180u
#define FW_DEVLINK_FLAGS_ON 0x120u
#define FW_DEVLINK_FLAGS_RPM 0x124u

u32 fw_devlink_get_default_flags(void);
bool fw_devlink_is_permissive(void);
void fw_devlink_set_best_effort(bool on);
void fw_devlink_set_drivers_done(void);
