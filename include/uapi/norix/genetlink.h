#pragma once
// Generic netlink on the wire: the 4-byte header after the netlink header,
// and the controller family's commands and attributes.
#include <norix/types.h>

#define GENL_NAMSIZ 16
#define GENL_MIN_ID 16
#define GENL_MAX_ID 1023

struct genlmsghdr {
    u8 cmd;
    u8 version;
    u16 reserved;
};
#define GENL_HDRLEN ((int)NLMSG_ALIGN(sizeof(struct genlmsghdr)))

// Operation flags.
#define GENL_ADMIN_PERM 0x01
#define GENL_CMD_CAP_DO 0x02
#define GENL_CMD_CAP_DUMP 0x04
#define GENL_CMD_CAP_HASPOL 0x08
#define GENL_UNS_ADMIN_PERM 0x10

#define GENL_ID_CTRL 16
#define GENL_ID_VFS_DQUOT 17
#define GENL_ID_PMCRAID 18
#define GENL_START_ALLOC 19

enum {
    CTRL_CMD_UNSPEC,
    CTRL_CMD_NEWFAMILY,
    CTRL_CMD_DELFAMILY,
    CTRL_CMD_GETFAMILY,
    CTRL_CMD_NEWOPS,
    CTRL_CMD_DELOPS,
    CTRL_CMD_GETOPS,
    CTRL_CMD_NEWMCAST_GRP,
    CTRL_CMD_DELMCAST_GRP,
    CTRL_CMD_GETMCAST_GRP,
    CTRL_CMD_GETPOLICY,
    __CTRL_CMD_MAX,
};
#define CTRL_CMD_MAX (__CTRL_CMD_MAX - 1)

enum {
    CTRL_ATTR_UNSPEC,
    CTRL_ATTR_FAMILY_ID,
    CTRL_ATTR_FAMILY_NAME,
    CTRL_ATTR_VERSION,
    CTRL_ATTR_HDRSIZE,
    CTRL_ATTR_MAXATTR,
    CTRL_ATTR_OPS,
    CTRL_ATTR_MCAST_GROUPS,
    CTRL_ATTR_POLICY,
    CTRL_ATTR_OP_POLICY,
    CTRL_ATTR_OP,
    __CTRL_ATTR_MAX,
};
#define CTRL_ATTR_MAX (__CTRL_ATTR_MAX - 1)

enum {
    CTRL_ATTR_OP_UNSPEC,
    CTRL_ATTR_OP_ID,
    CTRL_ATTR_OP_FLAGS,
    __CTRL_ATTR_OP_MAX,
};
#define CTRL_ATTR_OP_MAX (__CTRL_ATTR_OP_MAX - 1)

enum {
    CTRL_ATTR_MCAST_GRP_UNSPEC,
    CTRL_ATTR_MCAST_GRP_NAME,
    CTRL_ATTR_MCAST_GRP_ID,
    __CTRL_ATTR_MCAST_GRP_MAX,
};
#define CTRL_ATTR_MCAST_GRP_MAX (__CTRL_ATTR_MCAST_GRP_MAX - 1)

enum {
    CTRL_ATTR_POLICY_UNSPEC,
    CTRL_ATTR_POLICY_DO,
    CTRL_ATTR_POLICY_DUMP,
    __CTRL_ATTR_POLICY_DUMP_MAX,
    CTRL_ATTR_POLICY_DUMP_MAX = __CTRL_ATTR_POLICY_DUMP_MAX - 1
};
