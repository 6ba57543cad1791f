"""The first program: our own static /init and busybox as /init from a
gzip-compressed archive, the roads that fail (no init, a refused init, no
root), and the shutdown paths that end the run."""
import gzip
import os
import sys
import tempfile

from bootcase import BootCase

T = r"^\[ *\d+\.\d{6}\] "
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
NEVER = [r"WARNING:", r"BUG:", r"Unable to handle", r"Oops"]
PANIC_END = r"^(\[ *\d+\.\d{6}\] )?---\[ end Kernel panic - not syncing: "


def archive(build, name, members, texts=None):
    """A gzip-compressed newc archive of the members (tools/mkcpio.py forms);
    texts maps archive names to (mode, content) written from here."""
    sys.path.insert(0, os.path.join(TOP, "tools"))
    import mkcpio
    temps = []
    try:
        members = list(members)
        for path, (mode, content) in (texts or {}).items():
            with tempfile.NamedTemporaryFile("wb", delete=False) as f:
                f.write(content.encode())
            temps.append(f.name)
            members.append("file:%s:%s:%s" % (path, mode, f.name))
        data = gzip.compress(mkcpio.build(members))
    finally:
        for t in temps:
            os.unlink(t)
    out = os.path.join(build, name)
    # Cases may build it at the same time: each replaces it whole.
    with tempfile.NamedTemporaryFile("wb", dir=build, delete=False) as f:
        f.write(data)
    os.replace(f.name, out)
    return out


def own_init(build):
    return archive(build, "init_own.cpio.gz",
                   ["file:init:755:" + os.path.join(build, "usertest", "arm", "init_check")])


def init_not_executable(build):
    """/init without execute permission and none of the fallback programs."""
    return archive(build, "init_0644.cpio.gz",
                   ["file:init:644:" + os.path.join(build, "usertest", "arm", "init_check")])


BUSYBOX = os.path.join(TOP, "build", "deps", "busybox", "bin", "busybox")
APPLETS = ("sh", "echo", "ls", "cat", "mkdir", "mount", "ps", "md5sum", "sleep", "kill", "dmesg", "grep",
           "poweroff", "reboot", "halt", "head", "mknod", "id")
# The module loader the kernel asks for missing devices: it reports how it
# was run.
MODPROBE = "#!/bin/sh\necho \"modprobe: $* as uid $(/bin/id -u) with PATH=$PATH\" > /dev/console\n"


def busybox_init(script):
    def build_it(build):
        return archive(build, "init_busybox_%08x.cpio.gz" % (hash(script) & 0xffffffff),
                       ["dir:bin:755", "dir:sbin:755", "file:bin/busybox:755:" + BUSYBOX]
                       + ["symlink:bin/%s:busybox" % a for a in APPLETS],
                       {"init": ("755", script), "etc.txt": ("644", "a file from the archive\n"),
                        "sbin/modprobe": ("755", MODPROBE)})
    return build_it


SHELL_INIT = r"""#!/bin/sh
export PATH=/bin
echo "init: running as $0, pid $$"
ls /bin | grep -q '^busybox$' && echo "init: ls sees busybox"
cat /etc.txt
mount -t devtmpfs devtmpfs /dev
mkdir /proc && mount -t proc proc /proc && echo "init: proc mounted"
ps | grep -q 'sh /init' && echo "init: ps sees the script"
echo norix | md5sum
sleep 100 &
kill $!
wait $!
echo "init: job ended with $?"
dmesg | grep -q 'Run /init as init process' && echo "init: dmesg has the boot"
mknod /dev/odd c 240 0
cat /dev/odd 2>/dev/null
echo "init: interactive"
exec sh
"""

SYSFS_INIT = r"""#!/bin/sh
export PATH=/bin
mkdir /sys && mount -t sysfs sysfs /sys
echo "init: reboot mode $(cat /sys/kernel/reboot/mode) cpu $(cat /sys/kernel/reboot/cpu)"
echo warm > /sys/kernel/reboot/mode
echo 1 > /sys/kernel/reboot/cpu
echo "init: reboot mode $(cat /sys/kernel/reboot/mode) cpu $(cat /sys/kernel/reboot/cpu)"
echo 2 > /sys/kernel/reboot/cpu || echo "init: cpu 2 refused"
echo bogus > /sys/kernel/reboot/mode || echo "init: mode bogus refused"
P=/sys/module/rcupdate/parameters
echo "init: stall timeout $(cat $P/rcu_cpu_stall_timeout)"
echo 0x2a > $P/rcu_cpu_stall_timeout && echo "init: stall timeout now $(cat $P/rcu_cpu_stall_timeout)"
echo x > $P/rcu_cpu_stall_timeout || echo "init: bad timeout refused"
echo "init: power_efficient $(cat /sys/module/workqueue/parameters/power_efficient)"
echo "init: queue_depth $(cat /sys/module/virtio_blk/parameters/queue_depth)" \
  "request queues $(cat /sys/module/virtio_blk/parameters/num_request_queues)"
echo 1 > $P/rcu_expedited || echo "init: read-only parameter refused"
poweroff -f
"""

