#!/usr/bin/python3
"""Generates training examples for the recurrent denoiser.

Speech from ../shared/data/denoise/speech/train (16 kHz, resampled to 48 kHz)
is mixed with noise: the real recordings not held out (see common.HELD_OUT_NOISE)
and generated white, pink, brown, mains hum, babble, clicks and band noise,
with random second-order filters, SNRs from -5 to 30 dB and level changes. The
engine's own feature tool (build/vellamund_rnn_features) computes features and
gain targets, so training sees what inference computes. Frames the core judges
silent are dropped: the network does not run on them at inference.

Each worker writes shards shard_<worker>_<n>.npz into the output folder and
skips shards that already exist, so an interrupted run resumes where it stopped.

  /usr/bin/python3 tools/train/rnn/make_data.py --out /work/runs/rnn/data --workers 3 --shards 40
"""
import argparse
import os
import sys
import time
from multiprocessing import Process

import numpy as np
from scipy import signal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common as C  # noqa: E402

SEGMENTS_PER_SHARD = 60
VAD_THRESHOLD_DB = -30.0  # frame level below the active speech level that still counts as voice


class SpeechPool:
    def __init__(self, files, rng):
        self.files = files
        self.rng = rng
        self.cache = {}

    def utterance(self):
        path = self.files[int(self.rng.integers(len(self.files)))]
        x = self.cache.get(path)
        if x is None:
            x = C.load_48k(path)
            x = x / C.active_rms(x) * C.SPEECH_LEVEL
            x = x.astype(np.float32)
            if len(self.cache) < 400:
                self.cache[path] = x
        return x.astype(np.float64)


def make_noise(rng, n, kind, speech, real_noise):
    if kind == "real":
        x = C.loop_to(real_noise[int(rng.integers(len(real_noise)))], n, rng)
        x = x / (np.std(x) + 1e-12)
    elif kind == "white":
        x = rng.standard_normal(n)
    elif kind == "pink":
        x = C.coloured_noise(rng, n, 1.0)
    elif kind == "brown":
        x = C.coloured_noise(rng, n, 2.0)
    elif kind == "hum":
        x = C.hum(rng, n)
    elif kind == "babble":
        x = np.zeros(n)
        for _ in range(int(rng.integers(3, 8))):
            u = speech.utterance()
            x += C.loop_to(u, n, rng) * rng.uniform(0.3, 1.0)
        x = x / (np.std(x) + 1e-12)
    elif kind == "clicks":
        x = C.clicks(rng, n)
    else:
        x = C.band_noise(rng, n)
    if rng.random() < 0.5:
        x = C.random_second_order(rng, x)
        x = x / (np.std(x) + 1e-12)
    if rng.random() < 0.4:
        x = x * C.level_envelope(rng, n, rng.uniform(2, 10))
    return x


KINDS = ["real", "white", "pink", "brown", "hum", "babble", "clicks", "band"]
KIND_WEIGHTS = np.array([0.34, 0.08, 0.1, 0.07, 0.08, 0.15, 0.08, 0.1])


def high_band_extension(rng, speech):
    """Synthetic content above 8 kHz that follows the speech (the corpus is
    band-limited): the high-passed square-law product of the speech."""
    nl = speech * np.abs(speech) / C.SPEECH_LEVEL
    sos = signal.butter(6, 7800, btype="high", fs=C.RATE, output="sos")
    hf = signal.sosfilt(sos, nl)
    level = rng.uniform(-32, -15)
    return hf / (np.std(hf) + 1e-12) * np.std(speech) * 10 ** (level / 20)


