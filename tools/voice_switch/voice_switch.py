#!/usr/bin/python3
"""Measures switching between voice paths on real speech.

Concatenates the first N files of a folder of 48 kHz speech (FLAC), writes
them as raw 32-bit floats and runs vellamund_voice_switch on them, which
prints, per switch and block length, the lowest and highest level of the
switched voice against either path's own output read at the delay heard at
that moment (dB, 20 ms windows, pauses left out), the largest sample step
against the paths' own largest and the longest time the voice took to
settle. -v also lists, on stderr, every window beyond 1 dB or the paths'
largest step; -f compares the denoiser paths with references started afresh
rather than with their own output in the switched chain. 16 kHz speech is
resampled to 48 kHz first.

    voice_switch.py BUILD_DIR SPEECH_DIR [FILES] [-v] [-f]
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
import soundfile
from scipy.signal import resample_poly


def main():
    flags = [a for a in sys.argv[1:] if a in ("-v", "-f")]
    args = [a for a in sys.argv[1:] if a not in ("-v", "-f")]
    build, folder = args[0], args[1]
    count = int(args[2]) if len(args) > 2 else 8
    names = sorted(n for n in os.listdir(folder) if n.endswith(".flac"))[:count]
    parts = []
    for name in names:
        x, rate = soundfile.read(os.path.join(folder, name), dtype="float32", always_2d=True)
        if rate == 16000:
            x = resample_poly(x[:, :1], 3, 1).astype(np.float32)
        elif rate != 48000:
            raise SystemExit(f"{name}: {rate} Hz, not 48000 or 16000")
        parts.append(x[:, 0])
    speech = np.concatenate(parts)
    speech *= 0.3 / max(1e-9, float(np.max(np.abs(speech))))
    with tempfile.NamedTemporaryFile(suffix=".f32", delete=False) as f:
        speech.astype(np.float32).tofile(f)
        path = f.name
    try:
        print(f"{len(names)} files, {len(speech) / 48000:.1f} s of speech")
        subprocess.run([os.path.join(build, "vellamund_voice_switch"), path] + flags, check=True)
    finally:
        os.remove(path)


if __name__ == "__main__":
    main()
