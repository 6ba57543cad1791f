"""Device trees written as source and compiled by dtc: the board's own tree
with a test subtree added (nested "ranges" with an odd mix of cell counts,
an "interrupt-map" nexus in front of the GIC, a bus with #address-cells 0).
The booted kernel names each device after its translated address and
resolves its interrupt; both must be what the tree's source says."""
import os
import re
import subprocess
import tempfile

LINE = re.compile(r"^\[[ \d.]+\] (.*)$")

# The GIC of the board is phandle 0x8003 with three interrupt cells and two
# address cells. SPI n is hardware interrupt n + 32.
SUBTREE = """
	test-bus@c0000000 {
		compatible = "simple-bus";
		#address-cells = <1>;
		#size-cells = <1>;
		ranges = <0x0 0x0 0xc0000000 0x100000>;

		sub@10000 {
			compatible = "simple-bus";
			#address-cells = <2>;
			#size-cells = <1>;
			reg = <0x10000 0x10000>;
			ranges = <0x1 0x0 0x10000 0x8000>;

			dev@1,100 {
				compatible = "norix,dts-test";
				reg = <0x1 0x100 0x10>;
				interrupt-parent = <&nexus>;
				interrupts = <2>;
			};
		};

		nexus: nexus {
			#interrupt-cells = <1>;
			#address-cells = <0>;
			interrupt-map-mask = <0x3>;
			interrupt-map = <1 0x8003 0 0 0 40 4>, <2 0x8003 0 0 0 41 4>;
		};

		plain@200 {
			compatible = "norix,dts-test";
			reg = <0x200 0x20>;
			interrupts = <0 42 4>;
			interrupt-parent = <0x8003>;
		};
	};

	zero-bus {
		compatible = "simple-bus";
		#address-cells = <0>;
		#size-cells = <0>;

		leaf {
			compatible = "norix,dts-test";
		};
	};
"""

EXPECT = {
    "c0010100.dev": ("[mem 0xc0010100-0xc001010f]", 41 + 32),
    "c0000200.plain": ("[mem 0xc0000200-0xc000021f]", 42 + 32),
    "zero-bus:leaf": (None, -1),
}


def run(ctx):
    top = ctx["top"]
    tool = os.path.join(top, "tools", "run-norix")
    image = ["--image", os.path.join(ctx["arm"], "Image"), "--stub", os.path.join(ctx["arm"], "bootstub.bin")]
    with tempfile.TemporaryDirectory(prefix="norix-dts-") as tmp:
        board = os.path.join(tmp, "board.dtb")
        subprocess.run([tool] + image + ["--timeout", "1", "--dtb-out", board],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        source = subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dts", board], capture_output=True, text=True,
                                check=True).stdout
        # The subtree goes at the end of the root node.
        end = source.rstrip().rfind("};")
        source = source[:end] + SUBTREE + source[end:]
        dts = os.path.join(tmp, "test.dts")
        with open(dts, "w") as f:
            f.write(source)
        dtb = os.path.join(tmp, "test.dtb")
        subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", dtb, dts], check=True)

        log = os.path.join(tmp, "console.log")
        subprocess.run([tool] + image + ["--dtb", dtb, "--append", "earlycon devices_dts_report",
                                         "--timeout", "90", "--until", "devices dts: done", "--log", log],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(log, "rb") as f:
            lines = [m.group(1) for m in map(LINE.match, f.read().decode("utf-8", "replace").split("\n")) if m]

    seen = {}
    for line in lines:
        m = re.match(r"devices dts: (\S+) (\[[^\]]*\]|no-reg) hwirq (-?\d+)$", line.strip())
        if m:
            seen[m.group(1)] = (None if m.group(2) == "no-reg" else m.group(2), int(m.group(3)))
    results = []
    if not any("devices dts: done" in l for l in lines):
        return [("boot", "the report never finished")]
    for name, want in EXPECT.items():
        got = seen.get(name)
        results.append(("device " + name, None if got == want else "got %r, want %r" % (got, want)))
    return results
