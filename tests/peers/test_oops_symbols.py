"""The kernel's symbol table, backtraces and unwind index against the LLVM
tools: the table the booted kernel decodes must list what `llvm-nm -n`
lists, every backtrace frame it prints must resolve with `llvm-addr2line`
to the function it names, and the unwind index it reads must hold what
`llvm-readelf -u` shows."""
import os
import re
import subprocess
import tempfile
import zlib

LINE = re.compile(r"^\[[ \d.]+\] (.*)$")


def boot(ctx, case):
    """Console lines of a boot with oops_test=case, up to its end."""
    with tempfile.TemporaryDirectory(prefix="norix-peer-") as tmp:
        log = os.path.join(tmp, "console.log")
        subprocess.run([os.path.join(ctx["top"], "tools", "run-norix"),
                        "--image", os.path.join(ctx["arm"], "Image"),
                        "--stub", os.path.join(ctx["arm"], "bootstub.bin"),
                        "--append", "earlycon lpj=250000 oops_test=" + case, "--timeout", "90",
                        "--until", "oops_test: done", "--log", log],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(log, "rb") as f:
            text = f.read().decode("utf-8", "replace").replace("\r", "")
    return [m.group(1) for m in map(LINE.match, text.split("\n")) if m]


def short_name(name):
    """A demangled C++ name without its parameter list (as symbols print)."""
    end = len(name)
    for suffix in (" const", " volatile", " &", " &&"):
        if name[:end].endswith(suffix):
            end -= len(suffix)
    if not name[:end].endswith(")"):
        return name
    depth = 0
    for i in range(end - 1, -1, -1):
        depth += {")": 1, "(": -1}.get(name[i], 0)
        if depth == 0:
            return name[:i] if i else name
    return name


def nm_text_symbols(elf):
    out = subprocess.run(["llvm-nm-19", "-n", "-C", elf], capture_output=True, text=True, check=True).stdout
    syms, bounds = [], {}
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) != 3 or len(parts[1]) != 1:
            continue
        addr, typ, name = int(parts[0], 16), parts[1], short_name(parts[2])
        bounds.setdefault(name, addr)
        syms.append((addr, typ, name))
    ranges = [(bounds["_stext"], bounds["_etext"]), (bounds["_sinittext"], bounds["_einittext"])]
    return [s for s in syms if s[1] in "TtWw" and any(lo <= s[0] <= hi for lo, hi in ranges)]


def check_kallsyms(ctx, elf):
    syms = nm_text_symbols(elf)
    text = "".join("%08x %s %s\n" % s for s in syms).encode()
    want = "oops_test: kallsyms %u symbols crc %08x" % (len(syms), zlib.crc32(text))
    lines = boot(ctx, "kallsyms")
    if want not in lines:
        got = [l for l in lines if "kallsyms" in l]
        return "expected %r, console shows %r" % (want, got)
    start = [a for a, _, n in syms if n == "start_kernel"]
    if not any(re.match(r"oops_test: start_kernel at start_kernel\+0x0/0x[0-9a-f]+ \(found\)$", l) for l in lines):
        return "start_kernel not found by name (nm has it at %s)" % [hex(a) for a in start]
    return None


def symbol_address(syms, name, size):
    """Address of the symbol called name whose extent is size."""
    addrs = sorted({a for a, _, _ in syms})
    candidates = [a for a, _, n in syms if n == name]
    for a in candidates:
        later = [b for b in addrs if b > a]
        if later and later[0] - a == size:
            return a
    return candidates[0] if candidates else None


def check_backtrace(ctx, elf):
    syms = nm_text_symbols(elf)
    lines = boot(ctx, "warn")
    frames = []  # (line number, where, function, offset, size)
    for i, l in enumerate(lines):
        m = re.match(r"^ (\S+) from (\S+)\+0x([0-9a-f]+)/0x([0-9a-f]+)$", l)
        if m:
            frames.append((i,) + m.groups())
    if len(frames) < 5:
        return "too few backtrace lines: %r" % lines
    problems = []
    for _, where, name, off, size in frames:
        base = symbol_address(syms, name, int(size, 16))
        if base is None:
            problems.append("%s not in llvm-nm" % name)
            continue
        # A return address: the call before it lies in the named function.
        pc = base + int(off, 16) - 4
        out = subprocess.run(["llvm-addr2line-19", "-f", "-i", "-C", "-e", elf, hex(pc)],
                             capture_output=True, text=True, check=True).stdout.splitlines()
        functions = [short_name(f) for f in out[0::2]]
        if not functions or functions[-1] != name:
            problems.append("%s+0x%s resolves to %r" % (name, off, functions))
    # Within one trace, each frame's caller is the next frame's function.
    for (i1, w1, n1, _, _), (i2, w2, _, _, _) in zip(frames, frames[1:]):
        if i2 == i1 + 1 and n1 != w2 and not problems:
            problems.append("frame %s from %s is followed by a frame of %s" % (w1, n1, w2))
    return "; ".join(problems) or None


def readelf_unwind_lines(elf):
    out = subprocess.run(["llvm-readelf-19", "-u", elf], capture_output=True, text=True, check=True).stdout
    lines, entry = [], None
    for raw in out.splitlines():
        s = raw.strip()
        if s.startswith("FunctionAddress:"):
            entry = {"addr": int(s.split()[1], 16), "ops": [], "table": False, "model": None}
        elif entry is None:
            continue
        elif s.startswith("ExceptionHandlingTable:"):
            entry["table"] = True
        elif s.startswith("Model:"):
            entry["model"] = s.split(None, 1)[1]
        elif re.match(r"^0x[0-9A-F]{2}( 0x[0-9A-F]{2})*\s*;", s):
            entry["ops"] += [int(b, 16) for b in s.split(";")[0].split()]
        elif s == "}":
            if entry["model"] == "CantUnwind":
                lines.append("%08X cantunwind" % entry["addr"])
            else:
                kind = "table" if entry["table"] else "inline"
                lines.append("%08X %s%s" % (entry["addr"], kind, "".join(" %02X" % b for b in entry["ops"])))
            entry = None
    return lines


def check_exidx(ctx, elf):
    lines = readelf_unwind_lines(elf)
    text = "".join(l + "\n" for l in lines).encode()
    want = "oops_test: exidx %u entries crc %08x missed 0" % (len(lines), zlib.crc32(text))
    got = [l for l in boot(ctx, "exidx") if "exidx" in l]
    if want not in got:
        return "expected %r, console shows %r" % (want, got)
    return None


def run(ctx):
    elf = os.path.join(ctx["arm"], "norix")
    return [
        ("kallsyms matches llvm-nm -n", check_kallsyms(ctx, elf)),
        ("backtrace frames resolve with llvm-addr2line", check_backtrace(ctx, elf)),
        ("unwind index matches llvm-readelf -u", check_exidx(ctx, elf)),
    ]
