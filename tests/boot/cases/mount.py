from bootcase import BootCase

# Every console line starts with its time stamp.
T = r"^\[ *\d+\.\d{6}\] "


def hash_line(name, entries, order):
    return T + r"%s hash table entries: %d \(order: %d, %d bytes, linear\)$" % (name, entries, order, 4096 << order)


# The mount and mount-point hashes have one bucket per 512 KiB of low memory,
# rounded up to a power of two and at least one page of buckets, unless the
# boot options fix their sizes.
CASES = [
    BootCase(
        name="mount-hash-tables-256M",
        mem="256M",
        expect=[hash_line("Mount-cache", 1024, 0), hash_line("Mountpoint-cache", 1024, 0)],
        until="Mountpoint-cache hash table entries",
        timeout=30,
    ),
    BootCase(
        name="mount-hash-tables-1G",
        mem="1G",
        expect=[hash_line("Mount-cache", 2048, 1), hash_line("Mountpoint-cache", 2048, 1)],
        until="Mountpoint-cache hash table entries",
        timeout=30,
    ),
    BootCase(
        name="mount-hash-table-options",
        mem="1G",
        cmdline="earlycon mhash_entries=4096 mphash_entries=0x2000",
        expect=[hash_line("Mount-cache", 4096, 2), hash_line("Mountpoint-cache", 8192, 3)],
        until="Mountpoint-cache hash table entries",
        timeout=30,
    ),
    # A second ramfs attached on rootfs, crossed, refused an unmount while
    # busy, then unmounted plainly, by expiry and lazily, each time torn
    # down without busy inodes.
    BootCase(
        name="mount-selftest",
        cmdline="earlycon mount_selftest",
        expect=[T + r"mount selftest: passed$"],
        forbid=[r"VFS: Busy inodes", r"mount selftest: .*(failures|:\d+:)", r"WARNING", r"BUG"],
        until="mount selftest: passed",
        timeout=120,
        smp_both=True,
    ),
    # The unmount call from user mode: flags checked before the name, a bad
    # pointer, a missing name, the locked root.
    BootCase(
        name="mount-umount-call",
        cmdline="earlycon usertest=mount_umount",
        expect=[T + r"usertest: mount_umount\.arm: status 0x0000, exit 0$",
                T + r"usertest: mount_umount\.thumb: status 0x0000, exit 0$",
                T + r"usertest: done, 2 run$"],
        forbid=[r"WARNING:", r"BUG:", r"Oops", r"Kernel panic"],
        until="usertest: done",
        timeout=60,
    ),
]
