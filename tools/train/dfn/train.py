"""Trains the neural denoiser's weights (see README.md in this folder).

Data (class Data): mixtures as the engine hears a talker. Real full-band speech of the
training speakers in ../heldout.py at every talker rate, the 16 kHz corpus (speech/train, the
last VAL_SPEAKERS speaker groups kept out) only at talker rates of 16 kHz and below; clean and
noisy pass together through the engine's resampler (../talker.py), so the target always has
the input's band. Real noise of both folders split by file in ../heldout.py, generated noise,
babble of other talkers, streams starting anywhere.

Resumable: every few minutes the run directory receives last.pt; restarting the same command
resumes from it. Every validation exports its table to <run>/tables/step<N>.bin; when the
held-out score beats the best so far, also to <run>/dfn_weights.bin (best.json records it).
"""
import argparse
import copy
import glob
import json
import os
import sys
import time

os.environ.setdefault('OMP_NUM_THREADS', '1')
os.environ.setdefault('OPENBLAS_NUM_THREADS', '1')

import numpy as np
import scipy.signal
import soundfile as sf
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dfn_model as M  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
import talker  # noqa: E402

FS = 48000
# The noise of tools/eval_denoise/dfn_eval.py (all held out in heldout.py too).
HELD_OUT_NOISE = ['speechcommands_running_tap', 'berlin_street_3', 'household_aircon_1']
VAL_SPEAKERS = 2
# Share of training mixtures with clean input (no noise at all).
CLEAN_SHARE = 0.07
# Where the voice of a band-limited 48 kHz stream stops (telephone bridge, Bluetooth, headset).
BANDLIMIT_HZ = (4000, 8000, 11000)
# Streams beginning with noise alone before the first word, with digital zeros, and with a
# quiet lead-in before the real level (the last two exclusive of each other).
LEAD_SHARES = (0.35, 0.15, 0.10)


def load(path):
    x, sr = sf.read(path, dtype='float32', always_2d=True)
    x = x.mean(axis=1)
    if sr == 16000:
        x = scipy.signal.resample_poly(x, 3, 1)
    elif sr == 44100:
        x = scipy.signal.resample_poly(x, 160, 147)
    elif sr != 48000:
        raise ValueError(f'{path}: rate {sr}')
    return x.astype(np.float32)


def fullband_speakers(held_out, limit=0):
    """{speaker: [48 kHz utterances]} of the full-band speech; `limit` files at most if set."""
    files = talker.heldout.fullband_speech_files(held_out)
    if limit:
        # one file of each of several speakers rather than many of the first one
        files = sorted(files, key=lambda f: (os.path.basename(f)[6:], f))[:limit]
    out = {}
    for f in files:
        out.setdefault(talker.heldout.speaker(f), []).append(talker.load_48k(f))
    return out


def speaker_of(path):
    return os.path.basename(path)[:4]


