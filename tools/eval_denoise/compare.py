"""Is a candidate table no worse than today's on any row of the evaluation?

    /usr/bin/python3 tools/eval_denoise/compare.py today.json candidate.json [--mode recurrent]
        [--tolerance 0.1] [--markdown out.md]

Both files come from eval_denoise.py --json on the same sessions (same --quick
or not). Every row is a paired difference, candidate minus today, over the
sessions, talkers or onsets it holds (higher is better for every row: SI-SDR,
noise removed, onset and band levels). A row counts as worse when its mean
difference is below -max(2 standard errors, tolerance): worse by more than its
noise. Exit status 1 when any row is worse.
"""
import argparse
import json
import sys

import numpy as np

SNRS = (0, 5, 10, 20)


def rows_of(d, mode):
    """{row name: list of values in a fixed order} for one denoiser of one run."""
    out = {}
    snr = d.get("snr") or []
    kinds = list(dict.fromkeys(r["kind"] for r in snr))
    for s in SNRS:
        out[f"SI-SDR gain, {s} dB"] = [r[mode]["gain"] for r in snr if r["snr"] == s]
        out[f"noise removed in pauses, {s} dB"] = [r[mode]["removed"] for r in snr if r["snr"] == s]
    for k in kinds:
        out[f"SI-SDR gain 0-10 dB, {k}"] = [r[mode]["gain"] for r in snr if r["kind"] == k and r["snr"] <= 10]
        out[f"SI-SDR gain 20 dB, {k}"] = [r[mode]["gain"] for r in snr if r["kind"] == k and r["snr"] == 20]
    for label, sel in (("0-10 dB", lambda s: s <= 10), ("20 dB", lambda s: s == 20)):
        out[f"onset level {label}"] = [x for r in snr if sel(r["snr"]) for x in r[mode]["onsets"]]
    bands = d.get("bands")
    if bands:
        for i, (lo, hi) in enumerate(bands["edges"]):
            out[f"clean band {lo // 1000}-{hi // 1000} kHz"] = [t[i] for t in bands["levels"][mode]]
        out["clean onsets in quiet"] = bands["onsets_clean"][mode]
        if "si_sdr" in bands:
            out["clean SI-SDR, full-band"] = bands["si_sdr"][mode]
    limited = d.get("limited") or []
    for g in dict.fromkeys(r["group"] for r in limited):
        rs = [r for r in limited if r["group"] == g]
        out[f"clean SI-SDR, {g}"] = [r[mode] for r in rs if r["kind"] is None]
        out[f"SI-SDR gain 0-10 dB, {g}"] = [r[mode] for r in rs if r["kind"] is not None and r["snr"] <= 10]
        out[f"SI-SDR gain 20 dB, {g}"] = [r[mode] for r in rs if r["kind"] is not None and r["snr"] == 20]
    for key, v in (d.get("rates") or {}).items():
        m, rate = key.split(" ", 1)
        if m != mode:
            continue
        for name, values in v.items():
            out[f"rate {float(rate) / 1000:g} kHz, {name.replace('_', ' ')}"] = values
    return {k: np.asarray(v, dtype=np.float64) for k, v in out.items() if len(v)}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("today")
    ap.add_argument("candidate")
    ap.add_argument("--mode", default="recurrent")
    ap.add_argument("--tolerance", type=float, default=0.1, help="dB a row may lose without counting")
    ap.add_argument("--markdown")
    args = ap.parse_args()
    with open(args.today) as f:
        a = rows_of(json.load(f), args.mode)
    with open(args.candidate) as f:
        b = rows_of(json.load(f), args.mode)
    lines = ["| row | today | candidate | difference | noise (2 SE) | verdict |", "|---|---|---|---|---|---|"]
    worse = 0
    for name in a:
        if name not in b or len(a[name]) != len(b[name]):
            lines.append(f"| {name} | | | | | not comparable |")
            continue
        fa, fb = np.nan_to_num(a[name]), np.nan_to_num(b[name])
        diff = fb - fa
        se = diff.std(ddof=1) / np.sqrt(len(diff)) if len(diff) > 1 else 0.0
        bar = max(2 * se, args.tolerance)
        verdict = "worse" if diff.mean() < -bar else ("better" if diff.mean() > bar else "same")
        worse += verdict == "worse"
        lines.append(f"| {name} | {fa.mean():+.2f} | {fb.mean():+.2f} | {diff.mean():+.2f} | {2 * se:.2f} | {verdict} |")
    lines.append(f"\n{worse} row(s) worse by more than their noise")
    text = "\n".join(lines)
    print(text)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text + "\n")
    sys.exit(1 if worse else 0)


if __name__ == "__main__":
    main()
