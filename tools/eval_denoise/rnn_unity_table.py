#!/usr/bin/python3
"""A recurrent denoiser table whose band gains are exactly 1, for measuring
what the rest of the recurrent chain costs on its own.

    /usr/bin/python3 tools/eval_denoise/rnn_unity_table.py --out unity.bin [--table base.bin]

The voice-activity branch is copied from --table (default: the committed
table), so the chain sees the same voice probability; the denoising branch is
replaced: its recurrent layer ignores its inputs and settles on a constant
positive state (0.31 after the first frame, 0.42 after the second), and the
gain layer adds that state up with the largest weight, so every gain is 1 from
the first frame on. Judged with eval_denoise.py
--rnn-table, the recurrent rows then measure the input high-pass, the
analysis and synthesis, the pitch filter and the output limit with no
suppression at all: the most the structure leaves for clean and nearly clean
speech whatever the network learns.
"""
import argparse
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "train", "rnn"))
import export  # noqa: E402
from model import RnnDenoiser  # noqa: E402
from train import load_packed  # noqa: E402


def unity_model(table):
    model = RnnDenoiser()
    load_packed(model, table)
    top = 127 / 256
    with torch.no_grad():
        gru = model.denoise_gru
        n = gru.recurrent_weights.shape[0]
        gru.input_weights.zero_()
        gru.recurrent_weights.zero_()
        gru.bias[:n] = -128 / 256        # update gate 0.38: settles within a few frames
        gru.bias[n:2 * n] = 0.0
        gru.bias[2 * n:] = top           # candidate state relu(0.496)
        model.gain_dense.weight.fill_(top)
        model.gain_dense.bias.fill_(top)
    return model


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--table", default=os.path.join(ROOT, "src", "denoise", "weights", "rnn_model_default.bin"))
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    q = export.quantise(unity_model(args.table))
    blob = np.concatenate([a.reshape(-1) for a in q])
    blob.tofile(args.out)
    gains, _ = export.reference(q, export.golden_features())
    print(f"wrote {args.out}: {blob.size} values; gains on the golden features "
          f"{gains.min():.6f} .. {gains.max():.6f}")
    if gains.min() != 1.0:
        raise SystemExit("the gains are not 1")


if __name__ == "__main__":
    main()
