"""What the engine hears from a talker, for both denoisers' training data.

A talker whose device runs at another rate than the engine's 48 kHz is captured
at that rate and up-sampled by the engine's own resampler before any denoiser
sees it. `through_rate` reproduces that path with the engine's resampler
(build/vellamund_resample, built by CMake): 48 kHz -> talker rate -> 48 kHz,
several signals at once so that the clean target and the noisy input share the
same band limit, delay and gain.

Also here: loading the full-band speech by speaker (training speakers only, per
heldout.py) and a level envelope for real noise.
"""
import glob
import os
import subprocess
import sys
from math import gcd

import numpy as np
import soundfile as sf
from scipy import signal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import heldout  # noqa: E402

RATE = 48000
REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
# Talker rates the engine accepts for speech, and how often training sees each.
TALKER_RATES = [48000, 44100, 32000, 24000, 16000, 8000]
TALKER_WEIGHTS = [0.36, 0.1, 0.1, 0.1, 0.24, 0.1]


def resample_tool():
    for build in ("build", "build-release", "build-rel"):
        path = os.path.join(REPO, build, "vellamund_resample")
        if os.path.exists(path):
            return path
    raise SystemExit("build/vellamund_resample missing: cmake --build build --target vellamund_resample")


def engine_resample(x, rate_in, rate_out, tool=None):
    """x: [n] or [n, channels] float at rate_in -> the engine resampler's output."""
    x = np.asarray(x, np.float32)
    mono = x.ndim == 1
    if mono:
        x = x[:, None]
    out = subprocess.run([tool or resample_tool(), str(rate_in), str(rate_out), str(x.shape[1])],
                         input=np.ascontiguousarray(x, '<f4').tobytes(), capture_output=True, check=True).stdout
    y = np.frombuffer(out, '<f4').reshape(-1, x.shape[1]).astype(np.float32)
    return y[:, 0] if mono else y


def through_rate(signals, rate, tool=None):
    """Each signal (48 kHz, equal lengths) as the engine hears it from a talker at `rate`:
    captured at that rate, then up-sampled to 48 kHz by the engine. Same lengths out."""
    if rate == RATE:
        return signals
    n = len(signals[0])
    x = np.stack(signals, axis=1)
    low = engine_resample(x, RATE, rate, tool)
    up = engine_resample(low, rate, RATE, tool)
    if len(up) < n:
        up = np.concatenate([up, np.zeros((n - len(up), up.shape[1]), np.float32)])
    return [np.ascontiguousarray(up[:n, i]) for i in range(len(signals))]


def load_48k(path):
    x, sr = sf.read(path, dtype='float32', always_2d=True)
    x = x.mean(axis=1)
    if sr != RATE:
        g = gcd(sr, RATE)
        x = signal.resample_poly(x, RATE // g, sr // g)
    return x.astype(np.float32)


def fullband_speakers(held_out=False):
    """{speaker: [48 kHz utterances]} of the full-band speech."""
    out = {}
    for f in heldout.fullband_speech_files(held_out):
        out.setdefault(heldout.speaker(f), []).append(load_48k(f))
    return out


def train_noise_files():
    """Real noise recordings training may use: both folders, split by file."""
    return heldout.noise_files(False) + heldout.fullband_noise_files(False)


def held_noise_files():
    return heldout.noise_files(True) + heldout.fullband_noise_files(True)


def level_envelope(rng, n, depth_db):
    """Slow random level changes (a few per 10 s) of up to +-depth_db/2."""
    points = max(2, int(n / RATE * rng.uniform(0.3, 1.5)) + 2)
    db = rng.uniform(-depth_db / 2, depth_db / 2, points)
    env = np.interp(np.linspace(0, points - 1, n), np.arange(points), db)
    return (10 ** (env / 20)).astype(np.float32)
