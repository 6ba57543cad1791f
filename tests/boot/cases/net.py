"""The network core at boot: the initial namespace's loopback device is
the first interface (index 1) without a queue, and frames sent through it
come back to a protocol handler with equal receive and transmit counts. An
Ethernet test device gets pfifo_fast: while its driver keeps the queue
stopped, frames wait in the discipline and the watchdog reports the stuck
queue; waking the queue sends them."""
from bootcase import BootCase

T = r"^\[ *\d+\.\d{6}\] "
NEVER = [r"kernel BUG", r"Kernel panic", r"Unable to handle", r"WARNING:", r"net_selftest: FAIL"]

CASES = [
    BootCase(
        name="net-loopback",
        cmdline="earlycon net_selftest",
        smp_both=True,
        expect=[T + r"net_selftest: lo ifindex 1 mtu 65536 \(noqueue\)$",
                T + r"net_selftest: lo frames sent 200 received 200, rx_packets 200 tx_packets 200$",
                T + r"net_selftest: nst0 ifindex 2 \(pfifo_fast\)$",
                T + r"nst0: NETDEV WATCHDOG: CPU: \d: transmit queue 0 timed out \d+ ms$",
                T + r"net_selftest: nst0 sent 100 while stopped, 300 after wake, [1-9]\d* timeouts, backlog 0$",
                T + r"net_selftest: all checks passed$"],
        forbid=NEVER,
        until="net_selftest: all checks passed",
        timeout=90,
    ),
]
