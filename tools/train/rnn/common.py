"""Shared pieces of the recurrent denoiser's training: paths, the noise split,
audio loading at 48 kHz, the generated noises and the augmentation."""
import glob
import os
import subprocess
import sys
from math import gcd

import numpy as np
import soundfile as sf
from scipy import signal

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import heldout  # noqa: E402

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
# found beside the main checkout or any worktree (VLM_DENOISE_DATA overrides)
DATA = heldout.DATA
RATE = 48000
FRAME = 480
FULL_SCALE = 32768.0
# Active speech level every utterance is normalised to before augmentation.
SPEECH_LEVEL = FULL_SCALE * 10 ** (-26 / 20)
BANDS = 22
FEATURES = 42
# Bands whose triangle reaches above 8 kHz, where the 16 kHz speech corpus has
# no content (band 17 is centred on 8 kHz).
FIRST_EMPTY_BAND = 17

# Real noise recordings held out of training (one per source family); the
# quality evaluation mixes only these with the evaluation speakers.
HELD_OUT_NOISE = [
    "speechcommands_running_tap.flac",
    "berlin_street_2.flac",
    "household_dishwasher_0.flac",
]


def noise_files(held_out):
    files = sorted(glob.glob(os.path.join(DATA, "noise", "*.flac")))
    return [f for f in files if (os.path.basename(f) in HELD_OUT_NOISE) == held_out]


def speech_files(split):
    return sorted(glob.glob(os.path.join(DATA, "speech", split, "*.flac")))


def load_48k(path):
    x, sr = sf.read(path, dtype="float64", always_2d=True)
    x = x.mean(axis=1)
    if sr != RATE:
        g = gcd(sr, RATE)
        x = signal.resample_poly(x, RATE // g, sr // g)
    return x


def active_rms(x):
    """RMS over the louder frames (a rough active speech level)."""
    n = len(x) // FRAME
    if n == 0:
        return np.sqrt(np.mean(x ** 2) + 1e-12)
    e = np.mean(x[: n * FRAME].reshape(n, FRAME) ** 2, axis=1)
    top = np.sort(e)[n // 2:]
    return np.sqrt(np.mean(top) + 1e-12)


def frame_energy(x):
    n = len(x) // FRAME
    return np.sum(x[: n * FRAME].reshape(n, FRAME) ** 2, axis=1)


def random_second_order(rng, x):
    """Random spectral tilt and resonance: a biquad with coefficients in +-3/8."""
    b = np.concatenate([[1.0], rng.uniform(-0.375, 0.375, 2)])
    a = np.concatenate([[1.0], rng.uniform(-0.375, 0.375, 2)])
    return signal.lfilter(b, a, x)


def coloured_noise(rng, n, exponent):
    """Noise with power spectrum 1/f^exponent (0 white, 1 pink, 2 brown)."""
    spec = rng.standard_normal(n // 2 + 1) + 1j * rng.standard_normal(n // 2 + 1)
    f = np.arange(n // 2 + 1, dtype=np.float64)
    f[0] = 1.0
    spec *= f ** (-exponent / 2)
    spec[0] = 0.0
    x = np.fft.irfft(spec, n)
    return x / (np.std(x) + 1e-12)


def hum(rng, n):
    base = rng.choice([50.0, 60.0]) * rng.uniform(0.99, 1.01)
    t = np.arange(n) / RATE
    x = np.zeros(n)
    for k in range(1, int(rng.integers(3, 20))):
        if base * k > RATE / 2 - 100:
            break
        x += rng.uniform(0.05, 1.0) / k ** rng.uniform(0.0, 1.5) * np.sin(2 * np.pi * base * k * t + rng.uniform(0, 2 * np.pi))
    x += 0.05 * rng.standard_normal(n)
    return x / (np.std(x) + 1e-12)


def clicks(rng, n):
    x = np.zeros(n)
    count = max(1, int(n / RATE * rng.uniform(1, 15)))
    for _ in range(count):
        pos = int(rng.integers(0, n))
        length = int(rng.integers(20, 1500))
        burst = rng.standard_normal(length) * np.exp(-np.arange(length) / rng.uniform(10, 400))
        end = min(n, pos + length)
        x[pos:end] += burst[: end - pos] * rng.uniform(0.2, 1.0)
    x = random_second_order(rng, x)
    x += 0.01 * rng.standard_normal(n)
    return x / (np.std(x) + 1e-12)


def band_noise(rng, n):
    lo = rng.uniform(50, 8000)
    hi = min(23000, lo * rng.uniform(1.3, 8))
    sos = signal.butter(int(rng.integers(2, 5)), [lo, hi], btype="band", fs=RATE, output="sos")
    x = signal.sosfilt(sos, rng.standard_normal(n))
    return x / (np.std(x) + 1e-12)


def loop_to(x, n, rng):
    if len(x) == 0:
        return np.zeros(n)
    start = int(rng.integers(0, len(x)))
    reps = (start + n) // len(x) + 1
    return np.tile(x, reps)[start:start + n]


def level_envelope(rng, n, depth_db):
    """Slow random level changes of up to +-depth_db."""
    points = max(2, n // (RATE // 2))
    db = rng.uniform(-depth_db, depth_db, points)
    return 10 ** (np.interp(np.arange(n), np.linspace(0, n, points), db) / 20)


def run_feature_tool(tool, clean, noisy):
    """Runs the engine's feature tool; returns an (frames, 66) float32 array."""
    pairs = np.stack([clean, noisy], axis=1).astype(np.float32)
    out = subprocess.run([tool], input=pairs.tobytes(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
    return np.frombuffer(out.stdout, dtype=np.float32).reshape(-1, 66)


def feature_tool_path():
    return os.path.join(REPO, "build", "vellamund_rnn_features")
