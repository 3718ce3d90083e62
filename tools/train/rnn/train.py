#!/usr/bin/python3
"""Trains the recurrent denoiser on the shards of make_data.py.

Resumable: the latest state is in <run>/last.pt and is picked up on start; the
best model by validation loss is kept in <run>/best.pt. Shards that appear in
the data folder while training runs join at the next epoch.

  OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 nohup /usr/bin/python3 tools/train/rnn/train.py \
      --data /work/runs/rnn/data --val /work/runs/rnn/val --run /work/runs/rnn > /work/runs/rnn/train.log 2>&1 &
"""
import argparse
import glob
import math
import os
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from model import RnnDenoiser  # noqa: E402


def load_shards(folder):
    files = sorted(glob.glob(os.path.join(folder, "*.npz")))
    files = [f for f in files if not f.endswith(".tmp.npz")]
    f, g, v = [], [], []
    for path in files:
        with np.load(path) as d:
            f.append(d["features"])
            g.append(d["gains"])
            v.append(d["vad"])
    if not f:
        return None, 0
    return (np.concatenate(f), np.concatenate(g).astype(np.float32), np.concatenate(v).astype(np.float32)), len(files)


# Onsets: the first frames of voice after a pause (kept frames only: frames the core
# judges silent never reach the network, so a pause in digital silence is not seen).
ONSET_PAUSE = 10   # frames (100 ms) without voice before
ONSET_LENGTH = 4   # frames (40 ms) counted as the onset
# Bands from 8 kHz up: speech there is weak and easily taken for noise.
HIGH_BAND = 17
SPEECH_TARGET = 0.95  # a band this close to clean is speech, not a noise estimate
# Bands where speech and noise share the energy: an error in the square-root domain
# there is a larger error of the output's amplitude than the same error near zero.
MID_TARGETS = (0.1, 0.9)
# What the engine does with the network's gains before it applies them: bands from
# 8 kHz up get at least the most open of the bands at 4 to 6.8 kHz, then no band
# falls below RELEASE times its applied gain of the frame before.
PRESENCE_BANDS = (13, 17)
RELEASE = 0.6


BANDS = 22
_DCT = torch.tensor([[math.cos((i + 0.5) * j * math.pi / BANDS) * (math.sqrt(0.5) if j == 0 else 1.0)
                      for j in range(BANDS)] for i in range(BANDS)]) * math.sqrt(2 / BANDS)


def band_energy_share(features):
    """Each band's share of the frame's noisy energy, undone from the features: the
    first six cepstral values are sums over three frames, with their first and second
    differences beside them, so the current frame's follow from the three."""
    s, d1, d2 = features[..., 0:6], features[..., 22:28], features[..., 28:34]
    previous = (s - d2) / 3
    current = (s - previous + d1) / 2
    cep = torch.cat([current, features[..., 6:22]], -1)
    cep = cep + torch.tensor([12.0, 4.0] + [0.0] * (BANDS - 2))
    log_energy = cep @ _DCT.T
    e = torch.pow(10.0, log_energy - log_energy.max(-1, keepdim=True).values)
    return e / e.sum(-1, keepdim=True)


# The engine's Wiener-type floor under the network's gains: where the network hears
# voice (probability p), no band gets less than p sqrt(1 - k N / E), E the smaller of
# the band's noisy energy in this frame and the last, N a noise energy learned where
# the network hears no voice (rising at 0.05, falling at 0.1 a frame, times 1 - p),
# the first frames of a stream learning it as their plain mean and setting no floor.
WIENER_OVER_SUBTRACTION = 10.0
NOISE_RISE = 0.05
NOISE_FALL = 0.1
NOISE_LEARNING_FRAMES = 10


def band_energies(features):
    """The noisy band energies (16-bit scale) the features were computed from: the log
    spectrum log10(0.01 + E) is the inverse transform of the current frame's cepstrum
    (see band_energy_share). Where the feature step raised a band's log spectrum to its
    floor (far below its neighbour or the loudest band) this gives the raised energy;
    such bands are far below the noise the floor compares them with."""
    f = features.double()
    s, d1, d2 = f[..., 0:6], f[..., 22:28], f[..., 28:34]
    previous = (s - d2) / 3
    current = (s - previous + d1) / 2
    cep = torch.cat([current, f[..., 6:22]], -1)
    cep = cep + torch.tensor([12.0, 4.0] + [0.0] * (BANDS - 2), dtype=torch.float64)
    log_spectrum = cep @ _DCT.double().T
    return (torch.pow(10.0, log_spectrum) - 0.01).clamp_min(0).float()


