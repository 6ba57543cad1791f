from bootcase import BootCase

# Every console line starts with its time stamp.
T = r"^\[ *\d+\.\d{6}\] "
NEVER = [r"WARNING:", r"BUG:", r"Unable to handle", r"Oops", r"Kernel panic", r"tmpfs selftest: .*check failed"]

# tmpfs from inside the kernel: options (size=, size=50%, nr_inodes=, mode=,
# uid=) and statfs; refused options with their messages; nr_inodes=2 and
# its ENOSPC for a create and a link; remount refusals; ENOSPC on write and
# fallocate; a hole punch; holes reading as zeros; 127/128-character
# symlinks; seals. Reclaim's pieces start at boot.
CASES = [
    BootCase(
        name="tmpfs-selftest",
        cmdline="earlycon tmpfs_selftest",
        expect=[
            T + r"workingset: timestamp_bits=14 max_order=16 bucket_order=2$",
            T + r"tmpfs: Bad value for 'nr_inodes'$",
            T + r"tmpfs: Unsupported parameter 'huge'$",
            T + r"tmpfs: Unsupported parameter 'mpol'$",
            T + r"tmpfs: Cannot use inode64 with <64bit inums in kernel$",
            T + r"tmpfs: Bad value for 'size'$",
            T + r"tmpfs selftest: options done$",
            T + r"tmpfs: Too few inodes for current use$",
            T + r"tmpfs: Cannot retroactively limit size$",
            T + r"tmpfs selftest: inode limits done$",
            T + r"tmpfs: Too small a size for current use$",
            T + r"tmpfs selftest: block limits done$",
            T + r"tmpfs selftest: holes and links done$",
            T + r"tmpfs selftest: seals done$",
            T + r"tmpfs selftest: passed$",
        ],
        forbid=NEVER,
        until="tmpfs selftest: passed",
        timeout=60,
        mem="256M",
        smp_both=True,
    ),
]
