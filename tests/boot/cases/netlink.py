"""Netlink and rtnetlink from user space: the family's refusals, link
requests and dumps, strict checking with extended acknowledgements, the
generic controller, the interface ioctls, busybox's ip link and uevents."""
from bootcase import BootCase

T = r"^\[ *\d+\.\d{6}\] "
NEVER = [r"WARNING:", r"BUG:", r"Unable to handle", r"Oops", r"Kernel panic"]


def passed(name, *lines):
    """The program's own lines, then its exit with 0, in its ARM and its
    Thumb build."""
    expect = []
    for mode in ("arm", "thumb"):
        expect += list(lines)
        expect.append(T + r"usertest: %s\.%s: status 0x0000, exit 0$" % (name, mode))
    return expect


CASES = [
    BootCase(
        name="netlink-core",
        cmdline="earlycon usertest=nl_core",
        run_args=["--net"],
        expect=[T + r"NET: Registered PF_NETLINK/PF_ROUTE protocol family$"]
        + passed("nl_core", T + r"netlink: 'nl_core': attribute type 29 has an invalid length\.$",
                 T + r"nl_core: all checks passed$")
        + [T + r"usertest: done, 2 run$"],
        forbid=NEVER,
        until="usertest: done",
        timeout=240,
        smp_both=True,
    ),
]


def busybox_ip_initrd(build):
    """The test programs' archive followed by one with /bin/busybox and
    links for the applets the link tests run."""
    import os
    import sys
    import tempfile
    top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    sys.path.insert(0, os.path.join(top, "tools"))
    import mkcpio
    busybox = os.path.join(top, "build", "deps", "busybox", "bin", "busybox")
    out = os.path.join(build, "busybox-ip.cpio")
    with open(os.path.join(build, "usertest.cpio"), "rb") as f:
        data = f.read()
    links = ["symlink:bin/%s:busybox" % name for name in ("sh", "ip", "echo", "cat", "grep", "sleep", "[", "mkdir", "mount", "ls")]
    data += mkcpio.build(["dir:bin:755", "file:bin/busybox:755:" + busybox] + links)
    with tempfile.NamedTemporaryFile("wb", dir=build, delete=False) as f:
        f.write(data)
    os.replace(f.name, out)
    return out


# busybox's formats: one line for the link, one for its addresses (the
# queue length it reads through an IPv4 socket's ioctl, when there is one).
CASES += [
    BootCase(
        name="netlink-iplink",
        cmdline="earlycon usertest=nl_iplink.thumb",
        run_args=["--net"],
        initrd=busybox_ip_initrd,
        expect=[
            T + r"1: lo: <LOOPBACK> mtu 65536 qdisc noop ?(qlen 1000)?$",
            T + r"    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00$",
            T + r"2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc pfifo_fast ?(qlen 1000)?$",
            T + r"    link/ether 52:54:00:12:34:56 brd ff:ff:ff:ff:ff:ff$",
            T + r"2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1400 qdisc pfifo_fast ?(qlen 1000)?$",
            T + r"    link/ether 52:54:00:12:34:57 brd ff:ff:ff:ff:ff:ff$",
            T + r"2: eth0: <BROADCAST,MULTICAST> mtu 1500 qdisc pfifo_fast ?(qlen 1000)?$",
            T + r"    link/ether 52:54:00:12:34:56 brd ff:ff:ff:ff:ff:ff$",
            T + r"new namespace:$",
            T + r"1: lo: <LOOPBACK> mtu 65536 qdisc noop ?(qlen 1000)?$",
            T + r"usertest: nl_iplink\.thumb: status 0x0000, exit 0$",
        ],
        forbid=NEVER,
        until="usertest: done",
        timeout=240,
        smp_both=True,
    ),
]

# A uevent raised through a device's uevent file reaches a listener.
CASES += [
    BootCase(
        name="netlink-uevent",
        cmdline="earlycon usertest=nl_uevent",
        expect=passed("nl_uevent", T + r"change@/devices/virtual/net/lo$") + [T + r"usertest: done, 2 run$"],
        forbid=NEVER,
        until="usertest: done",
        timeout=240,
        smp_both=True,
    ),
]
