"""The one split between training and evaluation data for both denoisers.

Everything listed here is held out: training never reads it, and the
evaluation (tools/eval_denoise) reads nothing else. Training scripts import
this module (or a copy of it) rather than keeping their own lists, so the two
sides cannot drift apart. Split is by speaker for speech and by file for noise.

Only the standard library is used, so any tool can import it.
"""
import glob
import os

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def _find_data():
    # The shared data sits beside the main checkout; worktrees are one level
    # deeper, so look upwards. VLM_DENOISE_DATA overrides.
    if os.environ.get("VLM_DENOISE_DATA"):
        return os.path.abspath(os.environ["VLM_DENOISE_DATA"])
    d = REPO
    while True:
        cand = os.path.join(os.path.dirname(d), "shared", "data", "denoise")
        if os.path.isdir(cand) or os.path.dirname(d) == d:
            return cand
        d = os.path.dirname(d)


DATA = _find_data()

# Full-band speakers (fullband/speech/spkNN_*.flac) kept for evaluation: 8 of
# the 27 speakers present, about 260 s of the 1765 s, a spread of voice pitch
# (spk26 and spk40 are the highest voices). spk01 and spk02 hold most of the
# data and stay in training.
HELD_OUT_SPEAKERS = [
    "spk05", "spk09", "spk12", "spk14", "spk15", "spk19", "spk26", "spk40",
]

# Full-band noise files (fullband/noise, by stem) kept for evaluation, 11 of
# 33, each kind still represented in training by its neighbours.
HELD_OUT_FULLBAND_NOISE = [
    "blanket_coffee-shop",       # cafe
    "ambient_amb_trade_12",      # market crowd
    "ambient_amb_port_11",       # port crowd
    "ambient_amb_farm_12",       # farm crowd
    "blanket_city",              # street
    "blanket_rain",              # weather
    "blanket_wind",              # weather
    "ambient_river_med_21",      # water
    "ambient_wave_21",           # water
    "ambient_waterfall_31",      # stationary-ish
    "blanket_summer-night",      # stationary-ish (insects)
]

# 16 kHz-era noise files (noise/, by stem): the union of what the neural and
# the recurrent trainers held out before this module existed.
HELD_OUT_NOISE = [
    "speechcommands_running_tap",
    "berlin_street_2",
    "berlin_street_3",
    "household_aircon_1",
    "household_dishwasher_0",
]

# The 16 kHz corpus's evaluation speakers live in their own folder.
EVAL_SPEECH_DIR = os.path.join(DATA, "speech", "eval")

# Kind of every held-out noise, for per-kind reporting.
NOISE_KIND = {
    "blanket_coffee-shop": "cafe",
    "ambient_amb_trade_12": "crowd",
    "ambient_amb_port_11": "crowd",
    "ambient_amb_farm_12": "crowd",
    "blanket_city": "street",
    "berlin_street_2": "street",
    "berlin_street_3": "street",
    "blanket_rain": "weather",
    "blanket_wind": "weather",
    "ambient_river_med_21": "water",
    "ambient_wave_21": "water",
    "speechcommands_running_tap": "water",
    "ambient_waterfall_31": "stationary",
    "blanket_summer-night": "stationary",
    "household_aircon_1": "stationary",
    "household_dishwasher_0": "stationary",
}


def stem(path):
    return os.path.splitext(os.path.basename(path))[0]


def speaker(path):
    """spkNN of a full-band speech file."""
    return stem(path).split("_", 1)[0]


def is_held_out(path):
    """True for any data file that training must not read."""
    p = os.path.abspath(path)
    s = stem(p)
    if os.sep + os.path.join("speech", "eval") + os.sep in p:
        return True
    if os.sep + os.path.join("fullband", "speech") + os.sep in p:
        return speaker(p) in HELD_OUT_SPEAKERS
    return s in HELD_OUT_FULLBAND_NOISE or s in HELD_OUT_NOISE


def fullband_speech_files(held_out):
    files = sorted(glob.glob(os.path.join(DATA, "fullband", "speech", "*.flac")))
    return [f for f in files if (speaker(f) in HELD_OUT_SPEAKERS) == held_out]


def fullband_noise_files(held_out):
    files = sorted(glob.glob(os.path.join(DATA, "fullband", "noise", "*.ogg")))
    return [f for f in files if (stem(f) in HELD_OUT_FULLBAND_NOISE) == held_out]


def noise_files(held_out):
    """The 16 kHz-era noise folder (some files are 44.1 kHz) split by file."""
    files = sorted(glob.glob(os.path.join(DATA, "noise", "*.flac")))
    return [f for f in files if (stem(f) in HELD_OUT_NOISE) == held_out]


def speech_files(held_out):
    """The 16 kHz corpus: speech/eval when held out, speech/train otherwise."""
    split = "eval" if held_out else "train"
    return sorted(glob.glob(os.path.join(DATA, "speech", split, "*.flac")))


if __name__ == "__main__":
    for name, files in (
        ("full-band speech", fullband_speech_files(True)),
        ("full-band noise", fullband_noise_files(True)),
        ("noise", noise_files(True)),
        ("16 kHz speech", speech_files(True)),
    ):
        print(f"held out {name}: {len(files)} files")
    missing = [n for n in HELD_OUT_FULLBAND_NOISE + HELD_OUT_NOISE
               if n not in {stem(f) for f in fullband_noise_files(True) + noise_files(True)}]
    if missing:
        raise SystemExit(f"listed but not found: {missing}")
