/*
 * What reaches the disk through busybox: a dd with conv=fsync, a dd whose
 * data only `sync` pushes out (the machine is stopped at once after it,
 * so nothing later could write it), and blkdiscard of a second disk. The
 * host compares the images afterwards.
 */
#include "check.h"
#include "exec.h"

int main(void)
{
    CHECK(1, run_sh("mkdir -p /dev && mount -t devtmpfs devtmpfs /dev") == 0);
    CHECK(2, run_sh("dd if=/pat1 of=/dev/vda bs=1M seek=8 conv=fsync 2>/dev/null") == 0);
    CHECK(3, run_sh("blkdiscard /dev/vdb") == 0);
    /* The shell keeps the disk open, so that the last close (which writes
     * a block device's dirty data) does not come before the stop: only
     * sync can have written the second pattern. */
    CHECK(4, run_sh("exec 3</dev/vda; dd if=/pat2 of=/dev/vda bs=1M seek=16 2>/dev/null && sync && "
                    "echo 'durable: synced' && sleep 1000") == 0);
    return 0;
}
