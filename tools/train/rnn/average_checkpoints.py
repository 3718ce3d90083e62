#!/usr/bin/python3
"""Averages the model parameters of several checkpoints of one run and writes a
checkpoint export.py reads.

  /usr/bin/python3 tools/train/rnn/average_checkpoints.py --out /work/runs/rnn3b/cand/avg1600_2360.pt \
      --run /work/runs/rnn3b --steps 1600:2360:80

  /usr/bin/python3 tools/train/rnn/average_checkpoints.py --out avg.pt a.pt b.pt c.pt

--steps first:last:every takes <run>/steps/step<N>.pt. The mean of nearby points of
one run's path often sits in a flatter part of the loss than any single one. The
optimiser state is left out; the mean stays within the +-0.499 every weight is
clipped to, so it quantises like a trained checkpoint."""
import argparse
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from model import RnnDenoiser  # noqa: E402


def checkpoint_paths(args):
    paths = list(args.checkpoints)
    if args.steps:
        first, last, every = (int(x) for x in args.steps.split(":"))
        paths += [os.path.join(args.run, "steps", f"step{s}.pt") for s in range(first, last + 1, every)]
    if len(paths) < 2:
        raise SystemExit("give at least two checkpoints")
    missing = [p for p in paths if not os.path.exists(p)]
    if missing:
        raise SystemExit("missing: " + ", ".join(missing))
    return paths


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--out", required=True)
    p.add_argument("--run", default="/work/runs/rnn3b")
    p.add_argument("--steps", help="first:last:every, from <run>/steps")
    p.add_argument("checkpoints", nargs="*")
    args = p.parse_args()
    paths = checkpoint_paths(args)

    total, steps = None, []
    for path in paths:
        ck = torch.load(path, map_location="cpu")
        state = ck["model"]
        steps.append(ck.get("step"))
        if total is None:
            total = {k: v.detach().double().clone() for k, v in state.items()}
        else:
            if state.keys() != total.keys():
                raise SystemExit(f"{path}: another model's parameters")
            for k, v in state.items():
                total[k] += v.double()
    mean = {k: (v / len(paths)).float() for k, v in total.items()}

    model = RnnDenoiser()
    model.load_state_dict(mean)  # same shapes as the engine's model, or this fails
    model.clip_weights()
    torch.save({"model": model.state_dict(), "step": max(s or 0 for s in steps), "averaged": paths}, args.out)
    print(f"wrote {args.out}: mean of {len(paths)} checkpoints (steps {', '.join(str(s) for s in steps)})")


if __name__ == "__main__":
    main()
