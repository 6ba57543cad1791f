"""Packet sockets on the virtio network card: a raw and a datagram socket
each send an ARP request for the gateway and read its reply; binding while
eth0 is down leaves ENETDOWN pending; a promiscuous membership reaches the
device; without the raw-network capability creation is refused."""
from bootcase import BootCase

T = r"^\[ *\d+\.\d{6}\] "
NEVER = [r"kernel BUG", r"Kernel panic", r"Unable to handle", r"WARNING:", r"Oops", r"BUG:"]

CASES = [
    BootCase(
        name="packet-arp",
        cmdline="earlycon usertest=packet_arp",
        smp_both=True,
        run_args=["--net"],
        expect=[T + r"NET: Registered PF_UNIX/PF_LOCAL protocol family$",
                T + r"NET: Registered PF_PACKET protocol family$",
                T + r"virtio_net virtio0 eth0: entered promiscuous mode$",
                T + r"packet_arp: raw reply from 52:55:0a:00:02:02$",
                T + r"packet_arp: dgram reply from 52:55:0a:00:02:02$",
                T + r"usertest: packet_arp\.arm: status 0x0000, exit 0$",
                T + r"usertest: packet_arp\.thumb: status 0x0000, exit 0$"],
        forbid=NEVER,
        until="usertest: done",
        timeout=120,
    ),
]
