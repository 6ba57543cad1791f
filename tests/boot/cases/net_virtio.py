"""The virtio network device on QEMU's user-mode network. Without an IP
stack the self-check builds its frames by hand: an ARP request for the
gateway and a DHCP discovery, whose answers it parses, then a burst of
requests that fills the transmit ring. Debian's tcpdump reads the frames
QEMU recorded and must show the same frames and counts, none malformed.
Further runs: small receive buffers with the version 1 layout and transmit
completions reclaimed without NAPI plus a stuck queue for the watchdog,
page-chain buffers for a large device MTU, and the link switched off and
on again from QEMU's monitor."""
import os
import re
import subprocess
from bootcase import BootCase

T = r"^\[ *\d+\.\d{6}\] "
NEVER = [r"kernel BUG", r"Kernel panic", r"Unable to handle", r"WARNING:", r"FAIL", r"bad gso", r"rx error"]
GUEST = "52:54:00:12:34:56"
GATEWAY = "52:55:0a:00:02:02"
BURST = 2000


def pcap_arg(tmp):
    return "--net-dump=" + os.path.join(tmp, "net.pcap")


def check_pcap(parts):
    """tcpdump's reading of the recorded frames against what the guest counted."""
    path = os.path.join(parts["scratch"], "net.pcap")
    run = subprocess.run(["tcpdump", "-nn", "-e", "-vv", "-r", path], capture_output=True, text=True)
    if run.returncode != 0:
        return "tcpdump failed: %s" % run.stderr.strip()
    text = run.stdout
    if re.search(r"incorrect|malformed|truncated", text, re.I):
        return "tcpdump finds a bad frame"
    frames = [l for l in text.split("\n") if re.match(r"\d\d:\d\d:\d\d\.\d+ ", l)]
    sent = [l for l in frames if l.split()[1] == GUEST]
    requests = [l for l in sent if "Request who-has 10.0.2.2 tell 10.0.2.15" in l]
    replies = [l for l in frames if l.split()[1] == GATEWAY and "Reply 10.0.2.2 is-at " + GATEWAY in l]
    if len(requests) != BURST + 1:
        return "tcpdump shows %d ARP requests, the guest sent %d" % (len(requests), BURST + 1)
    # Short frames go out as the guest built them: 42 bytes, no padding.
    if not all("length 42:" in l for l in requests):
        return "an ARP request is not 42 bytes long"
    if not replies:
        return "tcpdump shows no ARP reply"
    if "DHCP-Message (53), length 1: Discover" not in text or "[no cksum]" not in text:
        return "tcpdump shows no DHCP discovery without UDP checksum"
    if not re.search(r"Your-IP 10\.0\.2\.15[\s\S]*DHCP-Message \(53\), length 1: Offer[\s\S]*Server-ID \(54\), "
                     r"length 4: 10\.0\.2\.2", text):
        return "tcpdump shows no DHCP offer of 10.0.2.15 from 10.0.2.2"
    # Every frame the guest counted as sent is in the recording.
    counted = [re.search(r"eth0 rx_packets (\d+) tx_packets (\d+)", l) for l in parts["console"]]
    counted = [m for m in counted if m]
    if not counted or int(counted[-1].group(2)) != len(sent):
        return "the guest counted %s frames sent, tcpdump shows %d" % (
            counted[-1].group(2) if counted else "no", len(sent))
    return None


