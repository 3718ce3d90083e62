#!/usr/bin/python3
"""The network's own gains on each held-out clean talker of the evaluation's clean section.

  /usr/bin/python3 tools/train/rnn/talker_gains.py today=src/denoise/weights/rnn_model_default.bin cand=cand.bin

The talkers are made as eval_denoise.py makes them for its full run (20 s each, seed 5), at the
evaluation's level, run through the engine's feature tool (build/vellamund_rnn_features) and the
packed tables. Per talker: the share of 4-20 kHz band frames without a target (both energies
tiny), and per table the mean voice probability and the gain (dB) below 4, at 4-8 and from 8 kHz
where the target is clean (at least 0.98), as a level: the bands' energy through the squared
gains against their energy, so that loud frames count as a listener hears them. These are the network's gains before the
engine's floor, release and high-band guard: set beside the evaluation's band levels they tell
the network's share of a talker's loss from what the gain stage makes of it."""
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "eval_denoise"))
import eval_denoise as E  # noqa: E402
from common import FULL_SCALE, feature_tool_path, run_feature_tool  # noqa: E402
from model import RnnDenoiser  # noqa: E402
from train import band_energies, load_packed  # noqa: E402

CLEAN_TARGET = 0.98
GROUPS = (slice(0, 13), slice(13, 17), slice(17, 22))  # below 4 kHz, 4-8 kHz, from 8 kHz


def main():
    if len(sys.argv) < 2 or any(a.startswith("-") for a in sys.argv[1:]):
        raise SystemExit(__doc__)
    models = []
    for arg in sys.argv[1:]:
        label, _, path = arg.rpartition("=")
        m = RnnDenoiser()
        load_packed(m, path)
        m.eval()
        models.append((label or path, m))
    corpus = E.Corpus()
    rng = np.random.default_rng(5)
    talkers = sorted(corpus.talkers)
    clean = [corpus.speech(t, 20.0, rng) for t in talkers]
    print("| talker | 4-20 kHz frames without target | "
          + " | ".join(f"{n}: voice, gain <4 / 4-8 / 8+ kHz (dB)" for n, _ in models) + " |")
    print("|---" * (len(models) + 2) + "|")
    for name, c in zip(talkers, clean):
        x = (c * FULL_SCALE).astype(np.float32)
        rec = run_feature_tool(feature_tool_path(), x, x)
        rec = rec[rec[:, 65] == 0]  # frames the core judges silent never reach the network
        features, target = rec[:, :42], rec[:, 42:64]
        ok = target >= CLEAN_TARGET
        energy = band_energies(torch.from_numpy(features)).numpy()
        cells = []
        for _, m in models:
            with torch.no_grad():
                g, v, _ = m(torch.from_numpy(features[None].copy()))
            g, v = g[0].numpy(), v[0, :, 0].numpy()
            db = [10 * np.log10((energy[:, s] * g[:, s] ** 2)[ok[:, s]].sum() / energy[:, s][ok[:, s]].sum())
                  for s in GROUPS]
            cells.append(f"{v.mean():.2f}, " + " / ".join(f"{d:+.2f}" for d in db))
        print(f"| {name} | {np.mean(target[:, 13:] < 0):.2f} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
