/*
 * The first virtio disk read through its block device with Debian's static
 * busybox: devtmpfs, proc and sysfs mounted, the whole disk and single
 * blocks hashed before and after the page cache is dropped, and the
 * device's and disk's sysfs files shown. The boot case compares the hashes
 * with the host's over the same image.
 */
#include "check.h"
#include "exec.h"

int main(void)
{
    CHECK(1, run_sh("mkdir -p /dev /proc /sys && mount -t devtmpfs devtmpfs /dev && "
                    "mount -t proc proc /proc && mount -t sysfs sysfs /sys") == 0);
    CHECK(2, run_sh("cd /sys/bus/virtio/devices/virtio0 && echo device $(cat device) && "
                    "echo status $(cat status) && echo features $(cat features)") == 0);
    CHECK(3, run_sh("echo cache_type $(cat /sys/block/vda/cache_type)") == 0);
    CHECK(4, run_sh("cat /proc/partitions") == 0);
    CHECK(5, run_sh("echo whole $(md5sum < /dev/vda)") == 0);
    CHECK(6, run_sh("echo block 4097 $(dd if=/dev/vda bs=4096 skip=4097 count=1 2>/dev/null | md5sum)") == 0);
    CHECK(7, run_sh("echo 3 > /proc/sys/vm/drop_caches") == 0);
    CHECK(8, run_sh("echo cold block 4097 $(dd if=/dev/vda bs=4096 skip=4097 count=1 2>/dev/null | md5sum)") == 0);
    CHECK(9, run_sh("echo cold whole $(md5sum < /dev/vda)") == 0);
    CHECK(10, run_sh("echo big reads $(dd if=/dev/vda bs=1M 2>/dev/null | md5sum)") == 0);
    return 0;
}
