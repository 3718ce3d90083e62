#!/usr/bin/python3
"""Checks that training's copy of the engine's Wiener-type floor (train.py:
band_energies, wiener_floor) gives the engine's floors: the feature tool's
--floor mode runs the core's own steps on a test signal and prints, per frame,
the features, the network's gains and voice probability, the core's floors and
band energies; the training code gets only the features and the voice
probability, as in training, and must give the same floors.

  /usr/bin/python3 tools/train/rnn/floor_check.py [--tool build/vellamund_rnn_features] [--seconds 30]

The signal: voiced bursts (harmonics on a gliding pitch, a formant tilt) from
the first frames on, while the noise is being learned, in noise whose level and
colour change, and a stretch band-limited to 8 kHz (empty top bands, where the
feature step raises the log spectrum to its floor). It passes when (1) the training's floor recursion, given the core's
band energies and voice probabilities, gives the core's floors, and (2) the band
energies training reads back from the features are the core's wherever the
feature step did not raise a band's log spectrum to its floor. Where it did (a
band 15 dB below its lower neighbour or 70 dB below the loudest, as the empty top
bands of a band-limited talker), the features hold only an upper bound of the
energy, and the floors that follow from it (there and after it, through the
noise estimate) are printed, not judged: a stream that turns full-band after a
band-limited stretch opens its top bands' floors in the engine at once, in
training a little later."""
import argparse
import os
import subprocess
import sys

import numpy as np
import torch
from scipy import signal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common as C  # noqa: E402
from train import band_energies, wiener_floor  # noqa: E402

RECORD = 131
# A floor is p sqrt(1 - 10 N / E): where the share under the root is tiny, float
# rounding of E and N moves the root by far more than it moves the share.
TOLERANCE = 2e-3
# float32 features: the log spectrum comes back to about 1e-6
ENERGY_TOLERANCE = (2e-5, 1e-6)  # relative, absolute


def raised_bands(features):
    """Bands whose log spectrum the feature step raised to its floor (the largest so
    far less 7, or the band below less 1.5), found on the features' own log spectrum."""
    log = np.log10(0.01 + band_energies(torch.from_numpy(features.copy())).double().numpy())
    raised = np.zeros(log.shape, bool)
    log_max = np.full(len(log), -2.0)
    follow = np.full(len(log), -2.0)
    for i in range(log.shape[1]):
        raised[:, i] = log[:, i] <= np.maximum(log_max - 7.0, follow - 1.5) + 1e-4
        log_max = np.maximum(log_max, log[:, i])
        follow = np.maximum(follow - 1.5, log[:, i])
    return raised


def test_signal(rng, seconds):
    n = int(seconds * C.RATE) // C.FRAME * C.FRAME
    t = np.arange(n) / C.RATE
    voice = np.zeros(n)
    pos = int(0.02 * C.RATE)  # voice from the first frames, while the noise is being learned
    while pos < n:
        length = min(int(rng.uniform(0.25, 1.2) * C.RATE), n - pos)
        f0 = rng.uniform(90, 240) * (1 + 0.15 * np.sin(2 * np.pi * rng.uniform(0.5, 3) * t[:length]))
        phase = 2 * np.pi * np.cumsum(f0) / C.RATE
        burst = sum(np.sin(k * phase) / k ** 0.7 for k in range(1, 60) if k * 240 < 20000)
        envelope = np.sin(np.pi * np.arange(length) / length) ** 0.5
        voice[pos:pos + length] += burst * envelope * 10 ** (rng.uniform(-6, 6) / 20)
        pos += length + int(rng.uniform(0.1, 1.0) * C.RATE)
    voice = signal.lfilter([1.0, -0.6], [1.0, -1.6, 0.8], voice)  # a formant near 800 Hz
    noise = C.coloured_noise(rng, n, 1.0) * C.level_envelope(rng, n, 8)
    noise[n // 2:] = C.coloured_noise(rng, n - n // 2, 0.3)[: n - n // 2] * C.level_envelope(rng, n - n // 2, 4)
    voice *= C.SPEECH_LEVEL / C.active_rms(voice)
    x = voice + noise * C.SPEECH_LEVEL * 10 ** (-rng.uniform(5, 15) / 20)
    cut = slice(int(0.6 * n), int(0.8 * n))
    x[cut] = signal.sosfiltfilt(signal.ellip(8, 0.1, 80, 7760, fs=C.RATE, output="sos"), x[cut])
    return x.astype(np.float32)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--tool", default=C.feature_tool_path())
    ap.add_argument("--seconds", type=float, default=30.0)
    ap.add_argument("--seed", type=int, default=36)
    args = ap.parse_args()
    if not os.path.exists(args.tool):
        raise SystemExit(f"{args.tool} missing: cmake --build build -j3 --target vellamund_rnn_features")
    x = test_signal(np.random.default_rng(args.seed), args.seconds)
    out = subprocess.run([args.tool, "--floor"], input=x.tobytes(), stdout=subprocess.PIPE, check=True).stdout
    rec = np.frombuffer(out, dtype=np.float32).reshape(-1, RECORD)
    features, network, vad = rec[:, :42], rec[:, 42:64], rec[:, 64:65]
    floor, held, energy = rec[:, 65:87], rec[:, 87:109], rec[:, 109:131]

    ours_energy = band_energies(torch.from_numpy(features.copy())[None])
    ours = wiener_floor(ours_energy, torch.from_numpy(vad.copy())[None])[0].numpy()
    ours_held = np.maximum(network, ours)
    # the same floor from the core's own energies: the recursion alone
    exact = wiener_floor(torch.from_numpy(energy.copy())[None], torch.from_numpy(vad.copy())[None])[0].numpy()

    frames = len(rec)
    set_floor = floor > 0
    raised = raised_bands(features)
    error = np.abs(ours_energy[0].numpy().astype(np.float64) - energy)
    energy_bad = (error > ENERGY_TOLERANCE[0] * energy + ENERGY_TOLERANCE[1]) & ~raised
    print(f"{frames} frames, voice probability {vad.min():.2f} .. {vad.max():.2f} (mean {vad.mean():.2f}), "
          f"a floor set on {set_floor.mean() * 100:.1f} % of bands, raising the gain on "
          f"{(held > network).mean() * 100:.1f} %")
    print(f"band energies from the features: {int(energy_bad.sum())} of {(~raised).sum()} beyond tolerance "
          f"(largest relative error {(error / np.maximum(energy, 1e-2))[~raised].max():.1e}); "
          f"{raised.mean() * 100:.1f} % raised to the log spectrum's floor")
    good = not energy_bad.any() and set_floor.mean() > 0.05 and vad.max() > 0.9 and vad.min() < 0.1
    for label, a, b, judged in (("floors from the core's energies", exact, floor, True),
                                ("floors from the features", ours, floor, False),
                                ("gains after the floor, from the features", ours_held, held, False)):
        d = np.abs(a - b)
        where = np.unravel_index(np.argmax(d), d.shape)
        print(f"{label}: largest difference {d.max():.2e} (frame {where[0]}, band {where[1]}), "
              f"mean {d.mean():.1e}, {int((d > TOLERANCE).sum())} of {d.size} beyond {TOLERANCE}"
              f"{'' if judged else ' (not judged)'}")
        good &= not judged or d.max() <= TOLERANCE
    print("PASS" if good else "FAIL")
    return 0 if good else 1


if __name__ == "__main__":
    sys.exit(main())
