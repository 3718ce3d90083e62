"""Why a slow talker's first seconds are denoised less: the stream's start or its rate.

    /usr/bin/python3 tools/eval_denoise/rate_start_diagnose.py [--build build]
        [--modes recurrent] [--rates 8000,16000,48000] [--warm 10] [--window 2.5]
        [--jobs 1] [--rnn-table t.bin] [--dfn-table t.bin] [--markdown out.md]

The sessions are those of eval_denoise.py's rates section (every held-out noise
kind at 0, 5 and 10 dB, 30 s, the same seeds), fed at each talker rate through
the engine's C interface. Noise removed in pauses (eval_denoise.removed_db) is
measured in consecutive windows of the session, twice:

  cold  the session is a fresh stream, as in eval_denoise.py;
  warm  the same stream is preceded by --warm seconds of another session of
        the same rate (another talker and noise), so the denoiser's state has
        settled on that talker rate before the measured part begins.

If a slow talker falls behind the 48 kHz talker only while cold, what limits it
is how the model's state starts on band-limited input; if warm too, it is the
rate itself (less of the spectrum to tell speech from noise by).
"""
import argparse
import os
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import eval_denoise as E  # noqa: E402

FS = E.FS


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(E.ROOT, "build"))
    ap.add_argument("--modes", default="recurrent")
    ap.add_argument("--rates", default="8000,16000,48000")
    ap.add_argument("--seconds", type=float, default=30.0)
    ap.add_argument("--warm", type=float, default=10.0, help="seconds of another session before the warm run")
    ap.add_argument("--window", type=float, default=2.5)
    ap.add_argument("--jobs", type=int, default=1)
    ap.add_argument("--rnn-table")
    ap.add_argument("--dfn-table")
    ap.add_argument("--markdown")
    args = ap.parse_args()
    modes = tuple(m for m in args.modes.split(",") if m)
    rates = tuple(int(r) for r in args.rates.split(","))
    corpus = E.Corpus()
    # The full rates section's sessions (every kind at 0, 5, 10 dB, one each).
    sess = list(E.rate_sessions(corpus, E.KINDS, (0, 5, 10), 1, args.seconds))
    warm_n = int(args.warm * FS)
    win = int(args.window * FS)
    edges = list(range(0, int(args.seconds * FS) - win + 1, win))
    res = {}  # (mode, rate, state) -> [sessions][windows]
    with tempfile.TemporaryDirectory(prefix="vlm_rate_start_") as tmp:
        engine = E.Engine(args.build, max(1, min(args.jobs, 3)), args.dfn_table, args.rnn_table, tmp)
        lag = E.measure_latency(engine, corpus, modes)
        for k, (kind, snr, clean, noisy) in enumerate(sess):
            # The warm lead-in: the next session's noisy stream, its end.
            lead = sess[(k + 1) % len(sess)][3][-warm_n:]
            n = len(clean)
            pauses = E.pause_frames(clean)
            items, index = [], []
            for rate in rates:
                cr, nr = E.resample(clean, FS, rate), E.resample(noisy, FS, rate)
                warm = E.resample(np.concatenate([lead, noisy]), FS, rate)
                base = len(items)
                items += [(rate, "off", cr), (rate, "off", nr)]
                for m in modes:
                    items += [(rate, m, nr), (rate, m, warm)]
                index.append((rate, base))
            outs = engine.run(items)
            for rate, base in index:
                off_lag = E.delay(clean, outs[base])
                x = E.aligned(outs[base + 1], off_lag, n)
                for j, m in enumerate(modes):
                    cold = E.aligned(outs[base + 2 + 2 * j], off_lag + lag[m], n)
                    warm = E.aligned(outs[base + 3 + 2 * j][warm_n:], off_lag + lag[m], n)
                    for state, y in (("cold", cold), ("warm", warm)):
                        row = []
                        for a in edges:
                            mask = np.zeros_like(pauses)
                            mask[a // E.FRAME:(a + win) // E.FRAME] = pauses[a // E.FRAME:(a + win) // E.FRAME]
                            row.append(E.removed_db(x, y, mask))
                        res.setdefault((m, rate, state), []).append(row)
            print(f"session {k + 1}/{len(sess)} ({kind}, {snr} dB)", file=sys.stderr)
    heads = " | ".join(f"{a / FS:g}-{(a + win) / FS:g} s" for a in edges)
    lines = [f"Noise removed in pauses (dB), {len(sess)} sessions (every noise kind at 0, 5, 10 dB), "
             f"per {args.window:g} s window; warm: after {args.warm:g} s of another session at the same rate.\n",
             f"| denoiser | rate | start | {heads} |", "|---|---|---|" + "---|" * len(edges)]
    for m in modes:
        for rate in rates:
            for state in ("cold", "warm"):
                mean = np.nanmean(np.array(res[(m, rate, state)]), axis=0)
                lines.append(f"| {m} | {rate / 1000:g} kHz | {state} | "
                             + " | ".join(E.fmt(v, False) for v in mean) + " |")
    E.report(lines, args.markdown)


if __name__ == "__main__":
    main()
