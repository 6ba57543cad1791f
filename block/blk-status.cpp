// Block status codes, their errno values and texts; operation names.
#include <norix/blk_types.h>
#include <norix/errno.h>
#include <norix/bug.h>

namespace {

struct blk_error {
    int errno_value;
    const char *name;
};

constexpr blk_error blk_errors[] = {
    [BLK_STS_OK] = {0, ""},
    [BLK_STS_NOTSUPP] = {-EOPNOTSUPP, "operation not supported"},
    [BLK_STS_TIMEOUT] = {-ETIMEDOUT, "timeout"},
    [BLK_STS_NOSPC] = {-ENOSPC, "critical space allocation"},
    [BLK_STS_TRANSPORT] = {-ENOLINK, "recoverable transport"},
    [BLK_STS_TARGET] = {-EREMOTEIO, "critical target"},
    [BLK_STS_RESV_CONFLICT] = {-EBADE, "reservation conflict"},
    [BLK_STS_MEDIUM] = {-ENODATA, "critical medium"},
    [BLK_STS_PROTECTION] = {-EILSEQ, "protection"},
    [BLK_STS_RESOURCE] = {-ENOMEM, "kernel resource"},
    [BLK_STS_IOERR] = {-EIO, "I/O"},
    [BLK_STS_DM_REQUEUE] = {-EREMCHG, "dm internal retry"},
    [BLK_STS_AGAIN] = {-EAGAIN, "nonblocking retry"},
    [BLK_STS_DEV_RESOURCE] = {-EBUSY, "device resource"},
    // A driver's answer to the dispatcher only: no errno, no text.
    [BLK_STS_ZONE_RESOURCE] = {0, nullptr},
    [BLK_STS_ZONE_OPEN_RESOURCE] = {-ETOOMANYREFS, "open zones exceeded"},
    [BLK_STS_ZONE_ACTIVE_RESOURCE] = {-EOVERFLOW, "active zones exceeded"},
    [BLK_STS_OFFLINE] = {-ENODEV, "device offline"},
    [BLK_STS_DURATION_LIMIT] = {-ETIME, "duration limit exceeded"},
};

constexpr const char *blk_op_name[REQ_OP_LAST] = {
    [REQ_OP_READ] = "READ",
    [REQ_OP_WRITE] = "WRITE",
    [REQ_OP_FLUSH] = "FLUSH",
    [REQ_OP_DISCARD] = "DISCARD",
    [REQ_OP_SECURE_ERASE] = "SECURE_ERASE",
    [REQ_OP_WRITE_ZEROES] = "WRITE_ZEROES",
    [REQ_OP_ZONE_OPEN] = "ZONE_OPEN",
    [REQ_OP_ZONE_CLOSE] = "ZONE_CLOSE",
    [REQ_OP_ZONE_FINISH] = "ZONE_FINISH",
    [REQ_OP_ZONE_APPEND] = "ZONE_APPEND",
    [REQ_OP_ZONE_RESET] = "ZONE_RESET",
    [REQ_OP_ZONE_RESET_ALL] = "ZONE_RESET_ALL",
    [REQ_OP_DRV_IN] = "DRV_IN",
    [REQ_OP_DRV_OUT] = "DRV_OUT",
};

} // namespace

const char *blk_op_str(enum req_op op)
{
    if (op < REQ_OP_LAST && blk_op_name[op])
        return blk_op_name[op];
    return "UNKNOWN";
}

int blk_status_to_errno(blk_status_t status)
{
    if (WARN_ON_ONCE(status >= ARRAY_SIZE(blk_errors)))
        return -EIO;
    return blk_errors[status].errno_value;
}

const char *blk_status_to_str(blk_status_t status)
{
    if (WARN_ON_ONCE(status >= ARRAY_SIZE(blk_errors)))
        return "<null>";
    return blk_errors[status].name;
}

blk_status_t errno_to_blk_status(int errno_value)
{
    for (unsigned int i = 0; i < ARRAY_SIZE(blk_errors); i++)
        if (blk_errors[i].errno_value == errno_value)
            return static_cast<blk_status_t>(i);
    return BLK_STS_IOERR;
}
