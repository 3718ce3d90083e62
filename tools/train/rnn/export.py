#!/usr/bin/python3
"""Exports a trained checkpoint as the engine's packed int8 model and writes the
golden vectors the C++ tests check the engine's network against.

  /usr/bin/python3 tools/train/rnn/export.py --checkpoint /work/runs/rnn/best.pt

Weights are stored as clip(round(256 w), -128, 127), layer by layer in the
order of model.RnnDenoiser.packed_tensors() (weights, then bias). The golden
file holds a short deterministic feature sequence and the per-frame gains and
voice probability of a double-precision reference of the engine's network
(quantised weights, the engine's table-based activations)."""
import argparse
import math
import os
import struct
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common as C  # noqa: E402
from model import RnnDenoiser  # noqa: E402

MODEL_OUT = os.path.join(C.REPO, "src", "denoise", "weights", "rnn_model_default.bin")
GOLDEN_OUT = os.path.join(C.REPO, "tests", "denoise", "data", "rnn_golden_network.bin")
GOLDEN_FRAMES = 64


def quantise(model):
    return [np.clip(np.round(256 * t.detach().double().numpy()), -128, 127).astype(np.int8) for t in model.packed_tensors()]


TANSIG_TABLE = np.array([1.0 if i >= 190 else round(math.tanh(0.04 * i), 6) for i in range(201)], dtype=np.float32).astype(np.float64)


def tansig(x):
    x = np.asarray(x, dtype=np.float64)
    out = np.empty_like(x)
    for k, v in np.ndenumerate(x):
        if not v < 8:
            out[k] = 1.0
        elif not v > -8:
            out[k] = -1.0
        else:
            s = -1.0 if v < 0 else 1.0
            a = abs(v)
            i = int(math.floor(25 * a + 0.5))
            a -= 0.04 * i
            y = TANSIG_TABLE[i]
            out[k] = s * (y + a * (1 - y * y) * (1 - y * a))
    return out


def sigmoid(x):
    return 0.5 + 0.5 * tansig(0.5 * np.asarray(x))


def relu(x):
    return np.maximum(x, 0.0)


def reference(q, features):
    """The engine's network in double precision over a feature sequence."""
    w = [a.astype(np.float64) for a in q]
    (dw, db, vwi, vwr, vb, nwi, nwr, nb, ewi, ewr, eb, gw, gb, aw, ab) = w

    def gru(x, h, wi, wr, b):
        n = h.shape[0]
        s_in = b + x @ wi
        z = sigmoid((s_in[:n] + h @ wr[:, :n]) / 256)
        r = sigmoid((s_in[n:2 * n] + h @ wr[:, n:2 * n]) / 256)
        c = relu((s_in[2 * n:] + (r * h) @ wr[:, 2 * n:]) / 256)
        return z * h + (1 - z) * c

    vad_h, noise_h, den_h = np.zeros(24), np.zeros(48), np.zeros(96)
    gains, vads = [], []
    for f in features.astype(np.float64):
        d = tansig((db + f @ dw.reshape(42, 24)) / 256)
        vad_h = gru(d, vad_h, vwi.reshape(24, 72), vwr.reshape(24, 72), vb)
        vad = sigmoid((ab + vad_h @ aw.reshape(24, 1)) / 256)
        noise_h = gru(np.concatenate([d, vad_h, f]), noise_h, nwi.reshape(90, 144), nwr.reshape(48, 144), nb)
        den_h = gru(np.concatenate([vad_h, noise_h, f]), den_h, ewi.reshape(114, 288), ewr.reshape(96, 288), eb)
        g = sigmoid((gb + den_h @ gw.reshape(96, 22)) / 256)
        gains.append(g)
        vads.append(vad[0])
    return np.array(gains), np.array(vads)


def golden_features():
    """Deterministic, feature-like input: slow random walks around typical
    values with a stretch of speech-like modulation."""
    rng = np.random.default_rng(20261213)
    scale = np.array([12.0, 5, 4, 3, 2, 1.5] + [0.6] * 16 + [1.0] * 6 + [0.6] * 6 + [0.5] * 6 + [1.0, 1.2])
    walk = np.cumsum(rng.standard_normal((GOLDEN_FRAMES, 42)) * 0.3, axis=0)
    f = scale * np.tanh(walk / 3)
    f[:, 0] -= 8.0
    f[10:14] = 0.0  # exact zeros take the engine's skip path
    return f.astype(np.float32)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--checkpoint", required=True)
    p.add_argument("--model-out", default=MODEL_OUT)
    p.add_argument("--golden-out", default=GOLDEN_OUT)
    args = p.parse_args()
    model = RnnDenoiser()
    model.load_state_dict(torch.load(args.checkpoint)["model"])
    q = quantise(model)
    blob = np.concatenate([a.reshape(-1) for a in q])
    assert blob.size == 87503, blob.size
    blob.tofile(args.model_out)
    print(f"wrote {args.model_out}: {blob.size} values, range {blob.min()} .. {blob.max()}")

    features = golden_features()
    gains, vad = reference(q, features)
    os.makedirs(os.path.dirname(args.golden_out), exist_ok=True)
    with open(args.golden_out, "wb") as f:
        f.write(struct.pack("<i", GOLDEN_FRAMES))
        f.write(features.astype("<f4").tobytes())
        f.write(gains.astype("<f8").tobytes())
        f.write(vad.astype("<f8").tobytes())
    print(f"wrote {args.golden_out}: {GOLDEN_FRAMES} frames")


if __name__ == "__main__":
    main()
