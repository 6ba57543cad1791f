"""One boot test: how to boot, and what the console must and must not show."""
from dataclasses import dataclass, field
from typing import Callable, List, Optional, Union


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
