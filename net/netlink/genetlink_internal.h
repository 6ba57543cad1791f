#pragma once
// What the generic netlink registry shares with its controller family.
#include <net/genetlink.h>

// One visit of the operation iterator: a command with its "do" and
// "dump" forms (either may be empty).
struct genl_op_iter {
    const struct genl_family *family;
    struct genl_split_ops doit;
    struct genl_split_ops dumpit;
    int cmd_idx;
    int entry_idx;
    u32 cmd;
    u8 flags;
};

// Context handed from dispatch to the dump start callback.
struct genl_start_context {
    const struct genl_family *family;
    struct nlmsghdr *nlh;
    struct netlink_ext_ack *extack;
    const struct genl_split_ops *ops;
    int hdrlen;
};

extern struct genl_family genl_ctrl;
extern const struct nla_policy genl_policy_reject_all[];

const struct genl_family *genl_family_find_byid(unsigned int id);
const struct genl_family *genl_family_find_byname(const char *name);
struct genl_family *genl_family_next(unsigned int *id);
int genl_get_cmd(u32 cmd, u8 flag, const struct genl_family *family, struct genl_split_ops *op);
bool genl_op_iter_init(const struct genl_family *family, struct genl_op_iter *iter);
bool genl_op_iter_next(struct genl_op_iter *iter);
void genl_op_fill_in_reject_policy_split(const struct genl_family *family, struct genl_split_ops *op);
static inline void genl_op_iter_copy(struct genl_op_iter *dst, struct genl_op_iter *src) { *dst = *src; }
static inline unsigned int genl_op_iter_idx(struct genl_op_iter *iter) { return iter->cmd_idx; }
int genl_ctrl_event(int event, const struct genl_family *family, const struct genl_multicast_group *grp,
                    int grp_id);
void genl_op_lock(const struct genl_family *family);
void genl_op_unlock(const struct genl_family *family);
void genl_lock_cb(void);
void genl_unlock_cb(void);
