"""Exports a training checkpoint as an engine table, with batch-norm statistics recalibrated
the way training exports its best tables.

    /usr/bin/python3 tools/train/dfn/export.py --checkpoint /work/runs/dfn/run3/last.pt \
        --out /tmp/candidate.bin

Evaluate the result with tools/eval_denoise/dfn_eval.py --table, publish it with publish.py.
"""
import argparse
import os
import sys

os.environ.setdefault('OMP_NUM_THREADS', '1')
os.environ.setdefault('OPENBLAS_NUM_THREADS', '1')

import torch  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import dfn_model as M  # noqa: E402
import train as T  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--checkpoint', required=True)
    ap.add_argument('--out', required=True)
    ap.add_argument('--data', default=T.talker.heldout.DATA)
    ap.add_argument('--threads', type=int, default=2)
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    model = M.DfnModel()
    ck = torch.load(args.checkpoint, weights_only=False)
    model.load_state_dict(ck['model'])
    data = T.Data(args.data, seed=1)
    ref = T.recalibrated(model, data, seed=ck['state']['step'])
    M.export_table(ref, args.out)
    print(f"step {ck['state']['step']} exported to {args.out}")


if __name__ == '__main__':
    main()
