#!/usr/bin/python3
"""Double-precision reference of the recurrent denoiser's feature step (input
high-pass, analysis, pitch analysis, 42 features), written independently of
the engine from the same description. Writes the golden feature file the C++
tests compare the engine's single-precision features against:

  /usr/bin/python3 tools/train/rnn/reference_features.py

File layout (little endian): int32 frames; frames*480 float32 input samples
(16-bit scale); frames*42 float64 features; frames int32 silent flags;
frames int32 pitch periods."""
import math
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common as C  # noqa: E402

OUT = os.path.join(C.REPO, "tests", "denoise", "data", "rnn_golden_features.bin")
EDGES = np.array([0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 20, 24, 28, 34, 40, 48, 60, 78, 100]) * 4
NB = 22
WINDOW = np.sin(0.5 * np.pi * np.sin(0.5 * np.pi * (np.arange(480) + 0.5) / 480) ** 2)
FULL_WINDOW = np.concatenate([WINDOW, WINDOW[::-1]])
DCT = np.array([[math.cos((i + 0.5) * j * math.pi / NB) * (math.sqrt(0.5) if j == 0 else 1.0) for j in range(NB)] for i in range(NB)])
SECOND_CHECK = [0, 0, 3, 2, 3, 2, 5, 2, 3, 2, 3, 2, 5, 2, 3, 2]


def band_sum(v):
    s = np.zeros(NB)
    for i in range(NB - 1):
        w = EDGES[i + 1] - EDGES[i]
        f = np.arange(w) / w
        seg = v[EDGES[i]:EDGES[i] + w]
        s[i] += np.sum((1 - f) * seg)
        s[i + 1] += np.sum(f * seg)
    s[0] *= 2
    s[-1] *= 2
    return s


def spectrum(x960):
    return np.fft.fft(x960 * FULL_WINDOW)[:481] / 960


def dct(v):
    return math.sqrt(2 / NB) * (v @ DCT)


def lpc(ac, order):
    a = np.zeros(order)
    err = ac[0]
    if ac[0] == 0:
        return a
    for i in range(order):
        rr = sum(a[j] * ac[i - j] for j in range(i)) + ac[i + 1]
        r = -rr / err
        a[i] = r
        for j in range((i + 1) >> 1):
            t1, t2 = a[j], a[i - 1 - j]
            a[j] = t1 + r * t2
            a[i - 1 - j] = t2 + r * t1
        err -= r * r * err
        if err < 0.001 * ac[0]:
            break
    return a


def downsample(x):
    n = len(x) // 2
    lp = np.zeros(n)
    i = np.arange(1, n)
    lp[1:] = 0.5 * (0.5 * (x[2 * i - 1] + x[2 * i + 1]) + x[2 * i])
    lp[0] = 0.5 * (0.5 * x[1] + x[0])
    ac = np.array([np.dot(lp[k:], lp[:n - k]) for k in range(5)])
    ac[0] *= 1.0001
    for k in range(1, 5):
        ac[k] -= ac[k] * (0.008 * k) ** 2
    a = lpc(ac, 4) * 0.9 ** np.arange(1, 5)
    c = [a[0] + 0.8, a[1] + 0.8 * a[0], a[2] + 0.8 * a[1], a[3] + 0.8 * a[2], 0.8 * a[3]]
    y = lp.copy()
    for k in range(5):
        y[k + 1:] += c[k] * lp[:n - k - 1]
    return y


def best_two(xcorr, y, n, lags):
    syy = 1 + np.dot(y[:n], y[:n])
    num, den, best = [-1.0, -1.0], [0.0, 0.0], [0, 1]
    for i in range(lags):
        if xcorr[i] > 0:
            v = (xcorr[i] * 1e-12) ** 2
            if v * den[1] > num[1] * syy:
                if v * den[0] > num[0] * syy:
                    num[1], den[1], best[1] = num[0], den[0], best[0]
                    num[0], den[0], best[0] = v, syy, i
                else:
                    num[1], den[1], best[1] = v, syy, i
        syy = max(1.0, syy + y[i + n] ** 2 - y[i] ** 2)
    return best


