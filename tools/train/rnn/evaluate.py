#!/usr/bin/python3
"""Measures the built-in recurrent denoiser model (as compiled into
build/vellamund_rnn_features) on speakers never used in training
(speech/eval) mixed with noise recordings held out of training
(common.HELD_OUT_NOISE), at input SNRs 0, 5, 10 and 20 dB.

Reports per SNR: SI-SDR of the noisy input and of the denoised output against
the clean speech (high-passed like the engine's input stage, output aligned by
the engine's 480-sample delay), their difference, and voice-activity frame
accuracy (probability > 0.5 against the energy labels used in training).
A last row gives voice-activity accuracy on clean speech with silent gaps.

  /usr/bin/python3 tools/train/rnn/evaluate.py [--files 200]
"""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np
from scipy import signal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common as C  # noqa: E402
from make_data import VAD_THRESHOLD_DB  # noqa: E402

DELAY = 480
HIGHPASS = ([1.0, -2.0, 1.0], [1.0, -1.99599, 0.996])


def run_engine(x):
    with tempfile.NamedTemporaryFile(suffix=".f32") as vad_file:
        out = subprocess.run([C.feature_tool_path(), "--denoise", vad_file.name], input=x.astype(np.float32).tobytes(),
                             stdout=subprocess.PIPE, check=True).stdout
        vad = np.fromfile(vad_file.name, dtype=np.float32)
    return np.frombuffer(out, dtype=np.float32).astype(np.float64), vad


def si_sdr(reference, estimate):
    reference = reference - reference.mean()
    estimate = estimate - estimate.mean()
    alpha = np.dot(estimate, reference) / (np.dot(reference, reference) + 1e-20)
    target = alpha * reference
    return 10 * np.log10(np.sum(target ** 2) / (np.sum((estimate - target) ** 2) + 1e-20) + 1e-20)


def labels(speech_at_level):
    threshold = C.FRAME * (C.SPEECH_LEVEL * 10 ** (VAD_THRESHOLD_DB / 20)) ** 2
    return C.frame_energy(speech_at_level * C.FULL_SCALE) > threshold


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--files", type=int, default=200)
    p.add_argument("--seed", type=int, default=7)
    args = p.parse_args()
    rng = np.random.default_rng(args.seed)
    files = C.speech_files("eval")[: args.files]
    noises = [C.load_48k(f) for f in C.noise_files(held_out=True)]
    level = C.SPEECH_LEVEL / C.FULL_SCALE  # -26 dBFS active level
    speech = []
    for f in files:
        x = C.load_48k(f)
        x = x / C.active_rms(x) * level
        pad = np.zeros(int(0.3 * C.RATE))
        x = np.concatenate([pad, x, pad])
        speech.append(x[: len(x) // C.FRAME * C.FRAME])

    rows = []
    for snr in (0, 5, 10, 20):
        sdr_in, sdr_out, correct, total = [], [], 0, 0
        for x in speech:
            noise = C.loop_to(noises[int(rng.integers(len(noises)))], len(x), rng)
            noise = noise / (np.std(noise) + 1e-12) * C.active_rms(x) * 10 ** (-snr / 20)
            noisy = x + noise
            out, vad = run_engine(noisy)
            ref = signal.lfilter(*HIGHPASS, x)
            n = len(x) - DELAY
            sdr_in.append(si_sdr(ref[:n], signal.lfilter(*HIGHPASS, noisy)[:n]))
            sdr_out.append(si_sdr(ref[:n], out[DELAY:DELAY + n]))
            lab = labels(x)
            m = min(len(lab), len(vad))
            correct += int(np.sum((vad[:m] > 0.5) == lab[:m]))
            total += m
        rows.append((f"{snr} dB", np.mean(sdr_in), np.mean(sdr_out), np.mean(sdr_out) - np.mean(sdr_in), correct / total))

    # Clean speech with silent gaps (a -80 dBFS floor keeps the gaps from
    # being skipped as digital silence).
    x = np.concatenate([np.concatenate([s, np.zeros(int(rng.uniform(0.3, 1.0) * C.RATE) // C.FRAME * C.FRAME)]) for s in speech])
    floor = rng.standard_normal(len(x)) * 10 ** (-80 / 20)
    _, vad = run_engine(x + floor)
    lab = labels(x)
    m = min(len(lab), len(vad))
    clean_acc = float(np.mean((vad[:m] > 0.5) == lab[:m]))

    print("| input SNR | SI-SDR in (dB) | SI-SDR out (dB) | improvement (dB) | VAD accuracy |")
    print("|---|---|---|---|---|")
    for r in rows:
        print(f"| {r[0]} | {r[1]:.2f} | {r[2]:.2f} | {r[3]:+.2f} | {100 * r[4]:.1f} % |")
    print(f"| clean vs silence | | | | {100 * clean_acc:.1f} % |")
    print(f"mean improvement over 0-10 dB: {np.mean([r[3] for r in rows[:3]]):+.2f} dB")


if __name__ == "__main__":
    main()
