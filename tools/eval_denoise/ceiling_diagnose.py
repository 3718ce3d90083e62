"""What the denoisers' structures could reach at best, on eval_denoise.py's SI-SDR measure.

    /usr/bin/python3 tools/eval_denoise/ceiling_diagnose.py [--count 3] [--seconds 16]

The sessions are exactly those of eval_denoise.py's snr section (held-out
talkers and noises, the same seeds; the defaults are its full set, --count 1
--seconds 12 its quick set). For each session the SI-SDR gain (output against
the noisy input, both against the clean talker) is measured for oracle outputs
that know the clean speech:

  - ideal band gains on the recurrent denoiser's layout (22 bands, 20 ms
    window, 10 ms hop, sqrt(clean / noisy energy) capped at 1: its training
    targets), interpolated between band centres as the engine applies them;
  - ideal band gains on the neural denoiser's layout (32 ERB bands, 10 ms
    window, 5 ms hop, the same rule);
  - the same ERB gains with ideal per-bin gains below 9.6 kHz, where the
    neural denoiser's deep filter works: what the filter adds when it acts as a
    gain per bin, as the trained filters do (their current-frame tap carries
    nearly all the weight);
  - the same ERB gains with the clean spectrum below 9.6 kHz (a loose upper
    bound: a five-tap complex filter cannot restore every bin exactly);
  - ideal per-bin gains on the 10 ms layout (sqrt(clean / noisy) per bin,
    capped at 1), the best any real-valued mask of that transform does.

No engine is run: the tables of eval_denoise.py give the denoisers' own
figures on the same sessions, so the gap between the two is what training
could still win, and the gap between these ceilings and a goal is what the
structure cannot.
"""
import argparse
import os
import sys

os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "train", "dfn"))
import eval_denoise as E  # noqa: E402
import onset_diagnose as O  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--count", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=16.0)
    ap.add_argument("--markdown")
    args = ap.parse_args()

    import dfn_model as M
    to22, from22 = O.rnn_bands()
    window = M.WINDOW.astype(np.float64)
    names = ("ideal 22 bands (recurrent layout)", "ideal 32 ERB bands (neural layout)",
             "ideal 32 ERB bands, per-bin gains below 9.6 kHz",
             "ideal 32 ERB bands, clean below 9.6 kHz", "ideal per-bin gains (10 ms)")
    gains = {}  # (name, kind, snr) -> [dB]
    passes = []
    corpus = E.Corpus()
    for kind, snr, talker, clean, noisy in E.sessions(corpus, args.count, args.seconds, seed=11):
        n = len(clean)
        base = E.si_sdr(clean, noisy)
        X = O.frames(noisy, 960, 480, O.RNN_WINDOW)
        S = O.frames(clean, 960, 480, O.RNN_WINDOW)
        outs = [O.overlap_add(X * (O.ideal_gains(S, X, to22) @ from22), 960, 480, O.RNN_WINDOW, n)]
        Xd = O.frames(noisy, M.N_WIN, M.HOP, window)
        Sd = O.frames(clean, M.N_WIN, M.HOP, window)
        gd = O.ideal_gains(Sd, Xd, M.ERB_MAT) @ M.ERB_EXPAND
        outs.append(O.overlap_add(Xd * gd, M.N_WIN, M.HOP, window, n))
        per_bin = np.minimum(np.sqrt((np.abs(Sd) ** 2 + 1e-12) / (np.abs(Xd) ** 2 + 1e-12)), 1.0)
        as_gain = Xd * gd
        as_gain[:, :M.DF_BINS] = Xd[:, :M.DF_BINS] * per_bin[:, :M.DF_BINS]
        outs.append(O.overlap_add(as_gain, M.N_WIN, M.HOP, window, n))
        with_df = Xd * gd
        with_df[:, :M.DF_BINS] = Sd[:, :M.DF_BINS]
        outs.append(O.overlap_add(with_df, M.N_WIN, M.HOP, window, n))
        outs.append(O.overlap_add(Xd * per_bin, M.N_WIN, M.HOP, window, n))
        for name, y in zip(names, outs):
            gains.setdefault((name, kind, snr), []).append(E.si_sdr(clean, y) - base)
        # on clean input the ideal gains are 1, so the layout's own framing is the only cap
        # (away from the session's ends, where the oracle's frames do not cover the signal)
        y = O.overlap_add(Sd, M.N_WIN, M.HOP, window, n)
        passes.append(E.si_sdr(clean[M.N_WIN:-M.N_WIN], y[M.N_WIN:-M.N_WIN]))

    lines = [f"SI-SDR gain (dB) of oracle outputs, {args.count} session(s) of {args.seconds:g} s "
             "per noise and input SNR (eval_denoise.py's snr sessions)", ""]
    lines.append("| | " + " | ".join(f"{s} dB" for s in E.SNRS) + " | 0-10 dB | babble 0-10 dB |")
    lines.append("|---" * (len(E.SNRS) + 3) + "|")
    for name in names:
        by_snr = [np.mean([v for (m, k, s), vs in gains.items() if m == name and s == snr for v in vs])
                  for snr in E.SNRS]
        low = [v for (m, k, s), vs in gains.items() if m == name and s in (0, 5, 10) for v in vs]
        babble = [v for (m, k, s), vs in gains.items() if m == name and k == "babble" and s in (0, 5, 10)
                  for v in vs]
        lines.append(f"| {name} | " + " | ".join(f"{v:+.1f}" for v in by_snr)
                     + f" | {np.mean(low):+.1f} | {np.mean(babble):+.1f} |")
    for title, snrs in (("0-10 dB", (0, 5, 10)), ("20 dB", (20,))):
        lines += ["", f"Per noise at {title}:", "", "| | " + " | ".join(E.KINDS) + " |",
                  "|---" * (len(E.KINDS) + 1) + "|"]
        for name in names:
            cells = [np.mean([v for s in snrs for v in gains.get((name, k, s), [])]) for k in E.KINDS]
            lines.append(f"| {name} | " + " | ".join(f"{v:+.1f}" for v in cells) + " |")
    lines += ["", f"Clean input through the neural layout with unit gains: SI-SDR {np.mean(passes):.1f} dB "
              f"(worst session {np.min(passes):.1f})"]
    E.report(lines, args.markdown)


if __name__ == "__main__":
    main()
