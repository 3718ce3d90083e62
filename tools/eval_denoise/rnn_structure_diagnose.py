#!/usr/bin/python3
"""What the recurrent denoiser's fixed chain allows at best, through the engine.

    /usr/bin/python3 tools/eval_denoise/rnn_structure_diagnose.py [--count 3] [--seconds 16]
        [--jobs 3] [--markdown out.md] [--json out.json]

The sessions are exactly eval_denoise.py's (the snr section's noisy sessions
and the bands section's clean talkers; the defaults are its full set, --count 1
--seconds 12 --clean-seconds 8 its quick set). The recurrent denoiser runs
through the C interface with a table whose band gains are all 1
(rnn_unity_table.py), so its output is what the chain does without any
suppression: the input high-pass, analysis and synthesis, the pitch filter.
Per noise kind and input SNR, SI-SDR gain (output against the noisy input,
both against the clean talker, as eval_denoise.py) of:

  - ideal 22-band gains on the noisy input (eval_denoise.py's bound);
  - the recurrent denoiser's input high-pass alone on the noisy input (offline);
  - the chain with gains 1: what the structure costs before any gain;
  - ideal 22-band gains applied to the chain's own output: the best band
    gains can do after the chain, the bound of this structure.

and the share of talker streams made worse at 20 dB for each, and clean
speech out (SI-SDR, mean [worst talker]) of the chain with gains 1.
"""
import argparse
import os
import sys
import tempfile

os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from scipy import signal  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import eval_denoise as E  # noqa: E402
import rnn_unity_table as U  # noqa: E402

NAMES = ("ideal 22 bands", "input high-pass alone", "chain with gains 1", "ideal 22 bands after the chain")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(E.ROOT, "build"))
    ap.add_argument("--table", default=os.path.join(E.ROOT, "src", "denoise", "weights", "rnn_model_default.bin"),
                    help="table whose voice-activity branch the unity table keeps")
    ap.add_argument("--count", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=16.0)
    ap.add_argument("--clean-seconds", type=float, default=20.0)
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--markdown")
    ap.add_argument("--json")
    args = ap.parse_args()

    corpus = E.Corpus()
    gains = {}   # (name, kind, snr) -> [dB]
    with tempfile.TemporaryDirectory(prefix="vlm_structure_") as tmp:
        table = os.path.join(tmp, "unity.bin")
        q = U.export.quantise(U.unity_model(args.table))
        np.concatenate([a.reshape(-1) for a in q]).tofile(table)
        engine = E.Engine(args.build, max(1, min(args.jobs, 3)), None, table, tmp)
        lag = E.measure_latency(engine, corpus, ("recurrent",))

        def items_of(one):
            _, _, _, clean, noisy = one
            return [(E.FS, "off", clean), (E.FS, "off", noisy), (E.FS, "recurrent", noisy)]

        def measure(one, o):
            kind, snr, _, clean, _ = one
            n = len(clean)
            ref = E.aligned(o[0], lag["off"], n)
            x = E.aligned(o[1], lag["off"], n)
            y = E.aligned(o[2], lag["off"] + lag["recurrent"], n)
            base = E.si_sdr(ref, x)
            highpassed = signal.lfilter(E.RNN_HIGHPASS[0], E.RNN_HIGHPASS[1], x)
            for name, out in zip(NAMES, (E.ideal_output(ref, x), highpassed, y, E.ideal_output(ref, y))):
                gains.setdefault((name, kind, snr), []).append(E.si_sdr(ref, out) - base)

        E.in_chunks(engine, E.sessions(corpus, args.count, args.seconds, seed=11), items_of, measure)

        # The bands section's clean talkers, the same draws.
        rng = np.random.default_rng(5)
        clean = [corpus.speech(t, args.clean_seconds, rng) for t in sorted(corpus.talkers)]
        items = []
        for c in clean:
            items += [(E.FS, "off", c), (E.FS, "recurrent", c)]
        outs = engine.run(items)
        clean_sdr = []
        for k, c in enumerate(clean):
            ref = E.aligned(outs[2 * k], lag["off"], len(c))
            y = E.aligned(outs[2 * k + 1], lag["off"] + lag["recurrent"], len(c))
            clean_sdr.append(E.si_sdr(ref, y))

    def cell(name, kinds, snrs):
        v = [g for (m, k, s), vs in gains.items() if m == name and k in kinds and s in snrs for g in vs]
        return np.mean(v), np.mean(np.array(v) < 0) * 100

    lines = [f"SI-SDR gain (dB), {args.count} session(s) of {args.seconds:g} s per noise and input SNR; "
             f"delay of the recurrent chain {lag['recurrent']} samples", ""]
    lines.append("| | 0-10 dB | 20 dB | 20 dB streams worse | babble / cafe 0-10 dB |")
    lines.append("|---|---|---|---|---|")
    for name in NAMES:
        low, _ = cell(name, E.KINDS, (0, 5, 10))
        high, worse = cell(name, E.KINDS, (20,))
        bab, _ = cell(name, ("babble",), (0, 5, 10))
        caf, _ = cell(name, ("cafe",), (0, 5, 10))
        lines.append(f"| {name} | {low:+.2f} | {high:+.2f} | {worse:.0f}% | {bab:+.2f} / {caf:+.2f} |")
    for snrs, label in (((0, 5, 10), "0-10 dB"), ((20,), "20 dB")):
        lines += ["", f"Per noise at {label}:", "", "| | " + " | ".join(E.KINDS) + " |",
                  "|---" * (len(E.KINDS) + 1) + "|"]
        for name in NAMES:
            lines.append(f"| {name} | " + " | ".join(f"{cell(name, (k,), snrs)[0]:+.2f}" for k in E.KINDS) + " |")
    lines += ["", f"Clean full-band speech through the chain with gains 1: SI-SDR {np.mean(clean_sdr):.2f} "
              f"[worst talker {np.min(clean_sdr):.2f}] dB over {len(clean_sdr)} talkers"]
    E.report(lines, args.markdown, args.json,
             {"gains": {" | ".join(map(str, k)): v for k, v in gains.items()},
              "clean_si_sdr": clean_sdr, "latency": lag})


if __name__ == "__main__":
    main()
