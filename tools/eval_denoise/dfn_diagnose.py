"""Where the neural denoiser loses quality, on dfn_eval.py's mixtures (PyTorch reference model).

    /usr/bin/python3 tools/eval_denoise/dfn_diagnose.py [--table weights.bin] [--count 24]

Per input SNR, the SI-SDR improvement of
  - the ideal band mask: sqrt(clean / (clean + noise)) energy per band, applied like the model's
    band gains (an upper bound for the gains alone),
  - the ideal band mask with the ideal mask of each bin instead in the low bins the deep filter
    covers (what its current-frame tap could reach as a real gain per bin),
  - the model's band gains alone (the deep filter's input; in the low 96 bins the filter
    scales the result again),
  - the whole model (band gains and deep filter);
then the deep filter's mean coefficient magnitude per tap (tap 4 is the current frame) and the
model's band gains against the ideal ones, grouped by the local SNR of each band and frame.
"""
import argparse
import os
import sys

os.environ.setdefault('OMP_NUM_THREADS', '1')
os.environ.setdefault('OPENBLAS_NUM_THREADS', '1')

import numpy as np  # noqa: E402
import torch  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, '../..'))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, 'tools/train/dfn'))
from dfn_eval import mixtures, si_sdr  # noqa: E402
import dfn_model as M  # noqa: E402

LOCAL_SNR_GROUPS = [(-99, -10), (-10, -3), (-3, 3), (3, 10), (10, 99)]


def db(x):
    return 20 * np.log10(x + 1e-6)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--data', default=os.path.join(ROOT, '../shared/data/denoise'))
    ap.add_argument('--table', default=os.path.join(
        ROOT, 'src/denoise/weights/vellamund_dfn_weights.bin'))
    ap.add_argument('--count', type=int, default=24)
    ap.add_argument('--threads', type=int, default=2)
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    model = M.DfnModel()
    M.load_table(model, np.fromfile(args.table, dtype='<f4'))
    model.eval()
    t = torch.from_numpy
    imp = {}
    taps = []
    gain_rows = {}
    for snr, _, s, n in mixtures(args.data, args.count):
        length = (len(s) - M.N_WIN) // M.HOP * M.HOP + M.N_WIN
        s, n = s[:length], n[:length]
        x = s + n
        erb, dr, di, X = M.analysis(x[None])
        S = M.analysis(s[None])[3][0].astype(np.complex128)
        N = M.analysis(n[None])[3][0].astype(np.complex128)
        with torch.no_grad():
            gains, cr, ci = model.net(t(erb), t(dr), t(di))
            xr, xi = t(X.real.copy()), t(X.imag.copy())
            yr, yi, hr, hi = model.enhance(t(erb), t(dr), t(di), xr, xi, with_gains=True)
        T2 = yr.shape[1]
        es = (np.abs(S) ** 2 @ M.ERB_MAT)[:T2]
        en = (np.abs(N) ** 2 @ M.ERB_MAT)[:T2]
        ideal = np.sqrt(es / (es + en + 1e-20))
        band_mask = ideal @ M.ERB_EXPAND
        bin_mask = band_mask.copy()
        ps = np.abs(S[:T2, :M.DF_BINS]) ** 2
        bin_mask[:, :M.DF_BINS] = np.sqrt(ps / (ps + np.abs(N[:T2, :M.DF_BINS]) ** 2 + 1e-20))
        X0 = X[0, :T2].astype(np.complex128)
        spectra = [(t(Y.real[None]), t(Y.imag[None])) for Y in (X0 * band_mask, X0 * bin_mask)]
        spectra += [(hr, hi), (yr, yi)]
        outputs = [M.synth(re, im)[0].numpy() for re, im in spectra]
        a, b = 2 * M.HOP, len(outputs[0]) - 2 * M.HOP
        base = si_sdr(s[a:b], x[a:b])
        imp.setdefault(snr, []).append([si_sdr(s[a:b], y[a:b]) - base for y in outputs])
        taps.append(torch.complex(cr, ci).abs().mean(dim=(0, 1, 3)).numpy())
        local = 10 * np.log10(es / (en + 1e-20) + 1e-20)
        g = gains[0, 2:2 + T2].numpy()
        rows = gain_rows.setdefault(snr, [])
        rows.append((local.ravel(), g.ravel(), ideal.ravel()))
    print('input SNR | ideal band mask | ideal, bins below 96 | model gains alone | whole model')
    for snr in sorted(imp):
        v = np.mean(imp[snr], axis=0)
        print(f'{snr:9d} | {v[0]:+15.2f} | {v[1]:+20.2f} | {v[2]:+17.2f} | {v[3]:+11.2f}')
    print('deep filter mean |coefficient| per tap:', np.round(np.mean(taps, axis=0), 4))
    for snr in sorted(gain_rows):
        local = np.concatenate([r[0] for r in gain_rows[snr]])
        g = np.concatenate([r[1] for r in gain_rows[snr]])
        ideal = np.concatenate([r[2] for r in gain_rows[snr]])
        print(f'input {snr} dB: local SNR | share | model gain | ideal gain (dB)')
        for lo, hi in LOCAL_SNR_GROUPS:
            m = (local >= lo) & (local < hi)
            if m.any():
                print(f'  {lo:4d}..{hi:3d} dB | {m.mean():.2f} | {db(g[m]).mean():6.1f} | '
                      f'{db(ideal[m]).mean():6.1f}')


if __name__ == '__main__':
    main()
