#!/usr/bin/python3
"""Runs the voice chain's switching test on candidate recurrent models without
rebuilding: a copy of the core test program gets the candidate in place of the
built-in model, the way vellamund_eval_talker swaps tables.

  /usr/bin/python3 tools/train/rnn/switch_check.py [--build build] cand/step200.bin ...

Prints PASS or FAIL per table, with the test's failure lines (the largest step
against the sine's own, and the switch)."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common as C  # noqa: E402

TEST = "VoiceChain.SwitchingDenoisersKeepsTheVoiceContinuous"


def table_offset(binary):
    """File offset and size of the built-in model in an unstripped program."""
    symbols = subprocess.run(["nm", binary], capture_output=True, text=True, check=True).stdout
    found = dict((name, int(addr, 16)) for addr, name in
                 re.findall(r"^([0-9a-f]+) \w (vellamund_rnn_model_data(?:_end)?)$", symbols, re.M))
    begin, end = found["vellamund_rnn_model_data"], found["vellamund_rnn_model_data_end"]
    sections = subprocess.run(["readelf", "-SW", binary], capture_output=True, text=True, check=True).stdout
    for addr, off, size in re.findall(r"\]\s+\S+\s+PROGBITS\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)", sections):
        addr, off, size = int(addr, 16), int(off, 16), int(size, 16)
        if addr <= begin and end <= addr + size:
            return begin - addr + off, end - begin
    raise SystemExit(f"{binary}: the model's section not found")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(C.REPO, "build"))
    ap.add_argument("tables", nargs="+")
    args = ap.parse_args()
    program = os.path.join(args.build, "tests", "test_core")
    if not os.path.exists(program):
        raise SystemExit(f"{program} missing: cmake --build {args.build} -j3 --target test_core")
    offset, size = table_offset(program)
    failed = False
    with tempfile.TemporaryDirectory() as tmp:
        copy = os.path.join(tmp, "test_core")
        shutil.copy(program, copy)
        for table in args.tables:
            with open(table, "rb") as f:
                data = f.read()
            if len(data) != size:
                raise SystemExit(f"{table}: {len(data)} bytes, the built-in model has {size}")
            with open(copy, "r+b") as f:
                f.seek(offset)
                f.write(data)
            run = subprocess.run([copy, f"--gtest_filter={TEST}"], capture_output=True, text=True)
            good = run.returncode == 0
            failed |= not good
            print(f"{table}: {'PASS' if good else 'FAIL'}")
            for line in run.stdout.splitlines():
                if line.startswith("Expected") or re.search(r"\d+ frames, \w+ to \w+$", line):
                    print("   ", line.split(": ", 1)[-1] if "frames" in line else line)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
