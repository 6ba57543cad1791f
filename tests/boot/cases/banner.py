from bootcase import BootCase

CASES = [
    BootCase(
        name="bring-up",
        expect=[r"^Norix bring-up$"],
        until="Norix bring-up",
        timeout=20,
    ),
]
