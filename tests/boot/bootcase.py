"""One boot test: how to boot, and what the console must and must not show."""
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional, Tuple, Union


@dataclass
class BootCase:
    name: str
    cmdline: str = "earlycon"
    expect: List[str] = field(default_factory=list)   # regexes, in order
    forbid: List[str] = field(default_factory=list)   # regexes that must not match any line
    until: Optional[str] = None                       # stop once this text is printed
    timeout: float = 30
    mem: str = "1G"
    smp: int = 2
    initrd: Optional[Union[str, Callable[[str], str]]] = None
    dt_edits: List[str] = field(default_factory=list)  # fdtput argument strings
    no_stdout_path: bool = False
    # Further check of the console lines: returns a failure message or None.
    verify: Optional[Callable[[List[str]], Optional[str]]] = None
    # Run the case once with one CPU and once with two (named NAME-smp1 and
    # NAME-smp2); smp is then ignored.
    smp_both: bool = False
    # The boot loader's side: entry mode ("svc" or "hyp"), registers (None:
    # the usual 0, 0xffffffff and the device tree's address) and where in RAM
    # the image is entered (None: 0x8000 above the RAM base).
    entry_mode: str = "svc"
    r0: Optional[int] = None
    r1: Optional[int] = None
    r2: Optional[int] = None
    load_offset: Optional[int] = None
    # Device-tree blob edits after the fdtput ones: grow it to a size (dtc),
    # then store words ("OFFSET=VALUE", see tools/run-norix --dtb-poke).
    dtb_size: Optional[str] = None
    dtb_pokes: List[str] = field(default_factory=list)
    # The kernel's log buffer, read through QEMU's monitor when the run ends
    # (or polled until a record holds until_log): for boots whose console
    # shows nothing. Checked like expect and forbid, against the records.
    read_log: bool = False
    until_log: Optional[str] = None
    log_expect: List[str] = field(default_factory=list)
    log_forbid: List[str] = field(default_factory=list)
    # QEMU monitor commands run when the run ends, and regexes their output
    # must show in order.
    monitor_cmds: List[str] = field(default_factory=list)
    monitor_expect: List[str] = field(default_factory=list)
    # Further QEMU arguments, e.g. ["-accel", "tcg,thread=multi"] for one
    # host thread per CPU (true parallelism).
    qemu_args: List[str] = field(default_factory=list)
    # Disk images on virtio block devices (tools/run-norix --drive): each a
    # drive string, or a function that gets a scratch directory, writes an
    # image there and returns its drive string. The last one is probed first (vda).
    drives: List[Union[str, Callable[[str], str]]] = field(default_factory=list)
    # The current (version 2) virtio register layout instead of the legacy one.
    virtio_modern: bool = False
    # Typed into the serial input: each (MARKER, TEXT) once the console has
    # printed MARKER after the previous one (see tools/run-norix --type).
    typing: List[Tuple[str, str]] = field(default_factory=list)
    # Further run-norix arguments (e.g. "--net"), each a string or a function
    # that gets the case's scratch directory and returns the argument (e.g.
    # a pcap file's path there); verify_run finds that directory as "scratch".
    run_args: List[Union[str, Callable[[str], str]]] = field(default_factory=list)
    # Physical addresses of image symbols wanted by verify_run.
    symbols: List[str] = field(default_factory=list)
    # Check of the whole run: a dict with the "console", "log" and "monitor"
    # lines and the "symbols" addresses; returns a failure message or None.
    verify_run: Optional[Callable[[Dict], Optional[str]]] = None