CASES = [
    BootCase(
        name="init-own",
        cmdline="earlycon rodata=off sysctl.kernel.ctrl-alt-del=0 w1 V1=x -- a1 a2=y",
        initrd=own_init,
        mem="256M",
        expect=[
            T + r'Unknown kernel command line parameters "w1 V1=x", will be passed to user space\.$',
            T + r"9000000\.pl011: ttyAMA0 at MMIO 0x9000000 \(irq = \d+, base_baud = 1500000\) is a PL011 rev\d+$",
            T + r"printk: console \[ttyAMA0\] enabled$",
            T + r"printk: bootconsole \[pl11\] disabled$",
            T + r"Trying to unpack rootfs image as initramfs\.\.\.$",
            T + r"Freeing initrd memory: \d+K$",
            T + r"Freeing unused kernel image \(initmem\) memory: \d+K$",
            T + r"Kernel memory protection disabled\.$",
            T + r"Run /init as init process$",
            T + r"init_check: written\tto kmsg$",
            r"^init_check: all checks passed$",
            T + r"reboot: Power down$",
        ],
        forbid=NEVER + [r"Kernel panic", r"init_check: check \d+ failed"],
        timeout=60,
        smp_both=True,
    ),
    BootCase(
        name="init-busybox",
        cmdline="earlycon rootwait=abc",
        initrd=busybox_init(SHELL_INIT),
        mem="256M",
        expect=[
            T + r"ignoring invalid rootwait value$",
            T + r"Run /init as init process$",
            r"^init: running as /init, pid 1$",
            r"^init: ls sees busybox$",
            r"^a file from the archive$",
            r"^init: proc mounted$",
            r"^init: ps sees the script$",
            r"^[0-9a-f]{32}  -$",
            r"^init: job ended with 143$",
            r"^init: dmesg has the boot$",
            r"^modprobe: -q -- char-major-240-0 as uid 0 with PATH=/sbin:/usr/sbin:/bin:/usr/bin$",
            r"^sh: can't access tty; job control turned off$",
            r"typed 42$",
            T + r"reboot: Power down$",
        ],
        forbid=NEVER + [r"Kernel panic"],
        typing=[("job control turned off", r"echo typed $((6*7))\r"), ("typed 42", r"poweroff -f\r")],
        timeout=90,
    ),
    BootCase(
        name="init-sysfs",
        cmdline="earlycon virtio_blk.poll_queues=-1 virtio_blk.num_request_queues=0x1",
        initrd=busybox_init(SYSFS_INIT),
        mem="256M",
        expect=[
            r"`-1' invalid for parameter `virtio_blk\.poll_queues'$",
            r"^init: reboot mode hard cpu 0$",
            r"^init: reboot mode warm cpu 1$",
            r"^init: cpu 2 refused$",
            r"^init: mode bogus refused$",
            r"^init: stall timeout 21$",
            r"^init: stall timeout now 42$",
            r"^init: bad timeout refused$",
            r"^init: power_efficient N$",
            r"^init: queue_depth 0 request queues 1$",
            r"^init: read-only parameter refused$",
            T + r"reboot: Power down$",
        ],
        forbid=NEVER + [r"Kernel panic"],
        timeout=60,
    ),
    BootCase(
        name="init-busybox-reboot",
        cmdline="earlycon",
        initrd=busybox_init("#!/bin/sh\n/bin/reboot -f\n"),
        mem="256M",
        expect=[T + r"Run /init as init process$", T + r"reboot: Restarting system$"],
        forbid=NEVER + [r"Kernel panic"],
        timeout=60,
    ),
    BootCase(
        name="init-busybox-halt",
        cmdline="earlycon",
        initrd=busybox_init("#!/bin/sh\n/bin/halt -f\n"),
        mem="256M",
        expect=[T + r"Run /init as init process$", T + r"reboot: System halted$"],
        forbid=NEVER + [r"Kernel panic"],
        until="reboot: System halted",
        timeout=60,
    ),
    # A refused /init falls back to the list; init= takes over without one.
    BootCase(
        name="init-not-executable",
        cmdline="earlycon",
        initrd=init_not_executable,
        mem="256M",
        expect=[
            T + r"Run /init as init process$",
            T + r"Failed to execute /init \(error -13\)$",
            T + r"Run /sbin/init as init process$",
            T + r"Run /bin/sh as init process$",
            T + r"Kernel panic - not syncing: No working init found\.  Try passing init= option to kernel\. "
                r"See Norix Documentation/admin-guide/init\.rst for guidance\.$",
            PANIC_END + r"No working init found\.",
        ],
        forbid=NEVER,
        until="---[ end Kernel panic",
        timeout=60,
    ),
    BootCase(
        name="init-requested-missing",
        cmdline="earlycon init=/nope",
        initrd=init_not_executable,
        mem="256M",
        expect=[
            T + r"Failed to execute /init \(error -13\)$",
            T + r"Run /nope as init process$",
            T + r"Kernel panic - not syncing: Requested init /nope failed \(error -2\)\.$",
        ],
        forbid=NEVER + [r"Run /sbin/init"],
        until="---[ end Kernel panic",
        timeout=60,
    ),
    BootCase(
        name="init-no-root",
        cmdline="earlycon",
        mem="256M",
        expect=[T + r"Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block\(0,0\)$",
                PANIC_END + r"VFS: Unable to mount root fs on unknown-block\(0,0\) \]---$"],
        forbid=NEVER + [r"Run /init"],
        until="---[ end Kernel panic",
        timeout=60,
    ),
    BootCase(
        name="init-too-many-words",
        cmdline="earlycon " + " ".join("w%d" % i for i in range(1, 34)),
        mem="256M",
        expect=[T + r"Kernel panic - not syncing: Too many boot init vars at `w33'$"],
        forbid=NEVER,
        until="---[ end Kernel panic",
        timeout=60,
    ),
]