def search(xlp, y, length, span):
    x4, y4 = xlp[0:length // 2:2], y[0:(length + span) // 2:2]
    xc = np.array([np.dot(x4, y4[i:i + length // 4]) for i in range(span // 4)])
    b = best_two(xc, y4, length // 4, span // 4)
    xc = np.zeros(span // 2)
    for i in range(span // 2):
        if abs(i - 2 * b[0]) > 2 and abs(i - 2 * b[1]) > 2:
            continue
        xc[i] = max(-1.0, np.dot(xlp[:length // 2], y[i:i + length // 2]))
    b = best_two(xc, y, length // 2, span // 2)
    off = 0
    if 0 < b[0] < span // 2 - 1:
        a, m, c = xc[b[0] - 1], xc[b[0]], xc[b[0] + 1]
        if c - a > 0.7 * (m - a):
            off = 1
        elif a - c > 0.7 * (m - c):
            off = -1
    return 2 * b[0] - off


def gain(xy, xx, yy):
    return xy / math.sqrt(1 + xx * yy)


def remove_doubling(xd, t0, prev_period, prev_gain):
    big, small, n = 384, 30, 480
    t0 //= 2
    prev_period //= 2
    x = xd[big:]

    def back(k, m=n):  # x[-k .. -k+m)
        return xd[big - k:big - k + m]
    t0 = min(t0, big - 1)
    xx = np.dot(x, x)
    xy = np.dot(x, back(t0))
    e = np.zeros(big + 1)
    e[0] = xx
    yy = xx
    for i in range(1, big + 1):
        yy += xd[big - i] ** 2 - x[n - i] ** 2
        e[i] = max(0.0, yy)
    best_xy, best_yy = xy, e[t0]
    g0 = g = gain(xy, xx, e[t0])
    t = t0
    for k in range(2, 16):
        t1 = (2 * t0 + k) // (2 * k)
        if t1 < small:
            break
        if k == 2:
            t1b = t0 if t1 + t0 > big else t0 + t1
        else:
            t1b = (2 * SECOND_CHECK[k] * t0 + k) // (2 * k)
        cxy = 0.5 * (np.dot(x, back(t1)) + np.dot(x, back(t1b)))
        cyy = 0.5 * (e[t1] + e[t1b])
        g1 = gain(cxy, xx, cyy)
        if abs(t1 - prev_period) <= 1:
            cont = prev_gain
        elif abs(t1 - prev_period) <= 2 and 5 * k * k < t0:
            cont = 0.5 * prev_gain
        else:
            cont = 0.0
        thr = max(0.4, 0.85 * g0 - cont) if t1 < 3 * small else max(0.3, 0.7 * g0 - cont)
        if g1 > thr:
            best_xy, best_yy, t, g = cxy, cyy, t1, g1
    best_xy = max(0.0, best_xy)
    pg = 1.0 if best_yy <= best_xy else best_xy / (best_yy + 1)
    c = [np.dot(x, back(t + k - 1)) for k in range(3)]
    if c[2] - c[0] > 0.7 * (c[1] - c[0]):
        off = 1
    elif c[0] - c[2] > 0.7 * (c[1] - c[2]):
        off = -1
    else:
        off = 0
    return max(60, 2 * t + off), min(pg, g)


class Reference:
    def __init__(self):
        self.hp = [0.0, 0.0]
        self.analysis = np.zeros(480)
        self.history = np.zeros(1728)
        self.period, self.pgain = 0, 0.0
        self.ceps = np.zeros((8, NB))
        self.index = 0

    def frame(self, x):
        y = np.zeros(480)
        b, a = (-2.0, 1.0), (-1.99599, 0.996)
        for i, v in enumerate(x):
            y[i] = v + self.hp[0]
            self.hp[0] = self.hp[1] + b[0] * v - a[0] * y[i]
            self.hp[1] = b[1] * v - a[1] * y[i]
        X = spectrum(np.concatenate([self.analysis, y]))
        self.analysis = y
        ex = band_sum(np.abs(X) ** 2)
        self.history = np.concatenate([self.history[480:], y])
        lp = downsample(self.history)
        idx = search(lp[384:], lp, 960, 588)
        self.period, self.pgain = remove_doubling(lp, 768 - idx, self.period, self.pgain)
        P = spectrum(self.history[768 - self.period:768 - self.period + 960])
        ep = band_sum(np.abs(P) ** 2)
        exp = band_sum(X.real * P.real + X.imag * P.imag) / np.sqrt(0.001 + ex * ep)
        f = np.zeros(42)
        f[34:40] = dct(exp)[:6]
        f[34] -= 1.3
        f[35] -= 0.9
        f[40] = 0.01 * (self.period - 300)
        log_max = follow = -2.0
        ly = np.zeros(NB)
        for i in range(NB):
            v = math.log10(0.01 + ex[i])
            v = max(log_max - 7, max(follow - 1.5, v))
            ly[i] = v
            log_max = max(log_max, v)
            follow = max(follow - 1.5, v)
        if np.sum(ex) < 0.04:
            return np.zeros(42), 1
        f[:22] = dct(ly)
        f[0] -= 12
        f[1] -= 4
        c0 = self.index
        self.ceps[c0] = f[:22]
        c1, c2 = self.ceps[(c0 - 1) % 8], self.ceps[(c0 - 2) % 8]
        cur = self.ceps[c0]
        self.index = (c0 + 1) % 8
        f[:6] = cur[:6] + c1[:6] + c2[:6]
        f[22:28] = cur[:6] - c2[:6]
        f[28:34] = cur[:6] - 2 * c1[:6] + c2[:6]
        dist = np.array([[np.sum((self.ceps[i] - self.ceps[j]) ** 2) if i != j else 1e15 for j in range(8)] for i in range(8)])
        f[41] = np.sum(np.minimum(dist.min(axis=1), 1e15)) / 8 - 2.1
        return f, 0


def golden_input(frames):
    """A voiced sound with a gliding 120-180 Hz pitch, a pause and noise."""
    rng = np.random.default_rng(42)
    n = frames * 480
    t = np.arange(n) / 48000
    f0 = 150 + 30 * np.sin(2 * np.pi * 0.7 * t)
    phase = 2 * np.pi * np.cumsum(f0) / 48000
    voiced = sum(np.sin(k * phase) / k for k in range(1, 30))
    env = 0.2 + 0.8 * np.clip(np.sin(2 * np.pi * 1.5 * t) * 2, 0, 1)
    x = 4000 * voiced * env + 200 * rng.standard_normal(n)
    x[:3 * 480] = 0.0  # digital silence first: the silent path
    return x.astype(np.float32)


def main():
    frames = 40
    x = golden_input(frames)
    ref = Reference()
    feats, silent, periods = [], [], []
    for k in range(frames):
        f, s = ref.frame(x[k * 480:(k + 1) * 480].astype(np.float64))
        feats.append(f)
        silent.append(s)
        periods.append(ref.period)
    with open(OUT, "wb") as fh:
        fh.write(struct.pack("<i", frames))
        fh.write(x.astype("<f4").tobytes())
        fh.write(np.array(feats).astype("<f8").tobytes())
        fh.write(np.array(silent, dtype="<i4").tobytes())
        fh.write(np.array(periods, dtype="<i4").tobytes())
    print(f"wrote {OUT}: {frames} frames, periods {periods}")


if __name__ == "__main__":
    main()
