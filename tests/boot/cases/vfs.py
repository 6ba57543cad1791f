from bootcase import BootCase

# Every console line starts with its time stamp.
T = r"^\[ *\d+\.\d{6}\] "


def hash_line(name, entries, order):
    return T + r"%s hash table entries: %d \(order: %d, %d bytes, linear\)$" % (name, entries, order, 4096 << order)


# The dentry and inode hash tables are sized by low memory (one bucket per
# 8 KiB and 16 KiB, rounded up to a power of two) unless the boot options
# fix their sizes.
CASES = [
    BootCase(
        name="vfs-hash-tables-256M",
        mem="256M",
        expect=[hash_line("Dentry cache", 32768, 5), hash_line("Inode-cache", 16384, 4)],
        until="Inode-cache hash table entries",
        timeout=20,
    ),
    BootCase(
        name="vfs-hash-tables-1G",
        mem="1G",
        expect=[hash_line("Dentry cache", 131072, 7), hash_line("Inode-cache", 65536, 6)],
        until="Inode-cache hash table entries",
        timeout=20,
    ),
    BootCase(
        name="vfs-hash-table-options",
        mem="1G",
        cmdline="earlycon dhash_entries=1024 ihash_entries=0x800",
        expect=[hash_line("Dentry cache", 1024, 0), hash_line("Inode-cache", 2048, 1)],
        until="Inode-cache hash table entries",
        timeout=20,
    ),
]
