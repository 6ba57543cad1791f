/*
 * The request queue of the first virtio disk seen from user space, through
 * Debian's static busybox: its sysfs attributes, the scheduler choice and
 * its tunables, and the "mq" directory.
 */
#include "check.h"
#include "exec.h"

#define Q "/sys/block/vda/queue/"

int main(void)
{
    CHECK(1, run_sh("mkdir -p /sys /dev && mount -t sysfs sysfs /sys && mount -t devtmpfs devtmpfs /dev") == 0);
    CHECK(2, run_sh("echo \"scheduler: $(cat " Q "scheduler)|\"") == 0);
    CHECK(3, run_sh("echo none > " Q "scheduler && echo \"scheduler: $(cat " Q "scheduler)|\"") == 0);
    CHECK(4, run_sh("echo ' deadline' > " Q "scheduler && echo \"scheduler: $(cat " Q "scheduler)|\"") == 0);
    CHECK(5, run_sh("echo \"read_expire: $(cat " Q "iosched/read_expire)\"") == 0);
    CHECK(6, run_sh("echo \"cpu_list: $(cat /sys/block/vda/mq/0/cpu_list)\"") == 0);
    CHECK(7, run_sh("echo \"write_cache: $(cat " Q "write_cache) rotational: $(cat " Q "rotational)\"") == 0);
    /* Below one page is refused; 0 goes back to the default. */
    CHECK(8, run_sh("echo 2 > " Q "max_sectors_kb") != 0);
    CHECK(9, run_sh("echo 64 > " Q "max_sectors_kb && echo \"max_sectors_kb: $(cat " Q "max_sectors_kb)\"") == 0);
    CHECK(10, run_sh("echo 0 > " Q "max_sectors_kb && echo \"max_sectors_kb: $(cat " Q "max_sectors_kb)\"") == 0);
    CHECK(11, run_sh("echo \"nr_requests: $(cat " Q "nr_requests)\"") == 0);
    return 0;
}
