"""The device model on the board: devices from the tree on the platform and
AMBA buses, the PL011 identified through "apb_pclk", CPU devices, binding
with a failing and a deferring probe, a class device; malformed trees."""
from bootcase import BootCase

T = r"^(?:\[ *\d+\.\d{6}\] )?"
PASSED = "devices selftest: passed"
NEVER = [r"devices selftest: .*check failed", r"Failed to register CPU subsystem", r"Oops", r"BUG:", r"WARNING:"]

CASES = [
    # devtmpfs starts with the device model; with "devtmpfs.mount=0" it is
    # not mounted on /dev (nor tried).
    BootCase(
        name="devtmpfs-not-mounted",
        cmdline="earlycon devtmpfs.mount=0 devices_selftest",
        expect=[T + r"devtmpfs: initialized$", T + PASSED + "$"],
        forbid=[r"devtmpfs: mounted", r"devtmpfs: error mounting"],
        timeout=20,
    ),
    BootCase(
        name="devices-selftest",
        smp_both=True,
        cmdline="earlycon devices_selftest",
        expect=[
            T + r"devices selftest: 9000000\.pl011 id 00[0-9a-f]41011$",
            T + r"devices-selftest: probe of devices-selftest\.1 failed with error -5$",
            T + r"platform devices-selftest\.9: failed to claim resource 1: \[mem 0x09000f00-0x090010ff\]$",
            T + PASSED + "$",
        ],
        forbid=NEVER + [r"devtmpfs: unable"],
        until=PASSED,
        timeout=60,
    ),
    # A bus whose #address-cells is out of range: addresses below it cannot
    # be translated, the error names the node, and the boot goes on.
    BootCase(
        name="devices-bad-cell-count",
        cmdline="earlycon devices_selftest",
        dt_edits=[
            "-c /test-bus",
            "-t s /test-bus compatible simple-bus",
            "-t i /test-bus #address-cells 5",
            "-t i /test-bus #size-cells 1",
            "-c /test-bus/sub@0",
            "-t s /test-bus/sub@0 compatible simple-bus",
            "-t i /test-bus/sub@0 #address-cells 1",
            "-t i /test-bus/sub@0 #size-cells 1",
            "-t i /test-bus/sub@0 reg 0 0 0 0 0 256",
            "-c /test-bus/sub@0/dev@10",
            "-t s /test-bus/sub@0/dev@10 compatible norix,test",
            "-t i /test-bus/sub@0/dev@10 reg 16 4",
        ],
        expect=[T + r"OF: Bad cell count for /test-bus/sub@0$"],
        forbid=[r"Oops", r"BUG:"],
        until=PASSED,
        timeout=60,
    ),
]

# From user mode: sysfs and devtmpfs mounted and read by a test program.
CASES.append(
    BootCase(
        name="devices-user-sysfs",
        cmdline="earlycon usertest=devices_sysfs",
        expect=[
            T + r"usertest: devices_sysfs\.arm: status 0x0000, exit 0$",
            T + r"usertest: devices_sysfs\.thumb: status 0x0000, exit 0$",
        ],
        forbid=[r"Oops", r"BUG:"],
        until="usertest: done",
        timeout=60,
    )
)

# Device links from the description: /devlink-con takes a clock from
# /devlink-sup, whose driver registers after the consumer's; /devlink-con2
# one from /devlink-orphan, which never gets a driver. The consumer waits
# for its supplier and binds right after it; the orphan's consumer binds
# once the deferred-probe time-out relaxes its link; sysfs shows the links;
# unbinding the supplier unbinds its consumer first; two devices that take
# clocks from each other have the cycle relaxed and both bind.
CASES.append(
    BootCase(
        name="devices-devlink",
        cmdline="earlycon devlink_selftest deferred_probe_timeout=2",
        dt_edits=[
            "-c /devlink-sup",
            "-t s /devlink-sup compatible norix,devlink-supplier",
            "-t i /devlink-sup #clock-cells 0",
            "-t i /devlink-sup phandle 0x7d01",
            "-c /devlink-orphan",
            "-t s /devlink-orphan compatible norix,devlink-nodriver",
            "-t i /devlink-orphan #clock-cells 0",
            "-t i /devlink-orphan phandle 0x7d02",
            "-c /devlink-con",
            "-t s /devlink-con compatible norix,devlink-consumer",
            "-t i /devlink-con clocks 0x7d01",
            "-c /devlink-con2",
            "-t s /devlink-con2 compatible norix,devlink-consumer",
            "-t i /devlink-con2 clocks 0x7d02",
            "-c /devlink-cyc-a",
            "-t s /devlink-cyc-a compatible norix,devlink-consumer",
            "-t i /devlink-cyc-a #clock-cells 0",
            "-t i /devlink-cyc-a phandle 0x7d03",
            "-t i /devlink-cyc-a clocks 0x7d04",
            "-c /devlink-cyc-b",
            "-t s /devlink-cyc-b compatible norix,devlink-consumer",
            "-t i /devlink-cyc-b #clock-cells 0",
            "-t i /devlink-cyc-b phandle 0x7d04",
            "-t i /devlink-cyc-b clocks 0x7d03",
        ],
        expect=[
            T + r"platform devlink-cyc-\w: Fixed dependency cycle\(s\) with /devlink-cyc-\w$",
            T + r"devlink selftest: consumer probed after its supplier$",
            T + r"devlink selftest: consumer of a driverless supplier probed after the time-out$",
            T + r"devlink selftest: passed$",
        ],
        forbid=NEVER + [r"devlink selftest: .*(failures|:\d+:)", r"Failed to create device link"],
        until="devlink selftest: passed",
        timeout=90,
        smp_both=True,
    )
)
