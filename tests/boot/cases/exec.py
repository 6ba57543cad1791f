"""Program execution: execve from the test launcher, what a program finds at
its start, scripts, crafted ELF files, the errors and the one-time
warnings."""
import os
import sys
import tempfile

from bootcase import BootCase

T = r"^\[ *\d+\.\d{6}\] "
NEVER = [r"WARNING:", r"BUG:", r"Unable to handle", r"Oops", r"Kernel panic", r"cannot run"]


def warned_once(lines):
    """Each one-time warning appears once, although both builds provoke it."""
    for text in ("started with executable stack", "with NULL argv: empty string added"):
        n = sum(text in line for line in lines)
        if n != 1:
            return "%r printed %d times" % (text, n)
    return None


CASES = [
    BootCase(
        name="exec-calls",
        cmdline="earlycon usertest=exec_calls",
        expect=[
            T + r"Trying to unpack rootfs image as initramfs\.\.\.$",
            T + r"process '/exec_elf_a\d+' started with executable stack$",
            T + r"process 'exec_calls' launched '/usertest/arm/exec_calls' with NULL argv: empty string added$",
            T + r"usertest: exec_calls\.arm: status 0x0000, exit 0$",
            T + r"usertest: exec_calls\.thumb: status 0x0000, exit 0$",
            T + r"usertest: done, 2 run$",
        ],
        forbid=NEVER,
        verify=warned_once,
        until="usertest: done",
        timeout=60,
        smp_both=True,
    ),
]


def busybox_initrd(build):
    """The test programs' archive followed by one with /bin/busybox (Debian's
    busybox-static for armhf, unpacked by scripts/setup.sh), links to it for
    the applets used and a text file."""
    top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    sys.path.insert(0, os.path.join(top, "tools"))
    import mkcpio
    busybox = os.path.join(top, "build", "deps", "busybox", "bin", "busybox")
    out = os.path.join(build, "busybox.cpio")
    with tempfile.NamedTemporaryFile("wb", delete=False) as text:
        text.write(b"busybox: a file from the archive\n")
    try:
        with open(os.path.join(build, "usertest.cpio"), "rb") as f:
            data = f.read()
        # Applets that run as programs are found through PATH, as links.
        links = ["symlink:bin/%s:busybox" % name for name in ("sh", "cat", "md5sum", "ls", "mkdir")]
        data += mkcpio.build(["dir:bin:755", "file:bin/busybox:755:" + busybox, "file:bb.txt:644:" + text.name]
                             + links)
    finally:
        os.unlink(text.name)
    # Cases may build it at the same time: each replaces it whole.
    with tempfile.NamedTemporaryFile("wb", dir=build, delete=False) as f:
        f.write(data)
    os.replace(f.name, out)
    return out


CASES += [
    BootCase(
        name="exec-busybox",
        cmdline="earlycon usertest=exec_busybox",
        initrd=busybox_initrd,
        expect=[
            T + r"busybox: sh runs$",
            T + r"/bb/sub/deeper$",
            T + r"[0-9a-f]{32}  /bb\.txt$",
            T + r"/bb\.txt$",
            T + r"/bin/md5sum$",
            # The shell's message comes in pieces, one console record a write.
            T + r"no-such-command: not found$",
            T + r"usertest: exec_busybox\.arm: status 0x0000, exit 0$",
            T + r"usertest: exec_busybox\.thumb: status 0x0000, exit 0$",
        ],
        forbid=NEVER,
        until="usertest: done",
        timeout=60,
        smp_both=True,
    ),
]

# Asynchronous calls and whole-file reads into kernel memory.
CASES += [
    BootCase(
        name="exec-selftest",
        cmdline="earlycon exec_selftest",
        expect=[T + r"exec_selftest: passed$"],
        forbid=NEVER + [r"exec_selftest: FAILED"],
        until="exec_selftest:",
        timeout=60,
        smp_both=True,
    ),
]

# The boot loader's region is checked before it is reserved: outside RAM,
# or over memory already in use (the kernel image), it is not used.
CASES += [
    BootCase(
        name="initrd-region-not-memory",
        cmdline="earlycon",
        dt_edits=["-t x /chosen norix,initrd-start 10000000", "-t x /chosen norix,initrd-end 10000800"],
        expect=[T + r"INITRD: 0x10000000\+0x00001000 is not a memory region - disabling initrd$"],
        until="is not a memory region",
        timeout=30,
        smp=1,
    ),
    BootCase(
        name="initrd-region-in-use",
        cmdline="earlycon",
        dt_edits=["-t x /chosen norix,initrd-start 40008100", "-t x /chosen norix,initrd-end 40008900"],
        expect=[T + r"INITRD: 0x40008000\+0x00001000 overlaps in-use memory region$"],
        until="overlaps in-use memory region",
        timeout=30,
        smp=1,
    ),
]