class Data:
    """Mixtures as the engine hears them from a talker.

    Clean speech is real full-band speech (the training speakers of heldout.py) at every
    talker rate; the 16 kHz corpus only at talker rates of 16 kHz and below, where the
    mixture is band-limited like it. Both clean and noisy go through the engine's own
    resampler (capture at the talker rate, up-sampling to 48 kHz), so the target has the
    input's band. Streams start anywhere: mid-word, after noise-only lead-ins, after
    digital zeros or a quiet lead-in. Babble comes from other training talkers than the
    target's; real noise (both folders, split by file in heldout.py) changes level.
    """

    def __init__(self, root, seed, snr_focus=0.0, rate_weights=None, lead_shares=LEAD_SHARES,
                 clean_share=CLEAN_SHARE, high_snr_share=0.0, high_snr_lead=0.0, babble_share=0.0,
                 crowd_share=0.0, bandlimit_share=0.0, subset=0):
        self.rng = np.random.default_rng(seed)
        # share of training mixtures drawn from -5..12 dB instead of -5..30 dB
        self.snr_focus = snr_focus
        # clean input (no noise at all) and nearly clean input (20-40 dB): the common case of a
        # decent microphone in a quiet room, where the denoiser must leave the voice alone
        self.clean_share = clean_share
        self.high_snr_share = high_snr_share
        if clean_share < 0 or high_snr_share < 0 or clean_share + high_snr_share > 1:
            raise SystemExit('clean and high-SNR shares: each at least 0, together at most 1')
        # share of the high-SNR streams without a lead-in that get one of noise alone: a quiet
        # noise floor before the first word, which the harm loss does not protect
        self.high_snr_lead = high_snr_lead
        if not 0 <= high_snr_lead <= 1:
            raise SystemExit('high-SNR lead share: between 0 and 1')
        # babble of 3-12 other talkers as the noise, and crowd recordings (the cafe kind)
        self.babble_share = babble_share
        self.crowd_share = crowd_share
        # 48 kHz streams whose voice stops at 4, 8 or 11 kHz (headset, Bluetooth, telephone)
        self.bandlimit_share = bandlimit_share
        # how often training hears each of talker.TALKER_RATES
        self.rate_p = talker.TALKER_WEIGHTS
        if rate_weights is not None:
            w = np.asarray(rate_weights, np.float64)
            if w.shape != (len(talker.TALKER_RATES),) or (w < 0).any() or w.sum() <= 0:
                raise SystemExit(f'rate weights: one share per talker rate {talker.TALKER_RATES}')
            self.rate_p = w / w.sum()
        # shares of streams that begin with noise alone, with digital zeros, with a quiet lead-in
        self.lead_noise, self.lead_zeros, self.lead_quiet = (float(v) for v in lead_shares)
        if min(lead_shares) < 0 or self.lead_noise > 1 or self.lead_zeros + self.lead_quiet > 1:
            raise SystemExit('lead shares: noise alone at most 1, zeros and quiet together at most 1')
        self.tool = talker.resample_tool()
        # the held-out split lists the files of the data folder given here
        talker.heldout.DATA = os.path.abspath(root)
        files = sorted(glob.glob(os.path.join(root, 'speech/train/*.flac')))
        speakers = sorted({speaker_of(f) for f in files})
        val = set(speakers[-VAL_SPEAKERS:])
        if subset:
            # a tiny subset for the smoke run: the first few speakers' first few files
            keep = speakers[:subset]
            files = [f for k in keep for f in [g for g in files if speaker_of(g) == k][:3]]
        # corpus speech by speaker, kept at 16 kHz in memory, resampled per utterance
        by_speaker = {}
        for f in files:
            if speaker_of(f) in val:
                continue
            x, sr = sf.read(f, dtype='float32')
            assert sr == 16000
            by_speaker.setdefault(speaker_of(f), []).append(x)
        self.corpus = [by_speaker[k] for k in sorted(by_speaker)]
        if not self.corpus:
            raise SystemExit(f'no speech under {root}/speech/train')
        fb = fullband_speakers(False, subset * 3)
        self.fb_names = sorted(fb)
        self.fb = [fb[k] for k in self.fb_names]
        # speakers drawn by the square root of their amount: two speakers hold most of it
        dur = np.array([sum(len(u) for u in us) for us in self.fb], np.float64)
        self.fb_p = np.sqrt(dur) / np.sqrt(dur).sum()
        fbh = fullband_speakers(True, subset * 3)
        self.fb_val = [fbh[k] for k in sorted(fbh)]
        train_files = talker.train_noise_files()
        held_files = talker.held_noise_files()
        if subset:
            train_files = [f for f in train_files if 'amb_' in f][:1] + train_files[:subset]
            held_files = held_files[:subset]
        self.train_noise = [load(f) for f in train_files]
        self.held_noise = [load(f) for f in held_files]
        # the crowd recordings training may use (market, port, farm crowds) and the dishes:
        # the nearest to a cafe, whose one recording is held out
        self.crowd_noise = [x for f, x in zip(train_files, self.train_noise)
                            if 'amb_' in os.path.basename(f) or 'dishes' in f]
        print(f'corpus speakers {len(self.corpus)}; full-band '
              f'speakers train {len(self.fb)} held {len(self.fb_val)}; '
              f'noise train {len(self.train_noise)} held {len(self.held_noise)}', flush=True)

    # ---- speech ----
    def pick_speaker(self, rng, source):
        """A speaker key: ('fb', index), ('fb_val', index) or ('corpus', index)."""
        if source == 'fb':
            return ('fb', int(rng.choice(len(self.fb), p=self.fb_p)))
        if source == 'fb_val':
            return ('fb_val', int(rng.integers(len(self.fb_val))))
        return ('corpus', int(rng.integers(len(self.corpus))))

    def utterance(self, rng, key):
        kind, k = key
        if kind == 'fb':
            us = self.fb[k]
        elif kind == 'fb_val':
            us = self.fb_val[k]
        else:
            us = self.corpus[k]
        x = us[rng.integers(len(us))]
        if kind == 'corpus':
            x = scipy.signal.resample_poly(x, 3, 1).astype(np.float32)
        return x

    def speech(self, n, source, rng, lead=0, pause=(0.05, 1.0), level_db=6.0, exclude=None):
        """One talker's utterances with pauses from `lead` on; the first starts anywhere."""
        for _ in range(100):
            key = self.pick_speaker(rng, source)
            if key != exclude:
                break
        else:
            raise SystemExit(f'no {source} speaker besides the target')
        out = np.zeros(n, np.float32)
        pos = lead
        first = True
        while pos < n:
            x = self.utterance(rng, key)
            if first:
                x = x[rng.integers(0, max(1, len(x) - FS // 2)):]  # mid-word
                first = False
            take = min(len(x), n - pos)
            out[pos:pos + take] = x[:take] * 10 ** (rng.uniform(-level_db, level_db) / 20)
            pos += take + int(rng.uniform(*pause) * FS)
        return out, key

    def babble(self, n, rng, exclude, source='train'):
        """Several other talkers at once, each with its own pauses and level."""
        x = np.zeros(n, np.float32)
        for _ in range(rng.integers(3, 13)):
            if source == 'train':
                src = 'fb' if rng.random() < 0.5 else 'corpus'
            else:
                src = 'fb_val'
            v, _ = self.speech(n, src, rng, lead=int(rng.integers(0, FS // 2)), pause=(0.05, 0.6),
                               exclude=exclude)
            x += v * rng.uniform(0.3, 1)
        return x

    # ---- noise ----
    def biquad(self, x, rng):
        kind = rng.integers(4)
        f0 = 10 ** rng.uniform(np.log10(80), np.log10(16000))
        q = rng.uniform(0.4, 3)
        if kind == 0:
            b, a = scipy.signal.iirpeak(f0, q, FS)
        elif kind == 1:
            b, a = scipy.signal.butter(2, f0, 'low', fs=FS)
        elif kind == 2:
            b, a = scipy.signal.butter(2, min(f0, 15000), 'high', fs=FS)
        else:
            b, a = scipy.signal.iirnotch(f0, q, FS)
            g = 10 ** (rng.uniform(-12, 12) / 20)
            return (x + (g - 1) * scipy.signal.lfilter(b, a, x)).astype(np.float32)
        return scipy.signal.lfilter(b, a, x).astype(np.float32)

    def coloured(self, n, exponent, rng):
        X = np.fft.rfft(rng.standard_normal(n))
        f = np.fft.rfftfreq(n, 1 / FS)
        f[0] = f[1]
        return np.fft.irfft(X * f ** (-exponent / 2), n).astype(np.float32)

    def generated(self, n, rng, exclude):
        kind = rng.integers(7)
        if kind == 0:
            x = rng.standard_normal(n).astype(np.float32)
        elif kind == 1:
            x = self.coloured(n, 1.0, rng)
        elif kind == 2:
            x = self.coloured(n, 2.0, rng)
        elif kind == 3:
            f0 = rng.choice([50.0, 60.0]) * rng.uniform(0.98, 1.02)
            t = np.arange(n) / FS
            x = np.zeros(n)
            for h in range(1, 40):
                if f0 * h > 20000:
                    break
                x += rng.uniform(0, 1) / h ** rng.uniform(0.3, 1.5) * np.sin(
                    2 * np.pi * f0 * h * t + rng.uniform(0, 2 * np.pi))
            x += 0.01 * rng.standard_normal(n)
            x = x.astype(np.float32)
        elif kind == 4:
            x = self.babble(n, rng, exclude)
        elif kind == 5:
            x = 0.02 * rng.standard_normal(n).astype(np.float32)
            k = rng.integers(2, 40)
            for p in rng.integers(0, n - 200, k):
                ln = rng.integers(5, 200)
                x[p:p + ln] += (rng.uniform(-1, 1) * np.exp(-np.arange(ln) / rng.uniform(2, 40))
                                * rng.standard_normal(ln)).astype(np.float32)
        else:
            x = self.coloured(n, rng.uniform(0, 2), rng)
            for _ in range(rng.integers(1, 3)):
                x = self.biquad(x, rng)
        return x

    def noise_from(self, src, n, rng, rate=None):
        """n samples of a recording from anywhere in it, at speed `rate` (0.9-1.1 if None)."""
        rate = rng.uniform(0.9, 1.1) if rate is None else rate
        need = int(n * rate) + 2
        if len(src) < need:
            src = np.tile(src, need // len(src) + 1)
        start = rng.integers(0, len(src) - need + 1)
        x = src[start:start + need]
        if rate != 1.0:
            x = np.interp(np.arange(n) * rate, np.arange(len(x)), x).astype(np.float32)
        return x[:n].astype(np.float32)

    def noise(self, n, pool, rng, exclude=None, generated_p=0.35):
        if pool is self.train_noise and rng.random() < generated_p:
            x = self.generated(n, rng, exclude)
        else:
            src = pool[rng.integers(len(pool))]
            x = self.noise_from(src, n, rng, None if pool is self.train_noise else 1.0)
        if pool is self.train_noise:
            if rng.random() < 0.5:
                x = self.biquad(x, rng)
            if rng.random() < 0.5:
                x = x * talker.level_envelope(rng, n, rng.uniform(3, 15))
        return x

    def mixture(self, n, rng, train=True, snr=None, **kw):
        # Random filters can blow up on extreme inputs: draw again until finite.
        while True:
            with np.errstate(over='ignore', invalid='ignore'):
                s, x = self._mixture(n, rng, train, snr, **kw)
            if np.isfinite(s).all() and np.isfinite(x).all() and np.max(np.abs(x)) < 1.0:
                return s, x, True

    def _mixture(self, n, rng, train=True, snr=None, rate=None, babble=False, clean_only=False):
        if rate is None:
            rate = int(rng.choice(talker.TALKER_RATES, p=self.rate_p)) if train else FS
        if train:
            source = 'corpus' if rate <= 16000 and rng.random() < 0.6 else 'fb'
        else:
            source = 'fb_val'
        r = rng.random()
        lead = 0
        # the held-out mixtures stay the same whatever training draws
        if r < (self.lead_noise if train else LEAD_SHARES[0]):
            lead = int(rng.uniform(0.05, 0.8) * FS)  # noise only before the first word
        s, key = self.speech(n, source, rng, lead=lead)
        if train and rng.random() < 0.3:
            s = self.biquad(s, rng)
        kind = rng.random() if train else 1.0
        if babble or kind < self.babble_share:
            nz = self.babble(n, rng, key, source='train' if train else 'val')
        elif kind < self.babble_share + self.crowd_share and self.crowd_noise:
            # a crowd recording, in half of them with nearer talkers over it (a cafe)
            nz = self.noise_from(self.crowd_noise[rng.integers(len(self.crowd_noise))], n, rng)
            if rng.random() < 0.5:
                b = self.babble(n, rng, key)
                nz = nz + b * np.sqrt((np.mean(nz ** 2) + 1e-10) / (np.mean(b ** 2) + 1e-10)
                                      * 10 ** (rng.uniform(-10, 5) / 10))
        else:
            pool_n = self.train_noise if train else self.held_noise
            nz = self.noise(n, pool_n, rng, key)
            if train and rng.random() < 0.3:
                nz = nz + self.noise(n, pool_n, rng, key) * rng.uniform(0.2, 1)
        if train:
            r = rng.random()
            if r < self.clean_share:
                clean_only = True
            elif snr is None and r < self.clean_share + self.high_snr_share:
                snr = rng.uniform(20, 40)  # a decent microphone in a quiet room
                # drawn only when asked for, so that other recipes keep their mixtures
                if lead == 0 and self.high_snr_lead > 0 and rng.random() < self.high_snr_lead:
                    k = int(rng.uniform(0.05, 0.8) * FS)
                    s = np.concatenate([np.zeros(k, np.float32), s[:n - k]])
        if snr is None:
            top = 12 if rng.random() < self.snr_focus else 30
            snr = rng.uniform(-5, top)
        ps = np.mean(s ** 2) + 1e-10
        pn = np.mean(nz ** 2) + 1e-10
        nz = nz * np.sqrt(ps / pn * 10 ** (-snr / 10))
        if clean_only:
            nz[:] = 0
        elif train and rng.random() < 0.04:
            s[:] = 0
        level = 10 ** (rng.uniform(-40, -12) / 20) if train else 10 ** (-25 / 20)
        g = level / np.sqrt(np.mean((s + nz) ** 2) + 1e-10)
        g = min(g, 0.95 / (np.max(np.abs(s + nz)) + 1e-9))
        s = s * g
        nz = nz * g
        if train:
            r = rng.random()
            k = int(rng.uniform(0.02, 0.6) * FS)
            if r < self.lead_zeros:
                # the stream begins with digital zeros
                s[:k] = 0
                nz[:k] = 0
            elif r < self.lead_zeros + self.lead_quiet:
                # a quiet lead-in before the real level
                q = np.ones(n, np.float32)
                q[:k] = 10 ** (-rng.uniform(15, 50) / 20)
                s, nz = s * q, nz * q
        x = s + nz
        s, x = talker.through_rate([s.astype(np.float32), x.astype(np.float32)], rate, self.tool)
        if train and rate == FS and rng.random() < self.bandlimit_share:
            s, x = band_limited([s, x], BANDLIMIT_HZ[rng.integers(len(BANDLIMIT_HZ))])
        return s.astype(np.float32), x.astype(np.float32)


def band_limited(signals, top_hz):
    """The signals as a 48 kHz link delivers a voice that stops at `top_hz`: one steep causal
    low-pass for all, so the target keeps the input's band, delay and phase."""
    sos = scipy.signal.ellip(8, 0.1, 70, top_hz, 'low', fs=FS, output='sos')
    return [scipy.signal.sosfilt(sos, x).astype(np.float32) for x in signals]


def compressed_loss(yr, yi, sr, si, fmask, c=0.3):
    """Compressed magnitude and compressed complex loss; fmask [B,1,F]."""
    ym = (yr ** 2 + yi ** 2 + 1e-12)
    sm = (sr ** 2 + si ** 2 + 1e-12)
    ymc = ym ** (c / 2)
    smc = sm ** (c / 2)
    lm = ((ymc - smc) ** 2 * fmask).mean()
    yc = ym ** ((c - 1) / 2)
    sc = sm ** ((c - 1) / 2)
    lc = (((yr * yc - sr * sc) ** 2 + (yi * yc - si * sc) ** 2) * fmask).mean()
    return lm + lc


def mr_stft_loss(y, s, full_band):
    total = 0.0
    for n_fft in (512, 1024, 2048):
        win = torch.hann_window(n_fft)
        Y = torch.stft(y, n_fft, n_fft // 4, window=win, return_complex=True) / n_fft
        S = torch.stft(s, n_fft, n_fft // 4, window=win, return_complex=True) / n_fft
        f = torch.arange(Y.shape[1]) * FS / n_fft
        mask = torch.where(full_band[:, None], torch.ones(1, len(f)),
                           (f <= 8000).float()[None, :])[:, :, None]
        total = total + compressed_loss(Y.real, Y.imag, S.real, S.imag, mask)
    return total / 3


def harm_loss(xr, xi, sr, si, gained, out, floor_db=-30.0):
    """Penalty on any change of level where the target is clean. Per ERB band and frame, the
    squared shortfall below 1 of the band gains (`gained`, the spectrum after them) and the
    squared deviation from 1 of the output's level (`out`; the deep filter can also raise it)
    against the input, weighted by how clean the input is there (about 1 above 20 dB local SNR,
    about 0 below 10 dB) and only where the talker is active in that band (within 30 dB of the
    band's loudest frame). The compressed losses trade a little voice for less noise
    everywhere; on the common nearly clean input that trade is pure harm."""
    band = torch.as_tensor((M.ERB_MAT > 0).astype(np.float32))  # [241, 32]
    px = (xr ** 2 + xi ** 2) @ band
    ps = (sr ** 2 + si ** 2) @ band
    pn = ((xr - sr) ** 2 + (xi - si) ** 2) @ band
    snr_db = 10 * torch.log10((ps + 1e-12) / (pn + 1e-12))
    level = 10 * torch.log10(ps + 1e-12)
    top = level.amax(dim=1, keepdim=True)
    w = torch.sigmoid((snr_db - 15) / 2.5) * (level > top + floor_db).float()
    if float(w.sum()) <= 0:
        return torch.zeros(())

    def gain(yr, yi):
        return torch.sqrt(((yr ** 2 + yi ** 2) @ band + 1e-12) / (px + 1e-12))

    short = F.relu(1 - gain(*gained)) ** 2
    off = (1 - gain(*out)) ** 2
    return ((short + off) * w).sum() / w.sum()


def band_si_sdr(ref, est, top=8000.0):
    """SI-SDR in dB per item [B] of the band up to `top` (the speech data's band limit)."""
    f = torch.fft.rfftfreq(ref.shape[-1], 1 / FS)
    keep = (f <= top).float()
    ref = torch.fft.irfft(torch.fft.rfft(ref) * keep, ref.shape[-1])
    est = torch.fft.irfft(torch.fft.rfft(est) * keep, est.shape[-1])
    ref = ref - ref.mean(-1, keepdim=True)
    est = est - est.mean(-1, keepdim=True)
    a = (est * ref).sum(-1, keepdim=True) / ((ref * ref).sum(-1, keepdim=True) + 1e-12)
    t = a * ref
    return 10 * torch.log10((t * t).sum(-1) / ((est - t) ** 2).sum(-1).clamp_min(1e-12) + 1e-12)


def onset_frames(sr, si, pause=20, length=8):
    """[B, T] bool: the first `length` frames (hop 5 ms) of speech after a pause of at least
    `pause` frames in the clean spectrum, or at the start of the stream."""
    e = 10 * torch.log10((sr ** 2 + si ** 2).sum(-1) + 1e-12)
    active = (e > e.max(dim=1, keepdim=True).values - 35).numpy()
    out = np.zeros_like(active)
    for b in range(active.shape[0]):
        quiet = pause
        left = 0
        for t in range(active.shape[1]):
            if active[b, t]:
                if quiet >= pause:
                    left = length
                quiet = 0
            else:
                quiet += 1
                left = 0
            if left > 0:
                out[b, t] = True
                left -= 1
    return torch.from_numpy(out)


def batch_tensors(noisy, clean):
    erb, dr, di, spec = M.analysis(noisy)
    _, _, _, cspec = M.analysis(clean)
    t = lambda a: torch.from_numpy(np.ascontiguousarray(a))
    return (t(erb), t(dr), t(di), t(spec.real), t(spec.imag), t(cspec.real), t(cspec.imag))


def si_sdr(ref, est):
    ref = ref - ref.mean()
    est = est - est.mean()
    a = np.dot(est, ref) / (np.dot(ref, ref) + 1e-12)
    t = a * ref
    return 10 * np.log10(np.sum(t ** 2) / (np.sum((est - t) ** 2) + 1e-12) + 1e-12)


def make_val(data, seed, count_per_snr=6, seconds=3.0):
    """Held-out full-band speakers and held-out noise (heldout.py): a 48 kHz talker at
    0, 5, 10, 20 dB, a 16 kHz talker and babble at 5 dB, and clean speech for band levels."""
    rng = np.random.default_rng(seed)
    n = int(seconds * FS) // M.HOP * M.HOP + M.HOP
    items = []
    for snr in (0, 5, 10, 20):
        for _ in range(count_per_snr):
            s, x, _ = data.mixture(n, rng, train=False, snr=snr)
            items.append((str(snr), s, x))
    for _ in range(count_per_snr):
        s, x, _ = data.mixture(n, rng, train=False, snr=5, rate=16000)
        items.append(('16k_5', s, x))
    for _ in range(count_per_snr):
        s, x, _ = data.mixture(n, rng, train=False, snr=5, babble=True)
        items.append(('babble_5', s, x))
    for _ in range(count_per_snr):
        s, x, _ = data.mixture(n, rng, train=False, snr=5, clean_only=True)
        items.append(('clean', s, x))
    return items


BANDS_HZ = [(1000, 4000), (4000, 8000), (8000, 12000), (12000, 16000), (16000, 20000)]


def band_levels(x, y):
    """Level of y against x (dB) per band of BANDS_HZ over x's active frames."""
    f, _, X = scipy.signal.stft(x, FS, nperseg=1024)
    _, _, Y = scipy.signal.stft(y, FS, nperseg=1024)
    px, py = np.abs(X) ** 2, np.abs(Y) ** 2
    e = 10 * np.log10(px.sum(0) + 1e-12)
    active = e > e.max() - 30
    out = []
    for lo, hi in BANDS_HZ:
        k = (f >= lo) & (f < hi)
        out.append(10 * np.log10((py[k][:, active].sum() + 1e-12) / (px[k][:, active].sum() + 1e-12)))
    return out


def validate(model, items):
    model.eval()
    res = {}
    bands = []
    with torch.no_grad():
        for i in range(0, len(items), 16):
            chunk = items[i:i + 16]
            clean = np.stack([c[1] for c in chunk])
            noisy = np.stack([c[2] for c in chunk])
            erb, dr, di, xr, xi, _, _ = batch_tensors(noisy, clean)
            yr, yi = model.enhance(erb, dr, di, xr, xi)
            y = M.synth(yr, yi).numpy()
            a, b = 2 * M.HOP, y.shape[1] - 2 * M.HOP
            for (key, _, _), c, x, e in zip(chunk, clean, noisy, y):
                if key == 'clean':
                    bands.append(band_levels(x[a:b], e[a:b]))
                    continue
                imp = si_sdr(c[a:b], e[a:b]) - si_sdr(c[a:b], x[a:b])
                res.setdefault(key, []).append(imp)
    model.train()
    out = {k: float(np.mean(v)) for k, v in res.items()}
    out['mean_0_10'] = float(np.mean([out['0'], out['5'], out['10']]))
    if bands:
        lv = np.mean(bands, axis=0)
        for (lo, hi), v in zip(BANDS_HZ, lv):
            out[f'band_{lo // 1000}_{hi // 1000}'] = float(v)
        # what listeners lose on clean full-band speech up to 16 kHz beyond 1 dB
        out['score'] = out['mean_0_10'] + min(0.0, float(np.min(lv[:4])) + 1.0)
    return out


def recalibrated(model, data, seed, batches=12, batch=8, seconds=2.0):
    """A copy of the model whose batch-norm running statistics are plain averages over fresh
    training batches: the exponential ones drift with every step and export badly."""
    m = copy.deepcopy(model)
    for layer in m.modules():
        if isinstance(layer, torch.nn.BatchNorm2d):
            layer.reset_running_stats()
            layer.momentum = None
    m.train()
    rng = np.random.default_rng(seed)
    n = int(seconds * FS) // M.HOP * M.HOP + M.HOP
    with torch.no_grad():
        for _ in range(batches):
            mixes = [data.mixture(n, rng) for _ in range(batch)]
            clean = np.stack([x[0] for x in mixes])
            noisy = np.stack([x[1] for x in mixes])
            erb, dr, di, _, _, _, _ = batch_tensors(noisy, clean)
            m.net(erb, dr, di)
    return m


def data_from_args(args):
    return Data(args.data, seed=args.seed, snr_focus=args.snr_focus, rate_weights=args.rate_weights,
                lead_shares=args.lead_shares, clean_share=args.clean_share,
                high_snr_share=args.high_snr_share,
                # checkpoints of earlier runs do not hold this option
                high_snr_lead=getattr(args, 'high_snr_lead', 0.0),
                babble_share=args.babble_share,
                crowd_share=args.crowd_share, bandlimit_share=args.bandlimit_share,
                subset=args.subset)


def shares(text):
    return tuple(float(v) for v in text.split(','))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--data', default=talker.heldout.DATA)
    ap.add_argument('--run', required=True, help='run folder: checkpoints, tables, logs')
    ap.add_argument('--seed', type=int, default=1, help='seeds the data, the model and the order')
    ap.add_argument('--max-steps', type=int, default=0,
                    help='stop (and checkpoint) once the run has made this many steps from --init-step, '
                    'so a resumed run stops where an unbroken one would')
    ap.add_argument('--subset', type=int, default=0,
                    help='load only a few files of each kind (smoke runs)')
    ap.add_argument('--threads', type=int, default=1, help='torch threads per worker')
    ap.add_argument('--workers', type=int, default=1,
                    help='data-parallel worker processes (gradients averaged every step)')
    ap.add_argument('--batch', type=int, default=16, help='segments per worker and step')
    ap.add_argument('--seconds', type=float, default=2.0)
    ap.add_argument('--lr', type=float, default=1e-3)
    ap.add_argument('--checkpoint-minutes', type=float, default=4.0)
    ap.add_argument('--validate-minutes', type=float, default=8.0)
    ap.add_argument('--max-hours', type=float, default=1000.0)
    ap.add_argument('--init-table', help='start a new run from an exported table (the parent)')
    ap.add_argument('--init-step', type=int, default=0)
    ap.add_argument('--init-checkpoint',
                    help='start a new run from a checkpoint of another run (weights, optimiser state and '
                    'step); --max-steps then counts from its step')
    ap.add_argument('--resume-warmup', type=int, default=30,
                    help='steps of learning-rate warm-up after a resume')
    ap.add_argument('--gains-loss', type=float, default=0.0,
                    help='weight of the loss on the spectrum after the band gains alone')
    ap.add_argument('--sdr-loss', type=float, default=0.0,
                    help='weight of the negative SI-SDR (dB) of the output')
    ap.add_argument('--onset-loss', type=float, default=0.0,
                    help='weight of the extra spectral loss on the first 40 ms of speech after pauses')
    ap.add_argument('--snr-focus', type=float, default=0.0,
                    help='share of training mixtures with SNR drawn from -5..12 dB, not -5..30 dB')
    ap.add_argument('--rate-weights', type=shares, default=None,
                    help='shares of the talker rates ' + ','.join(str(r) for r in talker.TALKER_RATES)
                    + ' (default ' + ','.join(str(w) for w in talker.TALKER_WEIGHTS) + ')')
    ap.add_argument('--lead-shares', type=shares, default=LEAD_SHARES,
                    help='shares of streams that begin with noise alone, with digital zeros, with '
                    'a quiet lead-in (default ' + ','.join(str(v) for v in LEAD_SHARES) + ')')
    ap.add_argument('--clean-share', type=float, default=CLEAN_SHARE,
                    help='share of training mixtures with clean input (default %(default)s)')
    ap.add_argument('--high-snr-share', type=float, default=0.0,
                    help='share of training mixtures at 20-40 dB SNR')
    ap.add_argument('--high-snr-lead', type=float, default=0.0,
                    help='share of the high-SNR streams without a lead-in that get one of noise alone')
    ap.add_argument('--babble-share', type=float, default=0.0,
                    help='share of training mixtures whose noise is babble of 3-12 other talkers')
    ap.add_argument('--crowd-share', type=float, default=0.0,
                    help='share whose noise is a crowd recording, half of them with babble over it')
    ap.add_argument('--bandlimit-share', type=float, default=0.0,
                    help='share of 48 kHz talkers whose voice stops at '
                    + ', '.join(f'{f // 1000}' for f in BANDLIMIT_HZ) + ' kHz')
    ap.add_argument('--harm-loss', type=float, default=0.0,
                    help='weight of the penalty on gains below 1 and output level changes where the target is clean')
    args = ap.parse_args()
    if len(args.lead_shares) != 3:
        ap.error('--lead-shares takes three shares')
    os.makedirs(args.run, exist_ok=True)
    if args.workers > 1:
        import torch.multiprocessing as mp
        os.environ.setdefault('MASTER_ADDR', '127.0.0.1')
        os.environ.setdefault('MASTER_PORT', '29517')
        mp.spawn(worker, args=(args,), nprocs=args.workers, join=True)
    else:
        worker(0, args)


def worker(rank, args):
    import torch.distributed as dist
    world = args.workers
    if world > 1:
        dist.init_process_group('gloo', rank=rank, world_size=world)
    torch.set_num_threads(args.threads)
    lead = rank == 0
    say = (lambda *a, **k: print(*a, **k, flush=True)) if lead else (lambda *a, **k: None)
    torch.manual_seed(args.seed)
    data = data_from_args(args)
    val_items = make_val(data, seed=1234, count_per_snr=2 if args.subset else 6) if lead else None

    # channels-last convolutions run their backward pass about a fifth faster on CPU
    model = M.DfnModel().to(memory_format=torch.channels_last)
    opt = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=1e-4)
    state = {'step': 0, 'best': -1e9, 'audio_seconds': 0.0, 'history': []}
    last = os.path.join(args.run, 'last.pt')
    if os.path.exists(last):
        ck = torch.load(last, weights_only=False)
        model.load_state_dict(ck['model'])
        opt.load_state_dict(ck['opt'])
        state = ck['state']
        say(f"resumed at step {state['step']} best {state['best']:.3f} with {world} workers")
    elif args.init_checkpoint:
        # a branch of an earlier run: it keeps that run's optimiser moments, so the new data
        # continue its descent instead of restarting it
        ck = torch.load(args.init_checkpoint, weights_only=False)
        model.load_state_dict(ck['model'])
        opt.load_state_dict(ck['opt'])
        state['step'] = ck['state']['step']
        state['audio_seconds'] = ck['state']['audio_seconds']
        state['origin_step'] = ck['state']['step']
        say(f"initialised from {args.init_checkpoint} at step {state['step']}")
    elif args.init_table:
        M.load_table(model, np.fromfile(args.init_table, dtype='<f4'))
        state['step'] = args.init_step
        say(f'initialised from {args.init_table} at step {args.init_step}')
    start_step = state['step']
    rng = np.random.default_rng(1000 * args.seed + state['step'] + 7919 * rank)
    n = int(args.seconds * FS) // M.HOP * M.HOP + M.HOP
    params = [p for p in model.parameters()]

    def save():
        if not all(torch.isfinite(p).all() for p in params):
            say('parameters not finite: checkpoint not written')
            return
        tmp = last + '.tmp'
        torch.save({'model': model.state_dict(), 'opt': opt.state_dict(), 'state': state,
                    'args': vars(args)}, tmp)
        os.replace(tmp, last)

    def agree(flag):
        """True on every worker when it is true on the lead (timers differ per process)."""
        if world == 1:
            return flag
        t = torch.tensor([1.0 if flag else 0.0])
        dist.broadcast(t, 0)
        return bool(t.item())

    t_start = time.time()
    t_ck = t_val = time.time()
    run_loss = 0.0
    while time.time() - t_start < args.max_hours * 3600:
        if args.max_steps and state['step'] - state.get('origin_step', args.init_step) >= args.max_steps:
            if lead:
                save()
            say(f"stopped at step {state['step']}")
            break
        mixes = [data.mixture(n, rng) for _ in range(args.batch)]
        clean = np.stack([m[0] for m in mixes])
        noisy = np.stack([m[1] for m in mixes])
        full_band = torch.tensor([m[2] for m in mixes])
        erb, dr, di, xr, xi, sr, si = batch_tensors(noisy, clean)
        yr, yi, hr, hi = model.enhance(erb, dr, di, xr, xi, with_gains=True)
        T2 = yr.shape[1]
        sr, si = sr[:, :T2], si[:, :T2]
        fmask = torch.where(full_band[:, None], torch.ones(1, M.BINS),
                            (torch.arange(M.BINS) <= 80).float()[None, :])[:, None, :]
        l_spec = compressed_loss(yr, yi, sr, si, fmask)
        y = M.synth(yr, yi)
        s = M.synth(sr, si)
        l_mr = mr_stft_loss(y, s, full_band)
        loss = 100 * (l_spec + l_mr)
        if args.gains_loss > 0:
            # The band gains on their own must already clean the spectrum, so
            # that the deep filter refines a good estimate instead of doing
            # all of the suppression.
            loss = loss + 100 * args.gains_loss * compressed_loss(hr, hi, sr, si, fmask)
        if args.onset_loss > 0:
            # Onsets are a few frames among many: without their own term the gains react late
            # and the first syllable after a pause is lost.
            on = onset_frames(sr, si)
            if bool(on.any()):
                one = torch.ones(1)
                loss = loss + 100 * args.onset_loss * (
                    compressed_loss(yr[on], yi[on], sr[on], si[on], one)
                    + compressed_loss(hr[on], hi[on], sr[on], si[on], one))
        if args.harm_loss > 0:
            loss = loss + 100 * args.harm_loss * harm_loss(xr[:, :T2], xi[:, :T2], sr, si, (hr, hi),
                                                           (yr, yi))
        if args.sdr_loss > 0:
            # The spectral losses are compressed, so they weigh quiet bins far more than the
            # waveform error does; on nearly clean input the output then lost several dB of
            # SI-SDR to low-frequency distortion. Mixtures without speech have no SI-SDR.
            voiced = (s ** 2).mean(-1) > 1e-10
            if bool(voiced.any()):
                loss = loss - args.sdr_loss * band_si_sdr(s[voiced], y[voiced], FS / 2).mean()
        # warm-up from the start of a run and again after every resume (fresh worker count)
        lr = args.lr * min(1.0, (state['step'] + 1) / 50,
                        (state['step'] - start_step + 1) / max(1, args.resume_warmup))
        for g in opt.param_groups:
            g['lr'] = lr
        opt.zero_grad()
        ok = bool(torch.isfinite(loss))
        if ok:
            loss.backward()
        # every worker must take part in the reduction, so a bad batch contributes zeros
        flat = torch.cat([(p.grad if p.grad is not None else torch.zeros_like(p)).reshape(-1)
                          for p in params]) if ok else torch.zeros(sum(p.numel() for p in params))
        good = torch.tensor([1.0 if ok and torch.isfinite(flat).all() else 0.0])
        if not good.item():
            flat.zero_()
        if world > 1:
            dist.all_reduce(flat)
            dist.all_reduce(good)
        if good.item() == 0:
            say(f"step {state['step']}: no finite gradient, step skipped")
            continue
        flat /= good.item()
        pos = 0
        for p in params:
            k = p.numel()
            p.grad = flat[pos:pos + k].view_as(p).clone()
            pos += k
        norm = torch.nn.utils.clip_grad_norm_(params, 1.0)
        if not torch.isfinite(norm):
            say(f"step {state['step']}: non-finite gradient, batch skipped")
            continue
        opt.step()
        state['step'] += 1
        state['audio_seconds'] += args.batch * args.seconds * good.item()
        run_loss += float(loss) if ok else 0.0
        if state['step'] % 5 == 0:
            el = time.time() - t_start
            say(f"step {state['step']} loss {run_loss / 5:.4f} audio {state['audio_seconds'] / 3600:.2f} h "
                f"elapsed {el / 60:.1f} min")
            run_loss = 0.0
        now = time.time()
        if agree(now - t_ck > args.checkpoint_minutes * 60):
            if lead:
                save()
            t_ck = now
        if agree(now - t_val > args.validate_minutes * 60):
            t_val = now
            if lead:
                # the other workers wait at the barrier meanwhile: use their cores
                torch.set_num_threads(max(args.threads, world))
                ref = recalibrated(model, data, seed=state['step'])
                v = validate(ref, val_items)
                torch.set_num_threads(args.threads)
                v['step'] = state['step']
                state['history'].append(v)
                say('validation', json.dumps(v))
                # every validated table is kept, for listening and the full evaluation
                os.makedirs(os.path.join(args.run, 'tables'), exist_ok=True)
                M.export_table(ref, os.path.join(args.run, 'tables', f"step{state['step']}.bin"))
                if v['score'] > state['best']:
                    state['best'] = v['score']
                    M.export_table(ref, os.path.join(args.run, 'dfn_weights.bin.tmp'))
                    os.replace(os.path.join(args.run, 'dfn_weights.bin.tmp'),
                               os.path.join(args.run, 'dfn_weights.bin'))
                    with open(os.path.join(args.run, 'best.json'), 'w') as f:
                        json.dump(v, f)
                    say('exported new best')
                save()
            if world > 1:
                dist.barrier()


if __name__ == '__main__':
    main()
