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

USER_PROGRAMS = ("tmpfs_user", "tmpfs_advice")

CASES += [
    # Shared anonymous memory across fork, memfd files and their bad
    # input, a sparse file on the root tmpfs; madvise and mlock with their
    # bad input.
    BootCase(
        name="tmpfs-user",
        cmdline="earlycon usertest=" + ",".join(USER_PROGRAMS),
        expect=[T + r"usertest: %s\.%s: status 0x0000, exit 0$" % (p, m) for p in USER_PROGRAMS for m in ("arm", "thumb")]
        + [T + r"usertest: done, %d run$" % (2 * len(USER_PROGRAMS))],
        forbid=NEVER,
        until="usertest: done",
        timeout=120,
        mem="256M",
        smp_both=True,
    ),
    # A program touching more than RAM with no swap is killed by the OOM
    # killer with its report; the parent sees SIGKILL and PID 1 goes on.
    BootCase(
        name="tmpfs-oom",
        cmdline="earlycon usertest=tmpfs_oom.arm",
        expect=[
            T + r"tmpfs_oom invoked oom-killer: gfp_mask=0x[0-9a-f]+\([A-Za-z_|]+\), order=0, oom_score_adj=0$",
            T + r"Out of memory: Killed process \d+ \(tmpfs_oom\) total-vm:\d+kB, anon-rss:\d+kB, file-rss:\d+kB, "
            r"shmem-rss:\d+kB, UID:0 pgtables:\d+kB oom_score_adj:0$",
            T + r"usertest: tmpfs_oom\.arm: status 0x0000, exit 0$",
            T + r"usertest: done, 1 run$",
        ],
        forbid=[r"BUG:", r"Unable to handle", r"Oops", r"Kernel panic"],
        until="usertest: done",
        timeout=300,
        mem="256M",
        smp_both=True,
    ),
]
