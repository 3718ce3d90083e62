"""How much of an onset a denoiser can keep, on eval_denoise.py's onset measure.

    /usr/bin/python3 tools/eval_denoise/onset_diagnose.py [--build build] [--count 1]
        [--seconds 12] [--jobs 2] [--rnn-table t.bin] [--dfn-table t.bin] [--no-engine]

The sessions are those of eval_denoise.py's snr section (held-out talkers and
noises, same seeds). The onset level (the talker's level over the first 30 ms
after a pause, eval_denoise.onset_levels) is measured, also per 10 ms slice and
over 30-100 ms, for:

  - ideal band gains on the recurrent denoiser's layout (22 bands, 20 ms
    window, 10 ms hop, sqrt(clean / noisy energy) capped at 1: its training
    targets), applied as the engine applies the network's gains (interpolated
    between band centres), on time and one and two frames late;
  - the same gains with one frame of look-ahead (each frame takes the larger of
    its own gain and the next frame's);
  - ideal band gains on the neural denoiser's layout (32 ERB bands, 10 ms
    window, 5 ms hop, the same gain rule), on time and two frames late;
  - the recurrent network's own gains (PyTorch reference of the engine's
    network on the engine's features, no pitch filter), as they are and with
    one frame of look-ahead;
  - both denoisers through the engine's C interface (unless --no-engine).
"""
import argparse
import os
import sys

os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from scipy import signal  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "train", "rnn"))
sys.path.insert(0, os.path.join(ROOT, "tools", "train", "dfn"))
import eval_denoise as E  # noqa: E402

FS = E.FS
SLICES = ((0, 30), (0, 10), (10, 20), (20, 30), (30, 100))

# recurrent layout and ideal gains: the evaluation's own
RNN_EDGES = E.RNN_EDGES
RNN_WINDOW = E.RNN_WINDOW
rnn_bands = E.rnn_bands
frames = E.frames
overlap_add = E.overlap_add
ideal_gains = E.ideal_gains


def late(g, k):
    return np.concatenate([np.repeat(g[:1], k, axis=0), g[:-k]]) if k else g


def ahead(g):
    return np.maximum(g, np.concatenate([g[1:], g[-1:]]))


def rnn_model_gains(clean, noisy, table):
    """The recurrent network's 22 gains per frame on the engine's own features."""
    import importlib.util
    import torch
    import common as C
    from model import RnnDenoiser
    # the recurrent training script (the neural one has the same module name)
    spec = importlib.util.spec_from_file_location("rnn_train", os.path.join(ROOT, "tools/train/rnn/train.py"))
    T = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(T)
    torch.set_num_threads(1)
    rec = C.run_feature_tool(C.feature_tool_path(), clean * 32768.0, noisy * 32768.0)
    m = RnnDenoiser()
    T.load_packed(m, table)
    with torch.no_grad():
        g, _, _ = m(torch.from_numpy(rec[None, :, :42].copy()))
    g = g[0].numpy().astype(np.float64)
    g[rec[:, 65] > 0] = 0.0  # silent frames: the engine outputs nothing there
    return g


def slice_levels(reference, noisy, y, positions):
    out = []
    for a, b in SLICES:
        shifted = [p + a * FS // 1000 for p in positions]
        E.ONSET_MS = b - a
        out.append(E.onset_levels(reference, noisy, y, shifted))
    E.ONSET_MS = 30
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--count", type=int, default=1)
    ap.add_argument("--seconds", type=float, default=12.0)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--rnn-table", default=os.path.join(ROOT, "src/denoise/weights/rnn_model_default.bin"))
    ap.add_argument("--dfn-table")
    ap.add_argument("--no-engine", action="store_true")
    args = ap.parse_args()

    import tempfile
    import dfn_model as M
    to22, from22 = rnn_bands()
    corpus = E.Corpus()
    modes = () if args.no_engine else E.MODES
    tmp = tempfile.mkdtemp(prefix="onset_diag_")
    engine = E.Engine(args.build, args.jobs, args.dfn_table,
                      None if args.rnn_table.endswith("rnn_model_default.bin") else args.rnn_table, tmp)
    lag = E.measure_latency(engine, corpus, modes) if modes else {"off": 0}
    results = {}

    def add(name, snr, levels):
        r = results.setdefault(name, {}).setdefault(snr, [[] for _ in SLICES])
        for i, v in enumerate(levels):
            r[i] += v

    for kind, snr, talker, clean, noisy in E.sessions(corpus, args.count, args.seconds, seed=11):
        n = len(clean)
        ons = E.onsets(clean)
        if not ons:
            continue
        noise = noisy - clean
        # recurrent layout
        S = frames(clean, 960, 480, RNN_WINDOW)
        X = frames(noisy, 960, 480, RNN_WINDOW)
        g = ideal_gains(S, X, to22)
        for name, gg in (("ideal 22 bands", g), ("ideal 22 bands, 1 frame late", late(g, 1)),
                         ("ideal 22 bands, 2 frames late", late(g, 2)),
                         ("ideal 22 bands, 1 frame look-ahead", ahead(g))):
            y = overlap_add(X * (gg @ from22), 960, 480, RNN_WINDOW, n)
            add(name, snr, slice_levels(clean, noisy, y, ons))
        gm = rnn_model_gains(clean, noisy, args.rnn_table)[:len(X)]
        for name, gg in (("recurrent network gains", gm), ("recurrent network gains, 1 frame look-ahead", ahead(gm))):
            y = overlap_add(X[:len(gg)] * (gg @ from22), 960, 480, RNN_WINDOW, n)
            add(name, snr, slice_levels(clean, noisy, y, ons))
        # neural layout
        Sd = frames(clean, M.N_WIN, M.HOP, M.WINDOW.astype(np.float64))
        Xd = frames(noisy, M.N_WIN, M.HOP, M.WINDOW.astype(np.float64))
        gd = ideal_gains(Sd, Xd, M.ERB_MAT)
        for name, gg in (("ideal 32 ERB bands", gd), ("ideal 32 ERB bands, 2 frames late", late(gd, 2))):
            y = overlap_add(Xd * (gg @ M.ERB_EXPAND), M.N_WIN, M.HOP, M.WINDOW.astype(np.float64), n)
            add(name, snr, slice_levels(clean, noisy, y, ons))
        if modes:
            o = engine.run([(FS, "off", clean), (FS, "off", noisy)] + [(FS, m, noisy) for m in modes])
            ref = E.aligned(o[0], lag["off"], n)
            x = E.aligned(o[1], lag["off"], n)
            for m, y in zip(modes, o[2:]):
                y = E.aligned(y, lag["off"] + lag[m], n)
                add(f"{m} (engine)", snr, slice_levels(ref, x, y, ons))
        del noise

    head = " | ".join(f"{a}-{b} ms" for a, b in SLICES)
    print(f"onset level (dB, mean over onsets at 0-10 dB input SNR; worst of 0-30 ms)\n| | {head} | worst | 20 dB, 0-30 ms |")
    for name, by in results.items():
        low = [sum((by.get(s, [[]] * len(SLICES))[i] for s in (0, 5, 10)), []) for i in range(len(SLICES))]
        high = by.get(20, [[]])[0]
        cells = " | ".join(f"{np.mean(v):+.1f}" for v in low)
        print(f"| {name} | {cells} | {np.min(low[0]):+.1f} | {np.mean(high) if high else float('nan'):+.1f} |")
    print(f"onsets at 0-10 dB: {len(sum((results[next(iter(results))].get(s, [[]])[0] for s in (0, 5, 10)), []))}")


if __name__ == "__main__":
    main()
