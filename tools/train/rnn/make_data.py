#!/usr/bin/python3
"""Generates training examples for the recurrent denoiser.

Speech of one talker per segment: the full-band training speakers (48 kHz) at
every talker rate, the 16 kHz corpus (speech/train) only at talker rates of
16 kHz and below. It is mixed with noise: the real recordings not held out (both
noise folders, split by file in ../heldout.py) and generated white, pink, brown,
mains hum, babble of 3 to 12 other talkers, clicks and band noise, with random
second-order filters, SNRs from -5 to 30 dB and level changes. Streams start
mid-word, after digital zeros or after a quiet lead-in. Clean, noisy and the
voice reference pass together through the engine's resampler as from a talker
at 8 to 48 kHz (../talker.py), so the targets have the input's band. The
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
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import common as C  # noqa: E402
import talker  # noqa: E402

SEGMENTS_PER_SHARD = 60
SEGMENT_SECONDS = (6.0, 20.0)
VAD_THRESHOLD_DB = -30.0  # frame level below the active speech level that still counts as voice


class SpeechPool:
    """Utterances by speaker, normalised to SPEECH_LEVEL: the full-band training speakers
    (heldout.py) and the 16 kHz corpus's training speakers, loaded on first use."""

    def __init__(self, rng):
        self.rng = rng
        self.fullband = {}
        for f in talker.heldout.fullband_speech_files(False):
            self.fullband.setdefault(talker.heldout.speaker(f), []).append(f)
        self.corpus = {}
        for f in C.speech_files("train"):
            self.corpus.setdefault(os.path.basename(f)[:4], []).append(f)
        self.fb_names = sorted(self.fullband)
        # speakers drawn by the square root of their amount: two speakers hold most of it
        amount = np.array([len(self.fullband[k]) for k in self.fb_names], np.float64)
        self.fb_p = np.sqrt(amount) / np.sqrt(amount).sum()
        self.corpus_names = sorted(self.corpus)
        self.cache = {}

    def speaker(self, source, exclude=None):
        while True:
            if source == "fullband":
                key = ("fullband", self.fb_names[int(self.rng.choice(len(self.fb_names), p=self.fb_p))])
            else:
                key = ("corpus", self.corpus_names[int(self.rng.integers(len(self.corpus_names)))])
            if key != exclude:
                return key

    def utterance(self, key=None):
        if key is None:
            key = self.speaker("fullband" if self.rng.random() < 0.5 else "corpus")
        files = (self.fullband if key[0] == "fullband" else self.corpus)[key[1]]
        path = files[int(self.rng.integers(len(files)))]
        x = self.cache.get(path)
        if x is None:
            x = C.load_48k(path)
            x = x / C.active_rms(x) * C.SPEECH_LEVEL
            x = x.astype(np.float32)
            if len(self.cache) < 1200:
                self.cache[path] = x
        return x.astype(np.float64)


def make_noise(rng, n, kind, speech, real_noise, exclude=None):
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
        for _ in range(int(rng.integers(3, 13))):
            key = speech.speaker("fullband" if rng.random() < 0.5 else "corpus", exclude)
            u = speech.utterance(key)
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

# Hard segments: a full-band talker in babble or a crowd at 0 to 10 dB, where the
# denoiser gains least. Crowd recordings are the training ones of these places.
HARD_SNR = (0.0, 10.0)
CROWD_NAMES = ("amb_trade", "amb_port", "amb_farm")
HARD_BABBLE_TALKERS = (4, 9)  # 4 to 8 talkers (--babble-talkers)
# Clean and high-SNR segments (--clean-share): half without noise, half at 20 to 40 dB,
# so that the model sees what most users send and learns to leave it alone.
HIGH_SNR = (20.0, 40.0)
# Band-limited talkers (--band-limit-share): a 48 kHz stream whose whole capture
# stops at 4, 8 or 11 kHz, as a headset, a Bluetooth link or a telephone bridge
# delivers it; the engine does not know, unlike a talker at a lower rate.
BAND_LIMITS = (4000.0, 8000.0, 11000.0)


def continuous_babble(rng, n, speech, exclude):
    """Other training talkers at one level each, every one talking without pauses."""
    x = np.zeros(n)
    for _ in range(int(rng.integers(*HARD_BABBLE_TALKERS))):
        key = speech.speaker("fullband" if rng.random() < 0.5 else "corpus", exclude)
        parts, have = [], 0
        while have < n + C.RATE:
            u = speech.utterance(key)
            parts.append(u)
            have += len(u)
        v = np.concatenate(parts)
        start = int(rng.integers(0, len(v) - n))
        x += v[start:start + n] * rng.uniform(0.7, 1.0)
    return x / (np.std(x) + 1e-12)


