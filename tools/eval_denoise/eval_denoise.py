"""What a listener hears from a talker with noise suppression on.

    /usr/bin/python3 tools/eval_denoise/eval_denoise.py [--quick] [--build build]
        [--dfn-table t.bin] [--rnn-table t.bin] [--modes recurrent,neural]
        [--sections snr,bands,rates] [--jobs 3] [--json out.json] [--markdown out.md]

Every signal goes through the engine's C interface (build/vellamund_eval_talker:
a mono talker at its own input rate with the denoiser on, a listener on the
plain stereo sum with bypass on, AGC and EQ off) and is compared with the same
signal through the same engine with noise suppression off, so resampling and
mixing cancel out and only the denoiser is measured. Only held-out data is
read (tools/train/heldout.py): the talkers are the held-out full-band
speakers, babble is made of other held-out talkers, the noises are the
held-out files.

A session is one fresh stream: a noise-only lead-in, then utterances of one
talker separated by pauses. Input SNR is the talker's active speech level
against the noise's RMS. Sections:

  snr    SI-SDR gain per noise kind and input SNR (0, 5, 10, 20 dB), the
         share of talker streams made worse at 20 dB, noise removed in
         pauses, and the onset level: the talker's level in the first 30 ms
         after each pause, with the denoiser against without (the
         denoiser's gain applied to the clean talker, so residual noise does
         not count), mean and worst, also against ideal band gains (22 bands,
         sqrt(clean / noisy energy) capped at 1) on the same onsets.
  bands  clean full-band speech: level per band with the denoiser against
         without, on active speech frames, and SI-SDR of the output.
  limited  talkers whose band is not the engine's: 16 kHz-band talkers (the
         16 kHz corpus's held-out speakers at a 16 kHz talker rate) and 48 kHz
         streams whose voice stops at 4, 8 or 11 kHz (a headset, a Bluetooth
         link, a telephone bridge: the whole capture low-passed, the engine
         not told): clean SI-SDR and SI-SDR gain in noise at 0-10 and 20 dB.
  rates  the same noisy sessions fed at talker rates 8 to 48 kHz: SI-SDR
         gain and noise removed in pauses over the first 10 s of a fresh
         stream and after.

Deterministic: fixed seeds, the same sessions every run. --quick runs a
reduced set in a few minutes; the default is the full set.
"""
import argparse
import concurrent.futures
import itertools
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from math import gcd

import numpy as np
import soundfile as sf
from scipy import signal

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "train"))
import heldout as H  # noqa: E402

FS = 48000
FRAME = 480                   # 10 ms analysis frames
SPEECH_DBFS = -26.0           # active speech level of every talker
SNRS = (0, 5, 10, 20)
KINDS = ("babble", "cafe", "crowd", "street", "weather", "water", "stationary")
BANDS = ((1000, 4000), (4000, 8000), (8000, 12000), (12000, 16000), (16000, 20000))
RATES = (8000, 16000, 24000, 32000, 44100, 48000)
MODES = ("recurrent", "neural")
ONSET_MS = 30
FIRST_SECONDS = 10.0
BABBLE_TALKERS = 6
# A clean talker stream counts as made worse when what the denoiser changes in
# it (SI-SDR of the output against the input) exceeds 1 % of the speech.
CLEAN_WORSE_DB = 20.0
BAND_LIMITS = (4000, 8000, 11000)
# The recurrent denoiser's input high-pass (b, a).
RNN_HIGHPASS = ([1.0, -2.0, 1.0], [1.0, -1.99599, 0.996])


# ---------------------------------------------------------------- signals

def report(lines, markdown=None, json_path=None, data=None):
    """Prints a report's lines, and writes them as markdown and data as JSON where asked."""
    text = "\n".join(lines)
    print(text)
    if markdown:
        with open(markdown, "w") as f:
            f.write(text + "\n")
    if json_path:
        with open(json_path, "w") as f:
            json.dump(data, f, indent=1, default=float)


