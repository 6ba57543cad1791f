/*
 * Loop devices, RAM disks and block ioctls through Debian's static busybox:
 * losetup hands out and binds a device and shows it, the device reads
 * equal the file, a partitioned image gets its partitions with -P,
 * blockdev answers the size and read-only questions, the RAM disk reads
 * zeros and allocates no page (its debugfs count), the control device is
 * listed, and the queue's blk-mq debug files are read and written.
 */
#include "check.h"
#include "exec.h"

int main(void)
{
    CHECK(1, run_sh("mkdir -p /sys /dev /proc /tmp && mount -t sysfs sysfs /sys && mount -t devtmpfs devtmpfs /dev "
                    "&& mount -t proc proc /proc && mount -t debugfs -o mode=750 debugfs /sys/kernel/debug") == 0);
    CHECK(2, run_sh("echo \"misc: $(grep loop-control /proc/misc)\"") == 0);
    CHECK(3, run_sh("dd if=/dev/urandom of=/tmp/x.img bs=4096 count=256 2>/dev/null") == 0);
    CHECK(4, run_sh("echo \"free: $(losetup -f)\"") == 0);
    CHECK(5, run_sh("losetup /dev/loop0 /tmp/x.img && losetup /dev/loop0") == 0);
    CHECK(6, run_sh("echo \"backing: $(cat /sys/block/loop0/loop/backing_file)\"") == 0);
    CHECK(7, run_sh("cmp /dev/loop0 /tmp/x.img && echo 'loop0: same as file'") == 0);
    CHECK(8, run_sh("echo \"getsize64: $(blockdev --getsize64 /dev/loop0) getss: $(blockdev --getss /dev/loop0)\"") == 0);
    CHECK(9, run_sh("blockdev --setro /dev/loop0 && echo \"getro: $(blockdev --getro /dev/loop0)\"") == 0);
    CHECK(10, run_sh("dd if=/dev/zero of=/dev/loop0 bs=512 count=1 2>&1 | head -n 1") == 0);
    CHECK(11, run_sh("blockdev --setrw /dev/loop0 && losetup -d /dev/loop0") == 0);
    /* The partitioned image from the host: two partitions with -P. */
    CHECK(20, run_sh("losetup -P /dev/loop1 /parts.img && blockdev --rereadpt /dev/loop1 && "
                     "grep loop1 /proc/partitions") == 0);
    CHECK(21, run_sh("echo \"partscan: $(cat /sys/block/loop1/loop/partscan)\"") == 0);
    CHECK(22, run_sh("losetup -d /dev/loop1") == 0);
    /* A fresh RAM disk reads zeros and holds no page. */
    CHECK(30, run_sh("cmp -n 1048576 /dev/ram1 /dev/zero && echo \"ram1 pages: $(cat /sys/kernel/debug/ramdisk_pages/ram1)\"") == 0);
    CHECK(31, run_sh("echo \"ram0 size: $(blockdev --getsize64 /dev/ram0)\"") == 0);
    CHECK(32, run_sh("grep vda /proc/partitions") == 0);
    /* Writes: 4 MiB to ram0 allocate 1024 pages; a write through loop0
     * reaches the file; fdisk writes a table on the second disk and the
     * rescan finds it. */
    CHECK(50, run_sh("dd if=/dev/urandom of=/dev/ram0 bs=1M count=4 2>/dev/null && "
                     "echo \"ram0 pages: $(cat /sys/kernel/debug/ramdisk_pages/ram0)\"") == 0);
    CHECK(51, run_sh("losetup /dev/loop0 /tmp/x.img && dd if=/dev/urandom of=/dev/loop0 bs=4096 seek=3 count=5 "
                     "2>/dev/null && blockdev --flushbufs /dev/loop0") == 0);
    CHECK(53, run_sh("losetup -d /dev/loop0 && losetup /dev/loop0 /tmp/x.img") == 0);
    CHECK(54, run_sh("cmp /dev/loop0 /tmp/x.img && echo 'loop0 write: reached the file' && losetup -d /dev/loop0") == 0);
    CHECK(52, run_sh("printf 'o\\nn\\np\\n1\\n\\n+1M\\nw\\n' | fdisk /dev/vdb >/dev/null 2>&1; "
                     "blockdev --rereadpt /dev/vdb && grep vdb /proc/partitions") == 0);
    /* The debug tree: its mount options and the queue's blk-mq files. */
    CHECK(40, run_sh("grep debugfs /proc/mounts") == 0);
    CHECK(41, run_sh("D=/sys/kernel/debug/block/vda; echo \"hctx0: $(cat $D/hctx0/type) $(cat $D/hctx0/flags)\"") == 0);
    CHECK(42, run_sh("echo ' kick ' > /sys/kernel/debug/block/vda/state && echo 'state: kicked'") == 0);
    CHECK(43, run_sh("echo 1 > /sys/kernel/debug/block/vda/pm_only") != 0);
    CHECK(44, run_sh("echo 0123456789abcdef > /sys/kernel/debug/block/vda/state") != 0);
    CHECK(45, run_sh("echo \"state: $(cat /sys/kernel/debug/block/vda/state)\"") == 0);
    CHECK(46, run_sh("echo \"tags: $(grep nr_tags /sys/kernel/debug/block/vda/hctx0/tags)\"") == 0);
    /* The value files of the debug tree's self-check directory. */
    CHECK(60, run_sh("S=/sys/kernel/debug/selftest; echo 300 > $S/u8 && echo \"u8: $(cat $S/u8)\"") == 0);
    CHECK(61, run_sh("S=/sys/kernel/debug/selftest; echo 0x10 > $S/u32 && echo \"u32: $(cat $S/u32_ro)\" && "
                     "echo 010 > $S/u32 && echo \"u32: $(cat $S/u32)\"") == 0);
    CHECK(62, run_sh("echo 5 > /sys/kernel/debug/selftest/u32_ro") != 0);
    CHECK(63, run_sh("cat /sys/kernel/debug/selftest/u32_wo") != 0);
    CHECK(64, run_sh("S=/sys/kernel/debug/selftest; echo \"x32: $(cat $S/x32) atomic: $(cat $S/atomic)\"") == 0);
    CHECK(65, run_sh("S=/sys/kernel/debug/selftest; echo maybe > $S/bool && echo \"bool: $(cat $S/bool)\" && "
                     "echo on > $S/bool && echo \"bool: $(cat $S/bool)\"") == 0);
    CHECK(66, run_sh("S=/sys/kernel/debug/selftest; echo \"str: $(cat $S/str)\" && echo xy > $S/str && "
                     "echo \"str: $(cat $S/str)\"") == 0);
    CHECK(67, run_sh("S=/sys/kernel/debug/selftest; echo \"array: $(cat $S/array)| empty: $(cat $S/empty)|\" && "
                     "echo \"blob: $(cat $S/blob)\"") == 0);
    return 0;
}