def wiener_floor(energy, vad):
    """The floor the engine sets under the gains for band energies [B, T, 22] and voice
    probabilities [B, T, 1], each sequence from a cleared state as a stream starts;
    0 where it sets none. Float32 step by step, as the engine computes it."""
    with torch.no_grad():
        vad = vad.float()
        noise = torch.zeros_like(energy[:, 0])
        last = torch.zeros_like(energy[:, 0])
        out = []
        for t in range(energy.shape[1]):
            e, p = energy[:, t], vad[:, t]
            held = torch.minimum(e, last)
            last = e
            if t < NOISE_LEARNING_FRAMES:
                out.append(torch.zeros_like(e))
                rate = torch.full_like(e, 1.0 / (t + 1))
            else:
                share = 1.0 - WIENER_OVER_SUBTRACTION * noise / torch.where(held > 0, held, torch.ones_like(held))
                floor = p * torch.sqrt(share.clamp_min(0))
                out.append(torch.where((held > 0) & (share > 0), floor, torch.zeros_like(floor)))
                rate = torch.where(e < noise, NOISE_FALL, NOISE_RISE) * (1.0 - p)
            noise = noise + rate * (e - noise)
        return torch.stack(out, 1)


def applied_gains(gains, floor=None, release=True):
    """The gains the engine applies for the network's gains [B, T, 22]: the high-band
    guard, the Wiener-type floor if given, then the release floor over the sequence
    (from a cleared state, as the engine starts). The maximum passes the gradient to
    the branch it picks, so a gain held up by the release is charged to the frames
    that set it; one held up by the Wiener-type floor is charged to nothing."""
    presence = gains[..., PRESENCE_BANDS[0]:PRESENCE_BANDS[1]].max(-1, keepdim=True).values
    g = torch.cat([gains[..., :HIGH_BAND], torch.maximum(gains[..., HIGH_BAND:], presence)], -1)
    if floor is not None:
        g = torch.maximum(g, floor)
    if not release:
        return g
    out = []
    last = torch.zeros_like(g[:, 0])
    for frame in g.unbind(1):
        last = torch.maximum(frame, RELEASE * last)
        out.append(last)
    return torch.stack(out, 1)


def onset_frames(vad):
    """1 on the first ONSET_LENGTH frames of voice after ONSET_PAUSE frames without."""
    v = vad.reshape(-1) > 0.5
    out = np.zeros(len(v), np.float32)
    quiet = np.concatenate([[0], np.cumsum(~v)])  # voiceless frames before each index
    for i in np.nonzero(v[1:] & ~v[:-1])[0] + 1:
        start = i - ONSET_PAUSE
        if start >= 0 and quiet[i] - quiet[start] == ONSET_PAUSE:
            out[i:i + ONSET_LENGTH] = 1.0
    return out.reshape(vad.shape)


def sequences(data, length, rng):
    offset = int(rng.integers(0, length)) if rng is not None else 0
    count = (len(data[0]) - offset) // length
    sl = slice(offset, offset + count * length)
    return tuple(a[sl].reshape(count, length, -1) for a in data)


# A band this close to 1 is clean speech: any gain below 1 there is harm a listener hears.
CLEAN_TARGET = 0.98