def hard_noise(rng, n, speech, crowd, exclude):
    """Babble, a crowd recording, or both (a cafe: voices over the room's clatter)."""
    r = rng.random()
    x = np.zeros(n)
    if r < 0.7:
        x += continuous_babble(rng, n, speech, exclude)
    if r >= 0.4:
        c = C.loop_to(crowd[int(rng.integers(len(crowd)))], n, rng)
        x += c / (np.std(c) + 1e-12) * 10 ** (rng.uniform(-6, 0) / 20)
    if rng.random() < 0.3:
        x = C.random_second_order(rng, x)
    return x


def band_limit(x, cutoff):
    """A steep low-pass at cutoff (the link's own filter), phase kept by running it both ways."""
    sos = signal.ellip(8, 0.1, 80, cutoff * 0.97, fs=C.RATE, output="sos")
    return signal.sosfiltfilt(sos, x)


def make_segment(rng, speech, real_noise, crowd=None, hard=False, clean_kind=None, hard_rates=False,
                 band_limited=False):
    n = int(rng.uniform(*SEGMENT_SECONDS) * C.RATE) // C.FRAME * C.FRAME
    if band_limited or (hard and not hard_rates):
        rate = 48000
    else:
        rate = int(rng.choice(talker.TALKER_RATES, p=talker.TALKER_WEIGHTS))
    # the 16 kHz corpus only where the talker's band is no wider than its own
    source = "corpus" if rate <= 16000 and rng.random() < 0.6 else "fullband"
    key = speech.speaker(source)
    clean = np.zeros(n)
    reference = np.zeros(n)  # speech at its normalised level, for the voice label
    has_speech = hard or clean_kind is not None or rng.random() > 0.08
    if has_speech:
        pos = int(rng.uniform(0.0, 1.0) * C.RATE)
        first = True
        while pos < n:
            u = speech.utterance(key)
            if first and rng.random() < 0.5:
                u = u[int(rng.integers(0, max(1, len(u) - C.RATE // 2))):]  # the stream starts mid-word
            first = False
            length = min(len(u), n - pos)
            clean[pos:pos + length] += u[:length] * 10 ** (rng.uniform(-8, 8) / 20)
            reference[pos:pos + length] += u[:length]
            pos += length + int(rng.uniform(0.05, 1.5) * C.RATE)
        if rng.random() < 0.7:
            clean = C.random_second_order(rng, clean)

    noise = np.zeros(n)
    if hard:
        noise = hard_noise(rng, n, speech, crowd, key)
    elif clean_kind == "clean":
        pass
    elif clean_kind == "high" or rng.random() > 0.05:
        count = 1 if rng.random() < 0.7 else 2
        for kind in rng.choice(KINDS, size=count, p=KIND_WEIGHTS / KIND_WEIGHTS.sum()):
            noise += make_noise(rng, n, kind, speech, real_noise, key) * 10 ** (rng.uniform(-6, 0) / 20)

    if has_speech:
        level = C.active_rms(clean)
        if hard:
            snr = rng.uniform(*HARD_SNR)
        elif clean_kind == "high":
            snr = rng.uniform(*HIGH_SNR)
        else:
            snr = rng.uniform(-5, 30)
        noise *= level / (np.std(noise) + 1e-12) * 10 ** (-snr / 20)
        gain = 10 ** (rng.uniform(-45, -10) / 20) * C.FULL_SCALE / level
    else:
        gain = 10 ** (rng.uniform(-70, -15) / 20) * C.FULL_SCALE / (np.std(noise) + 1e-12)
    clean *= gain
    noise *= gain
    r = rng.random()
    k = int(rng.uniform(0.02, 1.0) * C.RATE)
    if r < 0.15:
        # the stream begins with digital zeros
        clean[:k] = 0
        noise[:k] = 0
    elif r < 0.25:
        # a quiet lead-in before the real level
        q = np.ones(n)
        q[:k] = 10 ** (-rng.uniform(15, 50) / 20)
        clean, noise = clean * q, noise * q
    noisy = clean + noise
    peak = np.max(np.abs(noisy)) + 1e-12
    if peak > 32000:
        clean *= 32000 / peak
        noisy *= 32000 / peak
    if band_limited:
        cutoff = BAND_LIMITS[int(rng.integers(len(BAND_LIMITS)))]
        clean, noisy, reference = (band_limit(x, cutoff) for x in (clean, noisy, reference))
    # as the engine hears a talker at this rate: captured there, up-sampled to 48 kHz
    clean, noisy, reference = (x.astype(np.float64) for x in talker.through_rate(
        [clean.astype(np.float32), noisy.astype(np.float32), reference.astype(np.float32)], rate))

    threshold = C.FRAME * (C.SPEECH_LEVEL * 10 ** (VAD_THRESHOLD_DB / 20)) ** 2
    vad = (C.frame_energy(reference) > threshold).astype(np.float32)
    return clean, noisy, vad


def make_shard(rng, speech, real_noise, tool, crowd, args):
    features, gains, vads = [], [], []
    for _ in range(args.segments):
        # one draw picks the segment's kind, so the shares add up; none without
        # shares, so that older recipes make the same data draw for draw
        r = rng.random() if args.hard_share + args.clean_share + args.band_limit_share > 0 else 1.0
        hard = r < args.hard_share
        r -= args.hard_share
        clean_kind = None
        if 0 <= r < args.clean_share:
            clean_kind = "clean" if r < args.clean_share / 2 else "high"
        r -= args.clean_share
        band_limited = 0 <= r < args.band_limit_share
        clean, noisy, vad = make_segment(rng, speech, real_noise, crowd, hard, clean_kind, args.hard_rates,
                                         band_limited)
        rec = C.run_feature_tool(tool, clean, noisy)
        frames = min(len(rec), len(vad))
        rec, vad = rec[:frames], vad[:frames]
        g = rec[:, 42:64].copy()
        keep = rec[:, 65] == 0
        features.append(rec[keep, :42])
        gains.append(g[keep])
        vads.append(vad[keep])
    return (np.concatenate(features).astype(np.float32), np.concatenate(gains).astype(np.float16),
            np.concatenate(vads).astype(np.uint8))


def worker(index, args):
    speech_rng = np.random.default_rng([args.seed, index, 1])
    speech = SpeechPool(speech_rng)
    files = talker.train_noise_files()
    real_noise = [C.load_48k(f) for f in files]
    crowd = [x for f, x in zip(files, real_noise) if any(k in os.path.basename(f) for k in CROWD_NAMES)]
    if args.hard_share > 0 and not crowd:
        raise SystemExit("no crowd recordings among the training noise")
    tool = C.feature_tool_path()
    for shard in range(args.shards):
        path = os.path.join(args.out, f"shard_{args.prefix}{index}_{shard:03d}.npz")
        if os.path.exists(path):
            continue
        rng = np.random.default_rng([args.seed, index, shard])
        speech.rng = rng
        t = time.time()
        f, g, v = make_shard(rng, speech, real_noise, tool, crowd, args)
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
    p.add_argument("--hard-share", type=float, default=0.0,
                   help="share of segments with a full-band talker in babble or a crowd at 0-10 dB")
    p.add_argument("--hard-rates", action="store_true",
                   help="hard segments at every talker rate (default: 48 kHz only)")
    p.add_argument("--babble-talkers", type=int, nargs=2, default=None, metavar=("LOW", "HIGH"),
                   help="talkers in a hard segment's babble, LOW to HIGH (default 4 8)")
    p.add_argument("--clean-share", type=float, default=0.0,
                   help="share of segments without noise (half) or at 20-40 dB SNR (half)")
    p.add_argument("--band-limit-share", type=float, default=0.0,
                   help="share of 48 kHz segments whose capture stops at 4, 8 or 11 kHz")
    p.add_argument("--segments", type=int, default=SEGMENTS_PER_SHARD, help="segments per shard")
    p.add_argument("--seconds", type=float, nargs=2, default=None, metavar=("LOW", "HIGH"),
                   help="segment length (default 6 20)")
    args = p.parse_args()
    if args.hard_share + args.clean_share + args.band_limit_share > 1:
        raise SystemExit("the hard, clean and band-limited shares add up to more than 1")
    global HARD_BABBLE_TALKERS, SEGMENT_SECONDS
    if args.babble_talkers:
        HARD_BABBLE_TALKERS = (args.babble_talkers[0], args.babble_talkers[1] + 1)
    if args.seconds:
        SEGMENT_SECONDS = tuple(args.seconds)
    os.makedirs(args.out, exist_ok=True)
    procs = [Process(target=worker, args=(i, args)) for i in range(args.workers)]
    for proc in procs:
        proc.start()
    for proc in procs:
        proc.join()


if __name__ == "__main__":
    main()
