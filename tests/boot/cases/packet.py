"""Packet sockets on the virtio network card: before the card is opened,
creation rules and a bind to the down device (ENETDOWN pending); once the
kernel's network self-check has opened it, a raw and a datagram socket
each send an ARP request for the gateway and read its reply, and a
promiscuous membership reaches the device."""
from bootcase import BootCase

T = r"^\[ *\d+\.\d{6}\] "
NEVER = [r"kernel BUG", r"Kernel panic", r"Unable to handle", r"WARNING:", r"Oops", r"BUG:"]


def passed(name):
    return [T + r"usertest: %s\.%s: status 0x0000, exit 0$" % (name, mode) for mode in ("arm", "thumb")]


CASES = [
    BootCase(
        name="packet-down",
        cmdline="earlycon usertest=packet_down",
        smp=2,
        run_args=["--net"],
        expect=[T + r"NET: Registered PF_UNIX/PF_LOCAL protocol family$",
                T + r"NET: Registered PF_PACKET protocol family$"] + passed("packet_down"),
        forbid=NEVER,
        until="usertest: done",
        timeout=120,
    ),
    BootCase(
        name="packet-arp",
        cmdline="earlycon virtnet_selftest usertest=packet_arp",
        smp_both=True,
        run_args=["--net"],
        expect=[T + r"virtio_net virtio0 eth0: entered promiscuous mode$",
                T + r"packet_arp: raw reply from 52:55:0a:00:02:02$",
                T + r"packet_arp: dgram reply from 52:55:0a:00:02:02$",
                T + r"usertest: packet_arp\.arm: status 0x0000, exit 0$",
                T + r"usertest: packet_arp\.thumb: status 0x0000, exit 0$"],
        forbid=NEVER,
        until="usertest: done",
        timeout=120,
    ),
]
