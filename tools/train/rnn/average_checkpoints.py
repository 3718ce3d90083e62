#!/usr/bin/python3
"""Averages the model parameters of several checkpoints of one run and writes a
checkpoint export.py reads.

  /usr/bin/python3 tools/train/rnn/average_checkpoints.py --out /work/runs/rnn3b/cand/avg1600_2360.pt \
      --run /work/runs/rnn3b --steps 1600:2360:80

  /usr/bin/python3 tools/train/rnn/average_checkpoints.py --out avg.pt a.pt b.pt c.pt

  /usr/bin/python3 tools/train/rnn/average_checkpoints.py --out blend.pt --weights 2,1 \
      src/denoise/weights/rnn_model_default.bin /work/runs/rnn37/steps/step640.pt

--steps first:last:every takes <run>/steps/step<N>.pt; a .bin is a packed table
(the engine's file, as train.py --init-model reads it). --weights gives each
input its weight (default all 1), e.g. to pull a fine-tune part of the way back
towards the table it started from. The mean of nearby points of
one run's path often sits in a flatter part of the loss than any single one. The
optimiser state is left out; the mean stays within the +-0.499 every weight is
clipped to, so it quantises like a trained checkpoint."""
import argparse
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from model import RnnDenoiser  # noqa: E402
from train import load_packed  # noqa: E402


def checkpoint_paths(args):
    paths = list(args.checkpoints)
    if args.steps:
        first, last, every = (int(x) for x in args.steps.split(":"))
        paths += [os.path.join(args.run, "steps", f"step{s}.pt") for s in range(first, last + 1, every)]
    if len(paths) < 2:
        raise SystemExit("give at least two checkpoints")
    if os.environ.get("VLM_TRAIN_SMOKE"):
        # a smoke run trains a few steps only: a kept step it never reached stands for its run's last state
        paths = [p if os.path.exists(p) or os.path.basename(os.path.dirname(p)) != "steps"
                 else os.path.join(os.path.dirname(os.path.dirname(p)), "last.pt") for p in paths]
    missing = [p for p in paths if not os.path.exists(p)]
    if missing:
        raise SystemExit("missing: " + ", ".join(missing))
    return paths


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--out", required=True)
    p.add_argument("--run", default="/work/runs/rnn3b")
    p.add_argument("--steps", help="first:last:every, from <run>/steps")
    p.add_argument("--weights", help="comma-separated weight of each input, in order (default all 1)")
    p.add_argument("checkpoints", nargs="*")
    args = p.parse_args()
    paths = checkpoint_paths(args)
    weights = [float(w) for w in args.weights.split(",")] if args.weights else [1.0] * len(paths)
    if len(weights) != len(paths) or min(weights) < 0 or sum(weights) <= 0:
        raise SystemExit(f"{len(weights)} weights for {len(paths)} inputs (each at least 0, some above)")

    total, steps = None, []
    for path, weight in zip(paths, weights):
        if path.endswith(".bin"):
            packed = RnnDenoiser()
            load_packed(packed, path)
            state, step = packed.state_dict(), None
        else:
            ck = torch.load(path, map_location="cpu")
            state, step = ck["model"], ck.get("step")
        steps.append(step)
        if total is None:
            total = {k: weight * v.detach().double() for k, v in state.items()}
        else:
            if state.keys() != total.keys():
                raise SystemExit(f"{path}: another model's parameters")
            for k, v in state.items():
                total[k] += weight * v.double()
    mean = {k: (v / sum(weights)).float() for k, v in total.items()}

    model = RnnDenoiser()
    model.load_state_dict(mean)  # same shapes as the engine's model, or this fails
    model.clip_weights()
    torch.save({"model": model.state_dict(), "step": max(s or 0 for s in steps), "averaged": paths,
                "weights": weights}, args.out)
    print(f"wrote {args.out}: mean of {len(paths)} inputs, weights {args.weights or 'equal'} "
          f"(steps {', '.join(str(s) for s in steps)})")


if __name__ == "__main__":
    main()