def resample(x, rate_in, rate_out):
    if rate_in == rate_out:
        return np.asarray(x, dtype=np.float64)
    g = gcd(rate_in, rate_out)
    return signal.resample_poly(x, rate_out // g, rate_in // g)


_cache = {}


def load(path):
    """Mono float64 at 48 kHz, DC and sub-audio rumble removed."""
    if path not in _cache:
        x, sr = sf.read(path, dtype="float64", always_2d=True)
        x = resample(x.mean(axis=1), sr, FS)
        _cache[path] = signal.sosfilt(signal.butter(2, 20, "highpass", fs=FS, output="sos"), x)
    return _cache[path]


def frame_energy(x, frame=FRAME):
    n = len(x) // frame
    return np.mean(x[: n * frame].reshape(n, frame) ** 2, axis=1)


def active_frames(x, below_db=25.0):
    """Frames within below_db of the loud frames (95th percentile)."""
    e = frame_energy(x)
    return e > np.percentile(e, 95) * 10 ** (-below_db / 10)


def active_level(x):
    e = frame_energy(x)
    return np.sqrt(np.mean(e[active_frames(x)]) + 1e-20)


def si_sdr(reference, estimate):
    reference = reference - reference.mean()
    estimate = estimate - estimate.mean()
    alpha = np.dot(estimate, reference) / (np.dot(reference, reference) + 1e-20)
    target = alpha * reference
    return 10 * np.log10(np.sum(target ** 2) / (np.sum((estimate - target) ** 2) + 1e-20) + 1e-20)


def loop_to(x, n, rng):
    """n samples of x from a random point, looped with 50 ms cross-fades."""
    fade = 2400
    start = int(rng.integers(0, max(1, len(x) - fade)))
    out = np.array(x[start:], dtype=np.float64)
    ramp = np.linspace(0.0, 1.0, fade)
    while len(out) < n:
        out[-fade:] = out[-fade:] * ramp[::-1] + x[:fade] * ramp
        out = np.concatenate([out, x[fade:]])
    return out[:n]


# ---------------------------------------------------------------- ideal band gains

# The recurrent denoiser's layout: 22 triangular bands on a 960-point window,
# 10 ms hop. Ideal gains on it are its training targets and the bound of what
# band gains can do; the onsets are judged against them.
RNN_EDGES = np.array([0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 20, 24, 28, 34, 40, 48, 60, 78, 100]) * 4
_half = np.sin(0.5 * np.pi * np.sin(0.5 * np.pi * (np.arange(480) + 0.5) / 480) ** 2)
RNN_WINDOW = np.concatenate([_half, _half[::-1]])


def rnn_bands():
    """[481, 22] triangular band weights (energy sums) and [22, 481] interpolation."""
    m = np.zeros((481, 22))
    for i in range(21):
        w = RNN_EDGES[i + 1] - RNN_EDGES[i]
        f = np.arange(w) / w
        m[RNN_EDGES[i]:RNN_EDGES[i] + w, i] += 1 - f
        m[RNN_EDGES[i]:RNN_EDGES[i] + w, i + 1] += f
    return m, m.T.copy()


def frames(x, size, hop, window):
    """Frame k covers x[hop (k - 1) : hop (k - 1) + size] (zeros before the start)."""
    pad = np.concatenate([np.zeros(size - hop), x, np.zeros(size)])
    n = (len(x) + hop - 1) // hop
    idx = np.arange(n)[:, None] * hop + np.arange(size)[None, :]
    return np.fft.rfft(pad[idx] * window, axis=-1)


def overlap_add(spec, size, hop, window, n):
    f = np.fft.irfft(spec, size, axis=-1) * window
    out = np.zeros(hop * (len(spec) + 2) + size)
    for k in range(len(f)):
        out[hop * k:hop * k + size] += f[k]
    return out[size - hop:size - hop + n]


def ideal_gains(S, X, to_band):
    es = np.abs(S) ** 2 @ to_band
    ex = np.abs(X) ** 2 @ to_band
    return np.minimum(np.sqrt((es + 1e-12) / (ex + 1e-12)), 1.0)


def ideal_output(clean, noisy):
    """noisy with ideal 22-band gains, applied as the engine applies band gains."""
    to22, from22 = rnn_bands()
    S = frames(clean, 960, 480, RNN_WINDOW)
    X = frames(noisy, 960, 480, RNN_WINDOW)
    return overlap_add(X * (ideal_gains(S, X, to22) @ from22), 960, 480, RNN_WINDOW, len(noisy))


def band_limit(x, cutoff):
    """A steep low-pass at cutoff, both ways (no delay): a link that stops at cutoff."""
    sos = signal.ellip(8, 0.1, 80, cutoff * 0.97, fs=FS, output="sos")
    return signal.sosfiltfilt(sos, x)


# ---------------------------------------------------------------- sessions

class Corpus:
    """Held-out talkers and noises, by name and kind."""

    def __init__(self):
        self.talkers = {}
        for f in H.fullband_speech_files(held_out=True):
            self.talkers.setdefault(H.speaker(f), []).append(f)
        self.eval16 = H.speech_files(held_out=True)
        self.talkers16 = {}
        for f in self.eval16:
            self.talkers16.setdefault(os.path.basename(f)[:5], []).append(f)
        self.noises = {}
        for f in H.fullband_noise_files(held_out=True) + H.noise_files(held_out=True):
            self.noises.setdefault(H.NOISE_KIND[H.stem(f)], []).append(f)

    def speech(self, talker, seconds, rng, lead=(0.5, 1.0), gap=(0.4, 1.2)):
        """One talker's utterances (all at the same active level) with pauses,
        after a silent lead-in. The 16 kHz corpus's speakers too (resampled to 48 kHz)."""
        files = list(self.talkers[talker] if talker in self.talkers else self.talkers16[talker])
        rng.shuffle(files)
        n = int(seconds * FS)
        out = np.zeros(n)
        at = int(rng.uniform(*lead) * FS)
        k = 0
        while at < n:
            u = load(files[k % len(files)])
            u = u * (10 ** (SPEECH_DBFS / 20) / active_level(u))
            m = min(len(u), n - at)
            out[at:at + m] = u[:m]
            at += m + int(rng.uniform(*gap) * FS)
            k += 1
        return out

    def babble(self, n, exclude, rng):
        """Several held-out talkers at once, each talking without pauses."""
        others = [t for t in sorted(self.talkers) if t != exclude]
        voices = []
        for i in range(BABBLE_TALKERS):
            if i % 2 == 0 and others:
                files = self.talkers[others[int(rng.integers(len(others)))]]
            else:
                files = self.eval16
            parts, have = [], 0
            while have < n:
                u = load(files[int(rng.integers(len(files)))])
                u = u * (10 ** (SPEECH_DBFS / 20) / active_level(u))
                parts.append(u)
                have += len(u)
            v = np.concatenate(parts)
            start = int(rng.integers(0, max(1, len(v) - n)))
            voices.append(v[start:start + n])
        return np.sum(voices, axis=0)

    def noise(self, kind, n, rng, exclude):
        if kind == "babble":
            return self.babble(n, exclude, rng)
        files = self.noises[kind]
        return loop_to(load(files[int(rng.integers(len(files)))]), n, rng)


def mix(clean, noise, snr):
    gain = active_level(clean) / (np.sqrt(np.mean(noise ** 2)) + 1e-20) * 10 ** (-snr / 20)
    return clean + noise * gain


# ---------------------------------------------------------------- engine

class Engine:
    """Runs batches of (rate, mode, input) through the driver, at most
    `jobs` processes at once."""

    def __init__(self, build, jobs, dfn_table, rnn_table, tmp):
        self.tool = os.path.join(build, "vellamund_eval_talker")
        if not os.access(self.tool, os.X_OK):
            raise SystemExit(f"{self.tool} missing: cmake --build {build} -j3 --target vellamund_eval_talker")
        self.tables = []
        if dfn_table:
            self.tables += ["--dfn-table", dfn_table]
        if rnn_table:
            self.tables += ["--rnn-table", rnn_table]
        self.jobs = jobs
        self.tmp = tmp
        self.count = 0
        self.busy = {}   # (mode, rate) -> [seconds of audio, seconds in input calls]

    def run(self, items):
        """items: list of (rate, mode, signal at rate). Returns the listener's
        48 kHz signals in the same order."""
        groups = {}
        for i, (rate, mode, x) in enumerate(items):
            self.count += 1
            inp = os.path.join(self.tmp, f"{self.count}.in.f32")
            np.asarray(x, dtype=np.float32).tofile(inp)
            groups.setdefault((rate, mode), []).append((i, inp, inp[:-7] + ".out.f32"))
        batches = []
        for (rate, mode), files in sorted(groups.items()):
            chunk = max(1, -(-len(files) // self.jobs))
            for k in range(0, len(files), chunk):
                batches.append((rate, mode, files[k:k + chunk]))

        def one(batch):
            rate, mode, files = batch
            cmd = [self.tool] + self.tables + ["--rate", str(rate), "--mode", mode]
            for _, inp, out in files:
                cmd += [inp, out]
            r = subprocess.run(cmd, stderr=subprocess.PIPE, text=True)
            if r.returncode != 0:
                raise RuntimeError(f"{' '.join(cmd[:6])} ...: {r.stderr[-2000:]}")
            return rate, mode, r.stderr

        with concurrent.futures.ThreadPoolExecutor(self.jobs) as pool:
            for rate, mode, log in pool.map(one, batches):
                b = self.busy.setdefault((mode, rate), [0.0, 0.0])
                for audio, spent in re.findall(r": ([0-9.]+) s audio, ([0-9.]+) s in input calls", log):
                    b[0] += float(audio)
                    b[1] += float(spent)
        outs = [None] * len(items)
        for files in groups.values():
            for i, inp, out in files:
                outs[i] = np.fromfile(out, dtype=np.float32).astype(np.float64)
                os.remove(inp)
                os.remove(out)
        return outs


def delay(reference, y, most=4096):
    """Lag of y behind reference (cross-correlation peak, 0..most)."""
    n = min(len(reference), len(y))
    size = 1 << int(np.ceil(np.log2(2 * n)))
    c = np.fft.irfft(np.fft.rfft(y[:n], size) * np.conj(np.fft.rfft(reference[:n], size)), size)
    return int(np.argmax(c[:most + 1]))


def aligned(y, lag, n):
    y = y[lag:lag + n]
    return np.concatenate([y, np.zeros(n - len(y))]) if len(y) < n else y


# ---------------------------------------------------------------- measures

def pause_frames(clean):
    """Frames where the talker is silent, with 30 ms of margin either side."""
    quiet = frame_energy(clean) < active_level(clean) ** 2 * 10 ** (-50 / 10)
    q = quiet.copy()
    for s in (1, 2, 3):
        q[s:] &= quiet[:-s]
        q[:-s] &= quiet[s:]
    return q


def removed_db(reference_noisy, y, frames):
    """Energy of the unprocessed mixture over the output's, in the given frames."""
    e_in, e_out = frame_energy(reference_noisy), frame_energy(y)
    n = min(len(e_in), len(e_out), len(frames))
    sel = frames[:n]
    if not sel.any():
        return float("nan")
    return float(10 * np.log10((np.sum(e_in[:n][sel]) + 1e-20) / (np.sum(e_out[:n][sel]) + 1e-20)))


def onsets(clean, min_pause=0.2):
    """Where the talker starts speaking after a pause: the 10 ms level rises
    through -30 dB (re the active level), within 20 ms of having been below
    -35 dB for at least min_pause s, and speech goes on (30 to 200 ms after
    the rise average at least -15 dB), so clicks, breaths and recordings cut
    off mid-word are left out."""
    hop = 48  # 1 ms
    e = frame_energy(clean, hop)
    level = active_level(clean) ** 2
    db = 10 * np.log10(np.convolve(e, np.ones(10) / 10, mode="same") / level + 1e-12)
    need = int(min_pause * 1000)
    found = []
    for i in np.nonzero((db[1:] >= -30) & (db[:-1] < -30))[0] + 1:
        if i < need or i + 200 > len(e):
            continue
        # the rise from the pause floor takes at most 20 ms
        below = np.nonzero(db[max(0, i - 20):i] < -35)[0]
        if len(below) == 0:
            continue
        k = max(0, i - 20) + int(below[-1])
        if k + 1 >= need and db[k + 1 - need:k + 1].max() < -35 \
                and np.mean(e[i + ONSET_MS:i + 200]) >= level * 10 ** -1.5:
            found.append(int(i) * hop)
    return found


def onset_levels(reference, noisy, y, positions):
    """What is left of the talker (dB) over the first 30 ms of each onset.

    The denoiser's gain per time and frequency is read off as output over
    input spectrum (20 ms frames, 5 ms hop) and applied to the clean talker's
    spectrum: residual noise does not count as speech, and the noise in the
    window does not make the estimate jitter."""
    if not positions:
        return []
    hop, size = 240, 960
    _, _, S = signal.stft(reference, FS, nperseg=size, noverlap=size - hop)
    _, _, X = signal.stft(noisy, FS, nperseg=size, noverlap=size - hop)
    _, _, Y = signal.stft(y, FS, nperseg=size, noverlap=size - hop)
    ps = np.abs(S) ** 2
    gain = np.minimum(np.abs(Y) / (np.abs(X) + 1e-9), 2.0) ** 2
    w = ONSET_MS * FS // 1000
    out = []
    for p in positions:
        t = slice(-(-p // hop), (p + w) // hop + 1)   # frames centred in the window
        e = ps[:, t].sum()
        out.append(float(10 * np.log10((gain[:, t] * ps[:, t]).sum() / (e + 1e-30) + 1e-6)))
    return out


def band_levels(ref, y):
    """Band levels (dB) of y against ref on ref's active speech frames."""
    f, _, R = signal.stft(ref, FS, nperseg=2048, noverlap=2048 - FRAME)
    _, _, Y = signal.stft(y, FS, nperseg=2048, noverlap=2048 - FRAME)
    pr, py = np.abs(R) ** 2, np.abs(Y) ** 2
    e = pr.sum(axis=0)
    act = e > np.percentile(e, 95) * 10 ** (-25 / 10)
    out = []
    for lo, hi in BANDS:
        b = (f >= lo) & (f < hi)
        out.append(float(10 * np.log10((py[b][:, act].sum() + 1e-30) / (pr[b][:, act].sum() + 1e-30))))
    return out


# ---------------------------------------------------------------- sections

def sessions(corpus, count, seconds, seed):
    """count sessions per (kind, snr): (kind, snr, talker, clean, noisy)."""
    rng = np.random.default_rng(seed)
    talkers = sorted(corpus.talkers)
    for ki, kind in enumerate(KINDS):
        for si, snr in enumerate(SNRS):
            for c in range(count):
                talker = talkers[(ki + si * 3 + c * 5) % len(talkers)]
                clean = corpus.speech(talker, seconds, rng)
                noise = corpus.noise(kind, len(clean), rng, talker)
                yield kind, snr, talker, clean, mix(clean, noise, snr)


def measure_latency(engine, corpus, modes):
    """The denoisers' delay through the engine, from clean speech."""
    rng = np.random.default_rng(3)
    clean = corpus.speech(sorted(corpus.talkers)[0], 6.0, rng)
    outs = engine.run([(FS, m, clean) for m in ("off",) + tuple(modes)])
    lag = {"off": delay(clean, outs[0])}
    for m, y in zip(modes, outs[1:]):
        lag[m] = delay(outs[0], y)
    return lag


def in_chunks(engine, sess, items_of, measure, chunk=12):
    """Runs the sessions (an iterable, made as it is consumed) a few at a
    time and measures each as soon as it is heard, so memory holds one chunk."""
    sess = iter(sess)
    while True:
        part = list(itertools.islice(sess, chunk))
        if not part:
            return
        items, counts = [], []
        for one in part:
            its = items_of(one)
            items += its
            counts.append(len(its))
        outs = engine.run(items)
        at = 0
        for one, n in zip(part, counts):
            measure(one, outs[at:at + n])
            at += n


def run_snr(engine, corpus, modes, lag, count, seconds):
    rows = []

    def items_of(one):
        _, _, _, clean, noisy = one
        return [(FS, "off", clean), (FS, "off", noisy)] + [(FS, m, noisy) for m in modes]

    def measure(one, o):
        kind, snr, talker, clean, noisy = one
        n = len(clean)
        ref = aligned(o[0], lag["off"], n)
        x = aligned(o[1], lag["off"], n)
        pauses = pause_frames(clean)
        ons = onsets(clean)
        row = {"kind": kind, "snr": snr, "talker": talker, "si_sdr_in": si_sdr(ref, x)}
        ideal = ideal_output(ref, x)
        row["ideal"] = {"gain": si_sdr(ref, ideal) - row["si_sdr_in"], "removed": removed_db(x, ideal, pauses),
                        "onsets": onset_levels(ref, x, ideal, ons)}
        for m, y in zip(modes, o[2:]):
            y = aligned(y, lag["off"] + lag[m], n)
            row[m] = {
                "gain": si_sdr(ref, y) - row["si_sdr_in"],
                "removed": removed_db(x, y, pauses),
                "onsets": onset_levels(ref, x, y, ons),
            }
        rows.append(row)

    in_chunks(engine, sessions(corpus, count, seconds, seed=11), items_of, measure)
    return rows


def run_bands(engine, corpus, modes, lag, seconds):
    rng = np.random.default_rng(5)
    clean = [corpus.speech(t, seconds, rng) for t in sorted(corpus.talkers)]
    items = []
    for c in clean:
        items += [(FS, m, c) for m in ("off",) + tuple(modes)]
    outs = engine.run(items)
    per = 1 + len(modes)
    res = {m: [] for m in modes}
    onset_clean = {m: [] for m in modes}
    sdr = {m: [] for m in modes}
    for k, c in enumerate(clean):
        o = outs[k * per:(k + 1) * per]
        ref = aligned(o[0], lag["off"], len(c))
        for m, y in zip(modes, o[1:]):
            y = aligned(y, lag["off"] + lag[m], len(c))
            res[m].append(band_levels(ref, y))
            onset_clean[m] += onset_levels(ref, ref, y, onsets(c))
            sdr[m].append(si_sdr(ref, y))
        # The recurrent denoiser high-passes what it outputs (against rumble and
        # DC); that alone bounds its clean SI-SDR, by the phase it turns at 100-300 Hz.
        sdr.setdefault("recurrent's input high-pass alone", []).append(
            si_sdr(ref, signal.lfilter(RNN_HIGHPASS[0], RNN_HIGHPASS[1], ref)))
    return res, onset_clean, sdr


def limited_groups(corpus):
    """(name, talkers, rate, cutoff): the talker groups of the limited section."""
    out = [("16 kHz-band", sorted(corpus.talkers16), 16000, None)]
    for cutoff in BAND_LIMITS:
        out.append((f"48 kHz, voice to {cutoff // 1000} kHz", sorted(corpus.talkers), FS, cutoff))
    return out


def limited_sessions(corpus, kinds, snrs, seconds):
    """Per group: every talker clean, then one noisy session per kind and SNR:
    (group, kind or None, snr or None, talker, rate, clean, noisy), made as consumed."""
    rng = np.random.default_rng(17)
    for gi, (group, talkers, rate, cutoff) in enumerate(limited_groups(corpus)):
        def link(x):
            return band_limit(x, cutoff) if cutoff else x
        for t in talkers:
            clean = link(corpus.speech(t, seconds, rng))
            yield group, None, None, t, rate, clean, clean
        for ki, kind in enumerate(kinds):
            for si, snr in enumerate(snrs):
                t = talkers[(ki * 3 + si + gi) % len(talkers)]
                clean = corpus.speech(t, seconds, rng)
                noisy = mix(clean, corpus.noise(kind, len(clean), rng, t), snr)
                yield group, kind, snr, t, rate, link(clean), link(noisy)


def run_limited(engine, corpus, modes, lag, kinds, snrs, seconds):
    rows = []

    def items_of(one):
        _, _, _, _, rate, clean, noisy = one
        cr, nr = resample(clean, FS, rate), resample(noisy, FS, rate)
        return [(rate, "off", cr), (rate, "off", nr)] + [(rate, m, nr) for m in modes]

    def measure(one, o):
        group, kind, snr, talker, _, clean, _ = one
        n = len(clean)
        off_lag = delay(clean, o[0])
        ref = aligned(o[0], off_lag, n)
        x = aligned(o[1], off_lag, n)
        row = {"group": group, "kind": kind, "snr": snr, "talker": talker}
        clean_stream = kind is None
        row["si_sdr_in"] = None if clean_stream else si_sdr(ref, x)
        for m, y in zip(modes, o[2:]):
            y = aligned(y, off_lag + lag[m], n)
            row[m] = si_sdr(ref, y) if clean_stream else si_sdr(ref, y) - row["si_sdr_in"]
        rows.append(row)

    in_chunks(engine, limited_sessions(corpus, kinds, snrs, seconds), items_of, measure, chunk=6)
    return rows


def rate_sessions(corpus, kinds, snrs, count, seconds):
    """The rates section's sessions, made as they are consumed: (kind, snr, clean, noisy)."""
    rng = np.random.default_rng(13)
    talkers = sorted(corpus.talkers)
    for ki, kind in enumerate(kinds):
        for si, snr in enumerate(snrs):
            for c in range(count):
                talker = talkers[(ki * 2 + si + c * 3) % len(talkers)]
                clean = corpus.speech(talker, seconds, rng)
                noise = corpus.noise(kind, len(clean), rng, talker)
                yield kind, snr, clean, mix(clean, noise, snr)


def run_rates(engine, corpus, modes, lag, kinds, snrs, count, seconds):
    sess = rate_sessions(corpus, kinds, snrs, count, seconds)
    first = int(FIRST_SECONDS * FS)
    res = {}

    def items_of(one):
        _, _, clean, noisy = one
        items = []
        for rate in RATES:
            cr, nr = resample(clean, FS, rate), resample(noisy, FS, rate)
            items += [(rate, "off", cr), (rate, "off", nr)] + [(rate, m, nr) for m in modes]
        return items

    def measure(one, outs):
        _, _, clean, _ = one
        n = len(clean)
        pauses = pause_frames(clean)
        per = 2 + len(modes)
        for k, rate in enumerate(RATES):
            o = outs[k * per:(k + 1) * per]
            off_lag = delay(clean, o[0])
            ref = aligned(o[0], off_lag, n)
            x = aligned(o[1], off_lag, n)
            for m, y in zip(modes, o[2:]):
                y = aligned(y, off_lag + lag[m], n)
                r = res.setdefault((m, rate), {"gain_first": [], "gain_later": [],
                                               "removed_first": [], "removed_later": []})
                for part, a, b in (("first", 0, first), ("later", first, n)):
                    mask = np.zeros_like(pauses)
                    mask[a // FRAME:b // FRAME] = pauses[a // FRAME:b // FRAME]
                    r["gain_" + part].append(si_sdr(ref[a:b], y[a:b]) - si_sdr(ref[a:b], x[a:b]))
                    r["removed_" + part].append(removed_db(x, y, mask))

    in_chunks(engine, sess, items_of, measure, chunk=3)
    return res


# ---------------------------------------------------------------- report

def fmt(v, signed=True):
    return "n/a" if v is None or not np.isfinite(v) else (f"{v:+.1f}" if signed else f"{v:.1f}")


def worse_share(gains):
    return f"{np.mean(np.array(gains) < 0) * 100:.0f}%" if len(gains) else "n/a"


def report_snr(rows, modes):
    lines = []
    for m in modes + ("ideal",):
        title = "ideal 22-band gains (the bound for band gains)" if m == "ideal" else m
        lines.append(f"\n### {title}: SI-SDR gain (dB) per noise kind and input SNR\n")
        lines.append("| noise | " + " | ".join(f"{s} dB" for s in SNRS) + " | mean 0-10 dB | 20 dB streams worse |")
        lines.append("|---|" + "---|" * (len(SNRS) + 2))
        for kind in KINDS + ("all",):
            cells, low = [], []
            for s in SNRS:
                g = [r[m]["gain"] for r in rows if r["snr"] == s and kind in ("all", r["kind"])]
                cells.append(fmt(np.mean(g)))
                if s <= 10:
                    low += g
            high = [r[m]["gain"] for r in rows if r["snr"] == 20 and kind in ("all", r["kind"])]
            lines.append(f"| {kind} | " + " | ".join(cells) + f" | {fmt(np.mean(low))} | {worse_share(high)} |")
    lines.append("\n### Noise removed in pauses (dB, input level over output level)\n")
    lines.append("| denoiser | " + " | ".join(f"{s} dB" for s in SNRS) + " | worst kind (0-10 dB) |")
    lines.append("|---|" + "---|" * (len(SNRS) + 1))
    for m in modes:
        cells = [fmt(np.nanmean([r[m]["removed"] for r in rows if r["snr"] == s]), False) for s in SNRS]
        per_kind = {k: np.nanmean([r[m]["removed"] for r in rows if r["kind"] == k and r["snr"] <= 10])
                    for k in KINDS}
        wk = min(per_kind, key=per_kind.get)
        lines.append(f"| {m} | " + " | ".join(cells) + f" | {wk} {fmt(per_kind[wk], False)} |")
    lines.append("\n### Onsets: talker level in the first 30 ms after a pause (dB, mean / worst), "
                 "and the 0-10 dB mean against ideal 22-band gains on the same onsets\n")
    lines.append("| denoiser | " + " | ".join(f"{s} dB" for s in SNRS)
                 + " | 0-10 dB | onsets below -6 dB | 0-10 dB against ideal |")
    lines.append("|---|" + "---|" * (len(SNRS) + 3))
    ideal_low = [x for r in rows if r["snr"] <= 10 for x in r["ideal"]["onsets"]]
    for m in modes + ("ideal",):
        cells, low = [], []
        for s in SNRS:
            v = [x for r in rows if r["snr"] == s for x in r[m]["onsets"]]
            cells.append(f"{fmt(np.mean(v))} / {fmt(np.min(v))}" if v else "n/a")
            if s <= 10:
                low += v
        below = f"{np.mean(np.array(low) < -6) * 100:.0f}% of {len(low)}" if low else "n/a"
        against = fmt(np.mean(low) - np.mean(ideal_low)) if low else "n/a"
        name = "ideal 22 bands" if m == "ideal" else m
        lines.append(f"| {name} | " + " | ".join(cells)
                     + (f" | {fmt(np.mean(low))} / {fmt(np.min(low))} | {below} | {against} |" if low
                        else " | n/a | n/a | n/a |"))
    return lines


def report_harm(rows, clean_sdr, limited, modes):
    """One line per denoiser and talker group: gain in noise, and what it does to
    clean and nearly clean talkers."""
    lines = [f"\n### Do no harm: SI-SDR gain in noise (dB), share of talker streams made worse at 20 dB, "
             f"clean speech out (SI-SDR, mean [worst talker]) and share of clean streams below "
             f"{CLEAN_WORSE_DB:.0f} dB\n"]
    lines.append("| denoiser | talkers | 0-10 dB | 20 dB | 20 dB streams worse | clean speech out | clean streams worse |")
    lines.append("|---|---|---|---|---|---|---|")
    groups = []
    if rows is not None or clean_sdr is not None:
        groups.append(("full-band, 48 kHz", rows or [], clean_sdr))
    if limited is not None:
        for name in dict.fromkeys(r["group"] for r in limited):
            g = [r for r in limited if r["group"] == name]
            clean = {m: [r[m] for r in g if r["kind"] is None] for m in modes}
            noisy = [dict(r, **{m: {"gain": r[m]} for m in modes}) for r in g if r["kind"] is not None]
            groups.append((name, noisy, clean))
    for m in modes:
        for name, noisy, clean in groups:
            low = [r[m]["gain"] for r in noisy if r["snr"] <= 10]
            high = [r[m]["gain"] for r in noisy if r["snr"] == 20]
            c = clean.get(m, []) if clean else []
            cells = [fmt(np.mean(low)) if low else "n/a", fmt(np.mean(high)) if high else "n/a", worse_share(high),
                     f"{fmt(np.mean(c), False)} [{fmt(np.min(c), False)}]" if c else "n/a",
                     f"{np.mean(np.array(c) < CLEAN_WORSE_DB) * 100:.0f}%" if c else "n/a"]
            lines.append(f"| {m} | {name} | " + " | ".join(cells) + " |")
    for name, c in (clean_sdr or {}).items():
        if name not in modes:
            lines.append(f"| {name} | full-band, 48 kHz | | | | {fmt(np.mean(c), False)} [{fmt(np.min(c), False)}] "
                         f"| {np.mean(np.array(c) < CLEAN_WORSE_DB) * 100:.0f}% |")
    return lines


def report_bands(bands, onset_clean, modes):
    lines = ["\n### Clean full-band speech: band level with the denoiser against without "
             "(dB, active speech frames, mean / worst talker)\n"]
    lines.append("| denoiser | " + " | ".join(f"{lo // 1000}-{hi // 1000} kHz" for lo, hi in BANDS)
                 + " | onsets in quiet, mean / worst |")
    lines.append("|---|" + "---|" * (len(BANDS) + 1))
    for m in modes:
        a = np.array(bands[m])
        v = onset_clean[m]
        lines.append(f"| {m} | " + " | ".join(f"{fmt(a[:, i].mean())} / {fmt(a[:, i].min())}"
                                             for i in range(len(BANDS)))
                     + (f" | {fmt(np.mean(v))} / {fmt(np.min(v))} |" if v else " | n/a |"))
    return lines


def report_rates(res, modes, kinds, snrs):
    lines = [f"\n### Talker rates (noise {', '.join(kinds)}; input SNR {', '.join(map(str, snrs))} dB): "
             f"first {FIRST_SECONDS:.0f} s of a fresh stream / after\n"]
    lines.append("| denoiser | rate | SI-SDR gain first | later | vs 48 kHz first | later "
                 "| removed in pauses first | later | vs 48 kHz first | later |")
    lines.append("|---|---|" + "---|" * 8)
    for m in modes:
        top = {k: np.nanmean(v) for k, v in res[(m, FS)].items()}
        for rate in RATES:
            r = {k: np.nanmean(v) for k, v in res[(m, rate)].items()}
            lines.append(
                f"| {m} | {rate / 1000:g} kHz | {fmt(r['gain_first'])} | {fmt(r['gain_later'])} "
                f"| {fmt(r['gain_first'] - top['gain_first'])} | {fmt(r['gain_later'] - top['gain_later'])} "
                f"| {fmt(r['removed_first'], False)} | {fmt(r['removed_later'], False)} "
                f"| {fmt(r['removed_first'] - top['removed_first'])} "
                f"| {fmt(r['removed_later'] - top['removed_later'])} |")
    return lines


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--quick", action="store_true", help="reduced set, a few minutes")
    ap.add_argument("--dfn-table", help="neural denoiser table to judge instead of the built-in one")
    ap.add_argument("--rnn-table", help="recurrent denoiser table to judge instead of the built-in one")
    ap.add_argument("--modes", default=",".join(MODES))
    ap.add_argument("--sections", default="snr,bands,limited,rates")
    ap.add_argument("--jobs", type=int, default=3, help="driver processes at once (at most 3)")
    ap.add_argument("--json")
    ap.add_argument("--markdown")
    args = ap.parse_args()
    modes = tuple(m for m in args.modes.split(",") if m)
    sections = set(args.sections.split(","))
    if args.quick:
        count, seconds, band_seconds = 1, 12.0, 8.0
        rate_kinds, rate_snrs, rate_count, rate_seconds = ("cafe", "street", "stationary"), (5,), 1, 20.0
        limited_kinds, limited_snrs, limited_seconds = ("babble", "cafe", "street", "stationary"), (5, 20), 8.0
    else:
        count, seconds, band_seconds = 3, 16.0, 20.0
        rate_kinds, rate_snrs, rate_count, rate_seconds = KINDS, (0, 5, 10), 1, 30.0
        limited_kinds, limited_snrs, limited_seconds = KINDS, SNRS, 12.0
    t0 = time.time()
    corpus = Corpus()
    out = {"modes": modes, "quick": args.quick, "dfn_table": args.dfn_table, "rnn_table": args.rnn_table}
    lines = [f"Talkers: {', '.join(sorted(corpus.talkers))}; "
             f"noises: {', '.join(f'{k} {len(v)}' for k, v in sorted(corpus.noises.items()))} files"
             f"{' (quick)' if args.quick else ''}"]
    with tempfile.TemporaryDirectory(prefix="vlm_eval_") as tmp:
        engine = Engine(args.build, max(1, min(args.jobs, 3)), args.dfn_table, args.rnn_table, tmp)
        lag = measure_latency(engine, corpus, modes)
        out["latency_samples"] = lag
        lines.append("Delay through the engine (samples at 48 kHz): "
                     + ", ".join(f"{k} {v}" for k, v in lag.items()))
        rows = clean_sdr = limited = None
        if "snr" in sections:
            rows = run_snr(engine, corpus, modes, lag, count, seconds)
            out["snr"] = rows
            lines += report_snr(rows, modes)
        if "bands" in sections:
            bands, onset_clean, clean_sdr = run_bands(engine, corpus, modes, lag, band_seconds)
            out["bands"] = {"edges": BANDS, "levels": bands, "onsets_clean": onset_clean, "si_sdr": clean_sdr}
            lines += report_bands(bands, onset_clean, modes)
        if "limited" in sections:
            limited = run_limited(engine, corpus, modes, lag, limited_kinds, limited_snrs, limited_seconds)
            out["limited"] = limited
        if rows is not None or clean_sdr is not None or limited is not None:
            lines += report_harm(rows, clean_sdr, limited, modes)
        if "rates" in sections:
            res = run_rates(engine, corpus, modes, lag, rate_kinds, rate_snrs, rate_count, rate_seconds)
            out["rates"] = {f"{m} {r}": v for (m, r), v in res.items()}
            lines += report_rates(res, modes, rate_kinds, rate_snrs)
        rtf = []
        for m in ("off",) + modes:
            b = engine.busy.get((m, FS))
            if b and b[0] > 0:
                rtf.append(f"{m} {b[1] / b[0]:.4f}")
        out["real_time_factor_48k"] = rtf
        lines.append("\nInput-call time per second of 48 kHz talker audio (whole talker chain, "
                     "shared machine): " + ", ".join(rtf))
    lines.append(f"\n({time.time() - t0:.0f} s)")
    report(lines, args.markdown, args.json, out)


if __name__ == "__main__":
    main()
