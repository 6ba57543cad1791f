from bootcase import BootCase

# The VFS self-check: a tree on rootfs and on a second ramfs built through
# the in-kernel interfaces (create, write, read back, list, unlink while
# open, busy and clean unmounts).
CASES = [
    BootCase(
        name="vfs-files-selftest",
        cmdline="earlycon vfs_selftest",
        expect=[r"vfs selftest: rootfs tree done", r"vfs selftest: second ramfs done", r"vfs selftest: passed"],
        forbid=[r"vfs selftest: .*failed", r"VFS: Busy inodes after unmount", r"BUG", r"WARNING", r"Oops"],
        until="vfs selftest: passed",
        timeout=120,
        smp_both=True,
    ),
]
