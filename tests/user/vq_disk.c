/*
 * The first virtio disk under the Kyber scheduler, driven with Debian's
 * static busybox: the scheduler switched through sysfs and back, its
 * latency targets read and written (a bad value refused), the whole disk
 * hashed while Kyber dispatches, its debug files listed and read, and the
 * device's serial number read.
 */
#include "check.h"
#include "exec.h"

#define Q "/sys/block/vda/queue/"

int main(void)
{
    CHECK(1, run_sh("mkdir -p /dev /proc /sys && mount -t devtmpfs devtmpfs /dev && "
                    "mount -t proc proc /proc && mount -t sysfs sysfs /sys") == 0);
    CHECK(2, run_sh("echo serial [$(cat /sys/block/vda/serial)]") == 0);
    CHECK(3, run_sh("echo kyber > " Q "scheduler && echo scheduler \"$(cat " Q "scheduler)\"") == 0);
    CHECK(4, run_sh("echo read_lat $(cat " Q "iosched/read_lat_nsec) write_lat $(cat " Q "iosched/write_lat_nsec)") == 0);
    CHECK(5, run_sh("echo 0 > " Q "iosched/read_lat_nsec && echo 4000000 > " Q "iosched/write_lat_nsec && "
                    "echo read_lat $(cat " Q "iosched/read_lat_nsec) write_lat $(cat " Q "iosched/write_lat_nsec)") == 0);
    CHECK(6, run_sh("echo -5 > " Q "iosched/read_lat_nsec") != 0);
    CHECK(7, run_sh("echo 3 > /proc/sys/vm/drop_caches && echo kyber whole $(md5sum < /dev/vda)") == 0);
    CHECK(8, run_sh("echo kyber big $(dd if=/dev/vda bs=1M 2>/dev/null | md5sum)") == 0);
    CHECK(11, run_sh("mkdir -p /sys/kernel/debug && mount -t debugfs debugfs /sys/kernel/debug && "
                     "cd /sys/kernel/debug/block/vda && echo kyber queue $(echo sched/*) && "
                     "cd hctx0/sched && echo kyber hctx $(echo *)") == 0);
    CHECK(12, run_sh("cd /sys/kernel/debug/block/vda && read tokens < sched/write_tokens && "
                     "echo kyber values $(cat sched/async_depth) $tokens $(cat hctx0/sched/cur_domain) "
                     "$(cat hctx0/sched/batching) $(cat hctx0/sched/read_waiting) [$(cat hctx0/sched/read_rqs)]") == 0);
    CHECK(9, run_sh("echo none > " Q "scheduler && echo scheduler \"$(cat " Q "scheduler)\"") == 0);
    CHECK(10, run_sh("echo 3 > /proc/sys/vm/drop_caches && echo none whole $(md5sum < /dev/vda)") == 0);
    return 0;
}