def losses(gains, vad, target_gains, target_vad, onset=None, onset_weight=0.0, speech_weight=0.0, mid_weight=0.0,
           share=None, energy_weight=0.0, harm_weight=0.0, pause_weight=0.0):
    mask = (target_gains >= 0).float()
    t = target_gains.clamp(min=0)
    d = torch.sqrt(gains + 1e-8) - torch.sqrt(t)
    bce = torch.nn.functional.binary_cross_entropy(gains.clamp(1e-6, 1 - 1e-6), t, reduction="none")
    per = d * d + 10 * d ** 4 + 0.01 * bce
    if share is not None and energy_weight > 0:
        # What is heard is the gain times the band's energy: an error in a band that
        # holds most of the frame matters more than one in a band far below it. The
        # mean weight over a frame's bands stays 1.
        per = per * (1 + energy_weight * (BANDS * share - 1))
    if speech_weight > 0:
        # Taking gain off a band that is nearly clean speech is what a listener hears on
        # clean and high-SNR talkers; it weighs more the higher the band.
        high = torch.ones(t.shape[-1])
        high[HIGH_BAND:] = 3.0
        under = torch.relu(-d) * (t >= SPEECH_TARGET).float()
        per = per + speech_weight * high * under * under
    if harm_weight > 0:
        # Do no harm: on clean bands the gain itself should be 1, not merely near the
        # target; the shortfall below 1 costs in the square-root domain like the rest.
        short = torch.relu(1 - torch.sqrt(gains + 1e-8)) * (t >= CLEAN_TARGET).float()
        per = per + harm_weight * short * short
    weight = mask
    if onset is not None and onset_weight > 0:
        # a few frames among many: without their own weight the gains open late
        weight = mask * (1 + onset_weight * onset)
    if pause_weight > 0:
        # where the talker is silent every band is noise: what a gain lets through
        # there is heard as noise in the pauses, nothing of the voice is at stake
        weight = weight * (1 + pause_weight * (1 - target_vad))
    if mid_weight > 0:
        mid = ((t >= MID_TARGETS[0]) & (t <= MID_TARGETS[1])).float()
        weight = weight * (1 + mid_weight * mid)
    gain_loss = (weight * per).sum() / mask.sum().clamp(min=1)
    vad_loss = torch.nn.functional.binary_cross_entropy(vad.clamp(1e-6, 1 - 1e-6), target_vad)
    return gain_loss, vad_loss


def evaluate(model, val, length, trained_gains=None):
    """Validation losses; the fourth figure is the gain loss on the gains training
    judges (trained_gains(gains, vad, features)), by default those the engine applies
    without the Wiener-type floor."""
    if trained_gains is None:
        trained_gains = lambda g, v, f: applied_gains(g)  # noqa: E731
    model.eval()
    seq = sequences(val, length, None)
    total_g = total_v = total_a = 0.0
    correct = count = 0
    with torch.no_grad():
        for i in range(0, len(seq[0]), 64):
            f, g, v = (torch.from_numpy(a[i:i + 64]) for a in seq[:3])
            pg, pv, _ = model(f)
            lg, lv = losses(pg, pv, g, v)
            total_a += losses(trained_gains(pg, pv, f), pv, g, v)[0].item() * len(f)
            total_g += lg.item() * len(f)
            total_v += lv.item() * len(f)
            correct += ((pv > 0.5).float() == v).float().sum().item()
            count += v.numel()
    model.train()
    n = len(seq[0])
    return total_g / n, total_v / n, correct / max(count, 1), total_a / n


def speech_damage(model, val, length):
    """Mean gain (dB) the model takes off bands that are nearly clean speech, below and
    from 8 kHz, and the mean gain against the target on onset frames (dB)."""
    model.eval()
    seq = sequences(val, length, None)
    lo = hi = on = 0.0
    n_lo = n_hi = n_on = 0
    with torch.no_grad():
        for i in range(0, len(seq[0]), 64):
            f, g, v, o = (torch.from_numpy(a[i:i + 64]) for a in seq)
            pg, _, _ = model(f)
            db = 20 * torch.log10(pg.clamp_min(1e-4))
            sp = g >= SPEECH_TARGET
            lo += db[..., :HIGH_BAND][sp[..., :HIGH_BAND]].sum().item()
            n_lo += int(sp[..., :HIGH_BAND].sum())
            hi += db[..., HIGH_BAND:][sp[..., HIGH_BAND:]].sum().item()
            n_hi += int(sp[..., HIGH_BAND:].sum())
            om = (o > 0.5).expand_as(g) & (g > 0.1)
            on += (db - 20 * torch.log10(g.clamp_min(1e-4)))[om].sum().item()
            n_on += int(om.sum())
    model.train()
    return lo / max(n_lo, 1), hi / max(n_hi, 1), on / max(n_on, 1)


def clean_sequences(gains):
    """Sequences [N, T, 22] of which most frames are clean speech or digital quiet: every
    band with a target at least CLEAN_TARGET (what noiseless segments give)."""
    clean = np.all((gains >= CLEAN_TARGET) | (gains < 0), axis=-1)
    return clean.mean(-1) > 0.5


