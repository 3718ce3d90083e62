#!/usr/bin/python3
"""The do-no-harm and gain rows of one or more evaluation runs, one line each.

    /usr/bin/python3 tools/eval_denoise/goal_rows.py run.json [label=run2.json ...] [--mode recurrent]

Each file comes from eval_denoise.py --json (sections snr and bands at least).
Columns: SI-SDR gain at 0-10 dB (mean over every noise), babble / cafe at
0-10 dB, the 20 dB gain and the share of talker streams it makes worse, clean
full-band speech out (SI-SDR mean [worst talker]), the clean band levels'
largest mean and worst-talker loss, and the 0-10 dB onset level against ideal
22-band gains on the same onsets.
"""
import argparse
import json

import numpy as np


def goal_rows(d, mode):
    snr = d.get("snr") or []
    out = {}
    if snr:
        def gains(sel):
            return np.array([r[mode]["gain"] for r in snr if sel(r)])

        out["0-10 dB"] = f"{gains(lambda r: r['snr'] <= 10).mean():+.2f}"
        out["babble / cafe"] = (f"{gains(lambda r: r['snr'] <= 10 and r['kind'] == 'babble').mean():+.2f} / "
                                f"{gains(lambda r: r['snr'] <= 10 and r['kind'] == 'cafe').mean():+.2f}")
        high = gains(lambda r: r["snr"] == 20)
        out["20 dB (worse)"] = f"{high.mean():+.2f} ({np.mean(high < 0) * 100:.0f}%)"
        own = [x for r in snr if r["snr"] <= 10 for x in r[mode]["onsets"]]
        ideal = [x for r in snr if r["snr"] <= 10 for x in r["ideal"]["onsets"]]
        out["onsets vs ideal"] = f"{np.mean(own) - np.mean(ideal):+.2f}"
    bands = d.get("bands")
    if bands:
        sdr = np.array(bands["si_sdr"][mode])
        out["clean [worst]"] = f"{sdr.mean():.2f} [{sdr.min():.2f}]"
        levels = np.array(bands["levels"][mode])   # [talker, band]
        out["clean bands, mean (worst talker)"] = f"{levels.mean(axis=0).min():+.2f} ({levels.min():+.2f})"
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("runs", nargs="+", help="run.json or label=run.json")
    ap.add_argument("--mode", default="recurrent")
    args = ap.parse_args()
    table = []
    for item in args.runs:
        label, _, path = item.rpartition("=")
        with open(path) as f:
            table.append((label or path, goal_rows(json.load(f), args.mode)))
    cols = list(dict.fromkeys(c for _, r in table for c in r))
    print("| run | " + " | ".join(cols) + " |")
    print("|---" * (len(cols) + 1) + "|")
    for label, r in table:
        print(f"| {label} | " + " | ".join(r.get(c, "") for c in cols) + " |")


if __name__ == "__main__":
    main()