CASES = [
    BootCase(
        name="net-virtio",
        cmdline="earlycon net_selftest virtnet_selftest",
        smp_both=True,
        run_args=["--net", pcap_arg],
        expect=[T + r"virtnet_selftest: lo ifindex 1 \(noqueue\), eth0 ifindex 2 \(pfifo_fast\)$",
                T + r"virtnet_selftest: eth0 address 52:54:00:12:34:56, header 12 bytes, mergeable buffers, "
                    r"1 queue pair\(s\), control queue yes, tx napi on$",
                T + r"virtnet_selftest: arp reply: 10\.0\.2\.2 is at 52:55:0a:00:02:02$",
                T + r"virtnet_selftest: dhcp offer: yiaddr 10\.0\.2\.15, server identifier 10\.0\.2\.2$",
                T + r"virtnet_selftest: eth0 burst of 2000: tx_packets \+2000, 0 dropped, [1-9]\d* kicks, "
                    r"replies received$",
                T + r"virtnet_selftest: eth0 rx_packets [1-9]\d* tx_packets 2002 rx_dropped 0 "
                    r"rx_length_errors 0$",
                T + r"virtnet_selftest: all checks passed$"],
        forbid=NEVER,
        until="virtnet_selftest: all checks passed",
        verify_run=check_pcap,
        timeout=120,
    ),
    BootCase(
        name="net-virtio-small-nonapi",
        cmdline="earlycon virtnet_selftest=stuck virtio_net.napi_tx=0",
        smp=1,
        virtio_modern=True,
        run_args=["--net-opt=mrg_rxbuf=off"],
        expect=[T + r"virtnet_selftest: eth0 address 52:54:00:12:34:56, header 12 bytes, small buffers, "
                    r"1 queue pair\(s\), control queue yes, tx napi off$",
                T + r"virtnet_selftest: arp reply: 10\.0\.2\.2 is at 52:55:0a:00:02:02$",
                T + r"virtnet_selftest: dhcp offer: yiaddr 10\.0\.2\.15, server identifier 10\.0\.2\.2$",
                T + r"virtnet_selftest: eth0 burst of 2000: tx_packets \+2000, 0 dropped",
                T + r"virtio_net \S+ eth0: NETDEV WATCHDOG: CPU: \d: transmit queue 0 timed out \d+ ms$",
                T + r"virtio_net \S+ eth0: TX timeout on queue: 0, sq: output\.0, vq: 0x1, name: output\.0, "
                    r"\d+ usecs ago$",
                T + r"virtnet_selftest: eth0 stuck queue: [1-9]\d* timeouts, tx_errors [1-9]\d*$",
                T + r"virtnet_selftest: all checks passed$"],
        forbid=NEVER,
        until="virtnet_selftest: all checks passed",
        timeout=120,
    ),
    # A device MTU above 1500 without mergeable buffers: receive buffers are
    # chains of whole pages, and the legacy layout's header has 10 bytes.
    BootCase(
        name="net-virtio-big",
        cmdline="earlycon virtnet_selftest",
        smp=2,
        run_args=["--net-opt=mrg_rxbuf=off", "--net-opt=host_mtu=9000"],
        expect=[T + r"virtnet_selftest: eth0 address 52:54:00:12:34:56, header 10 bytes, big buffers, "
                    r"1 queue pair\(s\), control queue yes, tx napi on$",
                T + r"virtnet_selftest: dhcp offer: yiaddr 10\.0\.2\.15, server identifier 10\.0\.2\.2$",
                T + r"virtnet_selftest: all checks passed$"],
        forbid=NEVER,
        until="virtnet_selftest: all checks passed",
        timeout=120,
    ),
    BootCase(
        name="net-virtio-link",
        cmdline="earlycon virtnet_selftest=link",
        smp=2,
        run_args=["--net", "--monitor-on=waiting for link down=set_link n0 off",
                  "--monitor-on=waiting for link up=set_link n0 on"],
        expect=[T + r"virtnet_selftest: eth0 link down: carrier off, operstate down, qdisc noop, send dropped$",
                T + r"virtnet_selftest: eth0 link up: carrier on, operstate up, qdisc pfifo_fast, "
                    r"tx_packets \+0 while down$",
                T + r"virtnet_selftest: all checks passed$"],
        forbid=NEVER,
        until="virtnet_selftest: all checks passed",
        timeout=120,
    ),
]
