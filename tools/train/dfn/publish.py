"""Publishes a trained table into the source tree and regenerates the golden vectors.

    /usr/bin/python3 tools/train/dfn/publish.py [--table /work/runs/dfn/run1/dfn_weights.bin]

Writes src/denoise/weights/vellamund_dfn_weights.bin (when --table is given) and, from the
table in the tree, tests/denoise/data/dfn_golden_*.f32:
  input   240 * (CALLS + 1) samples, a deterministic mix of voiced harmonics and noise
  erb     FEATURE_CALLS x 96 floats: per call the ERB context the analysis hands out
  df      FEATURE_CALLS x 576 floats: per call the complex context
  result  CALLS x 480 floats: per call the model's 480-sample result
The reference runs the PyTorch mirror in double precision with the streaming
conventions (causal contexts, lookahead of two frames, call-3 history reset).
"""
import argparse
import os
import shutil
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import dfn_model as M  # noqa: E402

ROOT = os.path.abspath(os.path.join(HERE, '../../..'))
TABLE = os.path.join(ROOT, 'src/denoise/weights/vellamund_dfn_weights.bin')
DATA = os.path.join(ROOT, 'tests/denoise/data')
CALLS = 210
FEATURE_CALLS = 40


def golden_input():
    rng = np.random.default_rng(20261213)
    n = M.HOP * (CALLS + 1)
    t = np.arange(n) / 48000.0
    f0 = 140 + 30 * np.sin(2 * np.pi * 0.7 * t)
    phase = 2 * np.pi * np.cumsum(f0) / 48000.0
    voiced = sum(np.sin(h * phase) / h for h in range(1, 30))
    envelope = 0.5 * (1 + np.sin(2 * np.pi * 2.5 * t)) ** 2
    x = 0.05 * voiced * envelope + 0.01 * rng.standard_normal(n)
    x[: 2000] *= np.linspace(0, 1, 2000)
    return x.astype(np.float32)


def reference(table, x):
    model = M.DfnModel()
    M.load_table(model, table)
    model = model.double().eval()
    erb, dr, di, spec = M.analysis(x[None, :].astype(np.float64))
    with torch.no_grad():
        t = lambda a: torch.from_numpy(np.ascontiguousarray(a)).double()
        yr, yi = model.enhance(t(erb), t(dr), t(di), t(spec.real.astype(np.float64)),
                               t(spec.imag.astype(np.float64)))
        spec_y = torch.complex(yr, yi)[0]
        frames = torch.fft.irfft(spec_y, n=M.N_WIN, dim=-1) * M.N_WIN
        frames = (frames * torch.from_numpy(M.WINDOW.astype(np.float64))).numpy()
    calls = erb.shape[1]
    result = np.zeros((calls, M.N_WIN))
    result[2:] = frames[: calls - 2]
    pad = lambda a: np.concatenate([np.zeros((2,) + a.shape[1:]), a], axis=0)
    e, r, i = pad(erb[0]), pad(dr[0]), pad(di[0])
    erb_ctx = np.stack([e[c:c + 3].reshape(-1) for c in range(calls)])
    df_ctx = np.stack([np.concatenate([r[c:c + 3].reshape(-1), i[c:c + 3].reshape(-1)])
                       for c in range(calls)])
    return erb_ctx, df_ctx, result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--table')
    args = ap.parse_args()
    if args.table:
        shutil.copyfile(args.table, TABLE)
    table = np.fromfile(TABLE, dtype='<f4')
    assert table.size == M.TABLE_FLOATS
    x = golden_input()
    erb_ctx, df_ctx, result = reference(table, x)
    assert erb_ctx.shape[0] == CALLS
    os.makedirs(DATA, exist_ok=True)
    x.tofile(os.path.join(DATA, 'dfn_golden_input.f32'))
    erb_ctx[:FEATURE_CALLS].astype('<f4').tofile(os.path.join(DATA, 'dfn_golden_erb.f32'))
    df_ctx[:FEATURE_CALLS].astype('<f4').tofile(os.path.join(DATA, 'dfn_golden_df.f32'))
    result.astype('<f4').tofile(os.path.join(DATA, 'dfn_golden_result.f32'))
    print('golden vectors written; result rms', float(np.sqrt(np.mean(result ** 2))))


if __name__ == '__main__':
    main()