def make_segment(rng, speech, real_noise):
    n = int(rng.uniform(6, 20) * C.RATE) // C.FRAME * C.FRAME
    clean = np.zeros(n)
    reference = np.zeros(n)  # speech at its normalised level, for the voice label
    has_speech = rng.random() > 0.08
    if has_speech:
        pos = int(rng.uniform(0.0, 1.0) * C.RATE)
        while pos < n:
            u = speech.utterance()
            length = min(len(u), n - pos)
            clean[pos:pos + length] += u[:length] * 10 ** (rng.uniform(-8, 8) / 20)
            reference[pos:pos + length] += u[:length]
            pos += length + int(rng.uniform(0.05, 1.5) * C.RATE)
        if rng.random() < 0.7:
            clean = C.random_second_order(rng, clean)
    extended = has_speech and rng.random() < 0.5
    if extended:
        clean = clean + high_band_extension(rng, clean)

    noise = np.zeros(n)
    if rng.random() > 0.05:
        count = 1 if rng.random() < 0.7 else 2
        for kind in rng.choice(KINDS, size=count, p=KIND_WEIGHTS / KIND_WEIGHTS.sum()):
            noise += make_noise(rng, n, kind, speech, real_noise) * 10 ** (rng.uniform(-6, 0) / 20)

    if has_speech:
        level = C.active_rms(clean)
        snr = rng.uniform(-5, 30)
        noise *= level / (np.std(noise) + 1e-12) * 10 ** (-snr / 20)
        gain = 10 ** (rng.uniform(-45, -10) / 20) * C.FULL_SCALE / level
    else:
        gain = 10 ** (rng.uniform(-70, -15) / 20) * C.FULL_SCALE / (np.std(noise) + 1e-12)
    clean *= gain
    noise *= gain
    noisy = clean + noise
    peak = np.max(np.abs(noisy)) + 1e-12
    if peak > 32000:
        clean *= 32000 / peak
        noisy *= 32000 / peak

    threshold = C.FRAME * (C.SPEECH_LEVEL * 10 ** (VAD_THRESHOLD_DB / 20)) ** 2
    vad = (C.frame_energy(reference) > threshold).astype(np.float32)
    return clean, noisy, vad, extended


def make_shard(rng, speech, real_noise, tool):
    features, gains, vads = [], [], []
    for _ in range(SEGMENTS_PER_SHARD):
        clean, noisy, vad, extended = make_segment(rng, speech, real_noise)
        rec = C.run_feature_tool(tool, clean, noisy)
        frames = min(len(rec), len(vad))
        rec, vad = rec[:frames], vad[:frames]
        g = rec[:, 42:64].copy()
        if not extended:
            # No target where the clean source had no content: the top bands
            # follow the highest band that has one.
            g[:, C.FIRST_EMPTY_BAND:] = g[:, C.FIRST_EMPTY_BAND - 1:C.FIRST_EMPTY_BAND]
        keep = rec[:, 65] == 0
        features.append(rec[keep, :42])
        gains.append(g[keep])
        vads.append(vad[keep])
    return (np.concatenate(features).astype(np.float32), np.concatenate(gains).astype(np.float16),
            np.concatenate(vads).astype(np.uint8))


def worker(index, args):
    speech_rng = np.random.default_rng([args.seed, index, 1])
    speech = SpeechPool(C.speech_files("train"), speech_rng)
    real_noise = [C.load_48k(f) for f in C.noise_files(held_out=False)]
    tool = C.feature_tool_path()
    for shard in range(args.shards):
        path = os.path.join(args.out, f"shard_{args.prefix}{index}_{shard:03d}.npz")
        if os.path.exists(path):
            continue
        rng = np.random.default_rng([args.seed, index, shard])
        speech.rng = rng
        t = time.time()
        f, g, v = make_shard(rng, speech, real_noise, tool)
        np.savez(path + ".tmp.npz", features=f, gains=g, vad=v)
        os.replace(path + ".tmp.npz", path)
        print(f"worker {index} shard {shard}: {len(f)} frames, voice {v.mean():.2f}, {time.time() - t:.0f} s", flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--out", required=True)
    p.add_argument("--workers", type=int, default=3)
    p.add_argument("--shards", type=int, default=40, help="shards per worker")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--prefix", default="", help="shard name prefix (e.g. val)")
    args = p.parse_args()
    os.makedirs(args.out, exist_ok=True)
    procs = [Process(target=worker, args=(i, args)) for i in range(args.workers)]
    for proc in procs:
        proc.start()
    for proc in procs:
        proc.join()


if __name__ == "__main__":
    main()
