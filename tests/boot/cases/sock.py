import os
import re
import subprocess
from bootcase import BootCase

# Every console line starts with its time stamp.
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


# The socket calls' refusals without a family, then options, address
# copies and message headers on Unix sockets: one boot, both CPU counts.
CASES = [
    BootCase(
        name="sock-calls",
        cmdline="earlycon usertest=sock_calls,sock_opts",
        expect=passed("sock_calls", r"sock_calls: all checks passed")
        + passed("sock_opts", r"sock_opts: all checks passed")
        + [T + r"usertest: done, 4 run$"],
        forbid=NEVER,
        until="usertest: done",
        timeout=240,
        smp_both=True,
    ),
]

GUEST = "52:54:00:12:34:56"


def pcap_arg(tmp):
    return "--net-dump=" + os.path.join(tmp, "net.pcap")


def check_dev_counts(parts):
    """The eth0 counters of /proc/net/dev against the frames QEMU recorded."""
    path = os.path.join(parts["scratch"], "net.pcap")
    run = subprocess.run(["tcpdump", "-nn", "-e", "-r", path], capture_output=True, text=True)
    if run.returncode != 0:
        return "tcpdump failed: %s" % run.stderr.strip()
    frames = [l for l in run.stdout.split("\n") if re.match(r"\d\d:\d\d:\d\d\.\d+ ", l)]
    sent = [l for l in frames if l.split()[1] == GUEST]
    received = [l for l in frames if l.split()[1] != GUEST]
    counted = [re.search(r"sock_netfs: eth0 rx_packets (\d+) tx_packets (\d+)", l) for l in parts["console"]]
    counted = [m for m in counted if m]
    if not counted:
        return "no eth0 counters printed"
    for m in counted:
        if int(m.group(2)) != len(sent):
            return "/proc/net/dev shows %s frames sent, tcpdump shows %d" % (m.group(2), len(sent))
        if int(m.group(1)) != len(received):
            return "/proc/net/dev shows %s frames received, tcpdump shows %d" % (m.group(1), len(received))
    return None


# /sys/class/net and /proc/net after the device self-check has sent its
# frames: the attribute files, and the counters against the recording.
CASES += [
    BootCase(
        name="sock-netfs",
        cmdline="earlycon virtnet_selftest usertest=sock_netfs",
        run_args=["--net", pcap_arg],
        expect=[T + r"virtnet_selftest: all checks passed$"]
        + passed("sock_netfs", r"sock_netfs: eth0 rx_packets \d+ tx_packets \d+", r"sock_netfs: all checks passed")
        + [T + r"usertest: done, 2 run$"],
        forbid=NEVER,
        until="usertest: done",
        verify_run=check_dev_counts,
        timeout=240,
        smp_both=True,
    ),
]
