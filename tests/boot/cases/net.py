"""The network core at boot: the initial namespace's loopback device is
the first interface (index 1), and frames sent through it come back to a
protocol handler with equal receive and transmit counts."""
from bootcase import BootCase

T = r"^\[ *\d+\.\d{6}\] "
NEVER = [r"kernel BUG", r"Kernel panic", r"Unable to handle", r"WARNING:", r"net_selftest: FAIL"]

CASES = [
    BootCase(
        name="net-loopback",
        cmdline="earlycon net_selftest",
        smp_both=True,
        expect=[T + r"net_selftest: lo ifindex 1 mtu 65536$",
                T + r"net_selftest: lo frames sent 200 received 200, rx_packets 200 tx_packets 200$",
                T + r"net_selftest: all checks passed$"],
        forbid=NEVER,
        until="net_selftest: all checks passed",
        timeout=90,
    ),
]