def load_packed(model, path):
    """Weights of a packed int8 model file (clip(round(256 w), -128, 127), export.py's order)."""
    blob = np.fromfile(path, dtype=np.int8)
    pos = 0
    with torch.no_grad():
        for t in model.packed_tensors():
            k = t.numel()
            t.copy_(torch.from_numpy(blob[pos:pos + k].astype(np.float32) / 256).view_as(t))
            pos += k
    if pos != blob.size:
        raise SystemExit(f"{path}: {blob.size} values, the model has {pos}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--data", required=True)
    p.add_argument("--val", required=True)
    p.add_argument("--run", required=True)
    p.add_argument("--seq", type=int, default=400)
    p.add_argument("--batch", type=int, default=64)
    p.add_argument("--lr", type=float, default=2e-3)
    p.add_argument("--decay-steps", type=float, default=3000, help="learning rate halves after this many steps")
    p.add_argument("--epochs", type=int, default=200)
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--save-every", type=int, default=100, help="steps between checkpoints")
    p.add_argument("--init-model", help="start a new run from a packed int8 model (the engine's file)")
    p.add_argument("--onset-weight", type=float, default=0.0,
                   help="extra weight of the gain loss on the first 40 ms of voice after a pause")
    p.add_argument("--speech-weight", type=float, default=0.0,
                   help="weight of the extra loss on gains below nearly clean speech bands (x3 from 8 kHz)")
    p.add_argument("--mid-weight", type=float, default=0.0,
                   help="extra weight of the gain loss on bands whose target is between 0.1 and 0.9")
    p.add_argument("--energy-weight", type=float, default=0.0,
                   help="weight of the gain loss per band by its share of the frame's energy (0 .. 1)")
    p.add_argument("--applied-loss", action="store_true",
                   help="gain loss on the gains as the engine applies them (high-band guard, release floor)")
    p.add_argument("--floor-loss", action="store_true",
                   help="gain loss on the network's gains held up to the engine's Wiener-type floor (computed "
                        "from the features and the model's own voice probability, as the engine does)")
    p.add_argument("--clean-keep", type=float, default=1.0,
                   help="keep this share of the sequences that are mostly noiseless speech (the rest are "
                        "dropped at every epoch), to lower the clean share of a data set")
    p.add_argument("--pause-weight", type=float, default=0.0,
                   help="extra weight of the gain loss on frames without voice (the noise heard in pauses)")
    p.add_argument("--harm-weight", type=float, default=0.0,
                   help="weight of the loss on any gain below 1 where the target is clean (at least 0.98)")
    p.add_argument("--min-shards", type=int, default=1,
                   help="wait for this many training shards before an epoch (the data stage may run beside)")
    p.add_argument("--max-steps", type=int, default=0, help="stop after this many steps in all (0: no limit)")
    p.add_argument("--seed", type=int, default=0,
                   help="seed of the batch order and the initial weights (0: as before the flag existed)")
    p.add_argument("--keep-every", type=int, default=0, help="also keep <run>/steps/step<N>.pt every N steps")
    args = p.parse_args()
    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    os.makedirs(args.run, exist_ok=True)

    model = RnnDenoiser()
    opt = torch.optim.Adam(model.parameters(), lr=args.lr)
    step, epoch, best = 0, 0, math.inf
    last = os.path.join(args.run, "last.pt")
    if os.path.exists(last):
        ck = torch.load(last)
        model.load_state_dict(ck["model"])
        opt.load_state_dict(ck["opt"])
        step, epoch, best = ck["step"], ck["epoch"], ck["best"]
        print(f"resumed at epoch {epoch} step {step} (best validation {best:.4f})", flush=True)
    elif args.init_model:
        load_packed(model, args.init_model)
        print(f"initialised from {args.init_model}", flush=True)
    model.clip_weights()

    val, _ = load_shards(args.val)
    while val is None:
        # the data stage may still be writing the validation shards
        print("waiting for validation data", flush=True)
        time.sleep(30)
        val, _ = load_shards(args.val)
    val = val + (onset_frames(val[2]),)

    def save(path, extra=None):
        ck = {"model": model.state_dict(), "opt": opt.state_dict(), "step": step, "epoch": epoch, "best": best}
        if extra:
            ck.update(extra)
        torch.save(ck, path + ".tmp")
        os.replace(path + ".tmp", path)

    def trained_gains(gains, vad, features):
        floor = wiener_floor(band_energies(features), vad) if args.floor_loss else None
        if args.applied_loss:
            return applied_gains(gains, floor)
        return gains if floor is None else torch.maximum(gains, floor)

    judged = args.applied_loss or args.floor_loss
    while epoch < args.epochs:
        data, shards = load_shards(args.data)
        if data is None or shards < args.min_shards:
            print("waiting for data", flush=True)
            time.sleep(30)
            continue
        # seed 0 orders the batches as before the flag existed
        rng = np.random.default_rng([args.seed, epoch] if args.seed else epoch)
        f, g, v, o = sequences(data + (onset_frames(data[2]),), args.seq, rng)
        order = rng.permutation(len(f))
        if args.clean_keep < 1:
            drop = clean_sequences(g) & (rng.random(len(f)) >= args.clean_keep)
            order = order[~drop[order]]
            print(f"epoch {epoch}: {int(drop.sum())} of {int(clean_sequences(g).sum())} mostly noiseless "
                  f"sequences dropped", flush=True)
        print(f"epoch {epoch}: {shards} shards, {len(f) * args.seq} frames, lr {opt.param_groups[0]['lr']:.2e}", flush=True)
        t0 = time.time()
        run_g = run_v = 0.0
        for b in range(0, len(order) - args.batch + 1, args.batch):
            idx = np.sort(order[b:b + args.batch])
            bf, bg, bv = torch.from_numpy(f[idx]), torch.from_numpy(g[idx]), torch.from_numpy(v[idx])
            for group in opt.param_groups:
                group["lr"] = args.lr / (1 + step / args.decay_steps)
            pg, pv, _ = model(bf)
            if judged:
                pg = trained_gains(pg, pv.detach(), bf)
            share = band_energy_share(bf) if args.energy_weight > 0 else None
            lg, lv = losses(pg, pv, bg, bv, torch.from_numpy(o[idx]), args.onset_weight, args.speech_weight,
                            args.mid_weight, share, args.energy_weight, args.harm_weight, args.pause_weight)
            loss = 10 * lg + 0.5 * lv
            opt.zero_grad()
            loss.backward()
            torch.nn.utils.clip_grad_norm_(model.parameters(), 5.0)
            opt.step()
            model.clip_weights()
            step += 1
            run_g = 0.98 * run_g + 0.02 * lg.item() if step > 1 else lg.item()
            run_v = 0.98 * run_v + 0.02 * lv.item() if step > 1 else lv.item()
            if step % 20 == 0:
                rate = (b + args.batch) * args.seq / (time.time() - t0)
                print(f"step {step} epoch {epoch} batch {b // args.batch}/{len(order) // args.batch} "
                      f"gain {run_g:.4f} vad {run_v:.4f} ({rate:.0f} frames/s)", flush=True)
            if step % args.save_every == 0:
                save(last)
            if args.keep_every and step % args.keep_every == 0:
                os.makedirs(os.path.join(args.run, "steps"), exist_ok=True)
                save(os.path.join(args.run, "steps", f"step{step}.pt"))
            if args.max_steps and step >= args.max_steps:
                break
        epoch += 1
        vg, vv, acc, va = evaluate(model, val, args.seq, trained_gains if judged else None)
        score = 10 * (va if judged else vg) + 0.5 * vv
        lo, hi, on = speech_damage(model, val, args.seq)
        print(f"validation after epoch {epoch}: gain {vg:.4f} vad {vv:.4f} vad accuracy {acc:.3f} score {score:.4f}"
              f" speech bands {lo:.2f} / {hi:.2f} dB onsets {on:.2f} dB applied gain {va:.4f}"
              f" ({time.time() - t0:.0f} s)", flush=True)
        if score < best:
            best = score
            save(os.path.join(args.run, "best.pt"))
            print("new best", flush=True)
        save(last)
        if args.max_steps and step >= args.max_steps:
            print(f"stopped at step {step} (--max-steps)", flush=True)
            break


if __name__ == "__main__":
    main()
