from bootcase import BootCase

# Every console line starts with its time stamp.
T = r"^\[ *\d+\.\d{6}\] "

CASES = [
    # Backing devices registered, looked up, set through their class
    # attributes and unregistered; the removed attribute warns once.
    BootCase(
        name="bdi-selftest",
        cmdline="earlycon bdi_selftest",
        expect=[
            r"selftest-1: the stable_pages_required attribute has been removed\. Use the stable_writes queue attribute instead\.",
            T + r"bdi selftest: passed$",
        ],
        forbid=[r"bdi selftest: .*fail", r"BUG: ", r"Oops", r"WARNING"],
        until="bdi selftest: ",
        timeout=60,
        smp_both=True,
    ),
]
