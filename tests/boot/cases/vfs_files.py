from bootcase import BootCase

# The VFS self-check: a tree on rootfs and on a second ramfs built through
# the in-kernel interfaces (create, write, read back, list, unlink while
# open, busy and clean unmounts), and the in-kernel open entries (a file
# created on a negative dentry, a backing file showing another path).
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

# The same through the system calls, from a user program with the console
# on descriptors 1 and 2.
CASES.append(
    BootCase(
        name="vfs-files-user-calls",
        cmdline="earlycon usertest=files_calls",
        expect=[
            r"files_calls: console descriptors work",
            r"usertest: files_calls\.arm: status 0x0000, exit 0",
            r"usertest: files_calls\.thumb: status 0x0000, exit 0",
            r"usertest: done, 2 run",
        ],
        until="usertest: done",
        timeout=120,
    )
)
