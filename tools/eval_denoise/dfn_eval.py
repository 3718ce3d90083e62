"""Quality of the neural denoiser on held-out speech and noise.

    /usr/bin/python3 tools/eval_denoise/dfn_eval.py [--build build] [--table weights.bin] [--count 50]
        [--recurrent]

Mixes speech/eval (speakers never trained on) with the held-out noise files
(never trained on; the list is the training script's HELD_OUT_NOISE) at input
SNRs 0, 5, 10 and 20 dB, runs the C++ denoiser (vellamund_dfn_process, 480-sample
blocks, latency removed) and reports SI-SDR of input and output and the
improvement, averaged per SNR. Deterministic: the same mixtures every run.

With --recurrent the recurrent denoiser (build/vellamund_rnn_features --denoise,
run by its own evaluation's runner) processes the same mixtures for a like-for-like
comparison. Its input stage high-passes the signal, so its SI-SDR is measured
against the reference high-passed the same way, as its own evaluation does. The
recurrent model was trained on some of these noise files (its held-out set
differs), so the comparison favours it.
"""
import argparse
import glob
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
from scipy import signal

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, '../..'))
sys.path.insert(0, os.path.join(ROOT, 'tools/train/dfn'))
from train import HELD_OUT_NOISE, si_sdr  # noqa: E402
from train import load as load48  # noqa: E402

sys.path.insert(0, os.path.join(ROOT, 'tools/train/rnn'))
# the recurrent denoiser's input high-pass, output delay and runner (build/vellamund_rnn_features)
from evaluate import DELAY as RNN_DELAY  # noqa: E402
from evaluate import HIGHPASS as RNN_HIGHPASS  # noqa: E402
from evaluate import run_engine as run_recurrent  # noqa: E402


def mixtures(data, count, snrs=(0, 5, 10, 20)):
    """The evaluation mixtures, the same every time: yields (snr, index, speech, noise), the
    mixture at -25 dBFS, each noise file in turn."""
    speech = sorted(glob.glob(os.path.join(data, 'speech/eval/*.flac')))
    noises = [load48(os.path.join(data, 'noise', n + '.flac')) for n in HELD_OUT_NOISE]
    rng = np.random.default_rng(7)
    picks = rng.choice(len(speech), size=min(count, len(speech)), replace=False)
    for snr in snrs:
        for k, idx in enumerate(picks):
            s = load48(speech[idx])
            nz = noises[(k + snr) % len(noises)]
            start = rng.integers(0, max(1, len(nz) - len(s)))
            n = np.resize(nz[start:], len(s)).astype(np.float32)
            n *= np.sqrt(np.mean(s ** 2) / (np.mean(n ** 2) + 1e-12) * 10 ** (-snr / 10))
            g = 10 ** (-25 / 20) / np.sqrt(np.mean((s + n) ** 2) + 1e-12)
            yield snr, k, s * g, n * g


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--data', default=os.path.join(ROOT, '../shared/data/denoise'))
    ap.add_argument('--build', default=os.path.join(ROOT, 'build'))
    ap.add_argument('--table')
    ap.add_argument('--count', type=int, default=50)
    ap.add_argument('--json')
    ap.add_argument('--recurrent', action='store_true',
                    help='also run the recurrent denoiser on the same mixtures')
    args = ap.parse_args()
    tool = os.path.join(args.build, 'vellamund_dfn_process')
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        jobs = []
        for snr, k, s, n in mixtures(args.data, args.count):
            inp = os.path.join(tmp, f'{snr}_{k}_in.f32')
            out = os.path.join(tmp, f'{snr}_{k}_out.f32')
            (s + n).astype(np.float32).tofile(inp)
            jobs.append((snr, s, s + n, inp, out))
        cmd = [tool] + (['--table', args.table] if args.table else [])
        for j in jobs:
            cmd += [j[3], j[4]]
        subprocess.run(cmd, check=True)
        for snr, s, x, _, out in jobs:
            y = np.fromfile(out, dtype=np.float32)
            a, b = 4800, len(s)  # skip the first 0.1 s of start-up
            r = results.setdefault(snr, {'in': [], 'out': [], 'rnn_in': [], 'rnn_out': []})
            r['in'].append(si_sdr(s[a:b], x[a:b]))
            r['out'].append(si_sdr(s[a:b], y[a:b]))
            if args.recurrent:
                z, _ = run_recurrent(x)
                z = np.concatenate([z, np.zeros(len(x) - len(z))])
                ref = signal.lfilter(*RNN_HIGHPASS, s)
                r['rnn_in'].append(si_sdr(ref[a:b], signal.lfilter(*RNN_HIGHPASS, x)[a:b]))
                r['rnn_out'].append(si_sdr(ref[a:b - RNN_DELAY], z[a + RNN_DELAY:b]))
    summary = {}
    head = 'input SNR | SI-SDR in | SI-SDR out | improvement'
    print(head + (' | recurrent' if args.recurrent else ''))
    for snr in sorted(results):
        r = results[snr]
        i = float(np.mean(r['in']))
        o = float(np.mean(r['out']))
        summary[str(snr)] = {'in': i, 'out': o, 'improvement': o - i}
        line = f'{snr:9d} | {i:9.2f} | {o:10.2f} | {o - i:+.2f} dB'
        if args.recurrent:
            ri = float(np.mean(r['rnn_in']))
            ro = float(np.mean(r['rnn_out']))
            summary[str(snr)]['recurrent_improvement'] = ro - ri
            line += f'    | {ro - ri:+.2f} dB'
        print(line)
    def mean_0_10(key):
        return float(np.mean([summary[k][key] for k in ('0', '5', '10')]))

    avg = mean_0_10('improvement')
    summary['mean_improvement_0_10'] = avg
    print(f'mean improvement over 0-10 dB: {avg:+.2f} dB')
    if args.recurrent:
        ravg = mean_0_10('recurrent_improvement')
        summary['recurrent_mean_improvement_0_10'] = ravg
        print(f'recurrent denoiser on the same mixtures: {ravg:+.2f} dB')
    if args.json:
        with open(args.json, 'w') as f:
            json.dump(summary, f, indent=1)


if __name__ == '__main__':
    main()
