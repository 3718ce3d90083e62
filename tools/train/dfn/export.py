"""Exports a training checkpoint as an engine table, with batch-norm statistics recalibrated
the way training exports its best tables.

    /usr/bin/python3 tools/train/dfn/export.py --checkpoint runs/dfn_default/last.pt \
        --out runs/dfn_default/table.bin [--data DIR] [--seed N]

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
    ap.add_argument('--seed', type=int, default=1, help='seeds the recalibration batches\' data')
    ap.add_argument('--subset', type=int, default=0, help='load only a few files (smoke runs)')
    ap.add_argument('--recal-batches', type=int, default=12,
                    help='fresh training batches the batch-norm statistics are averaged over')
    ap.add_argument('--recal-batch', type=int, default=8, help='mixtures per recalibration batch')
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    model = M.DfnModel()
    ck = torch.load(args.checkpoint, weights_only=False)
    model.load_state_dict(ck['model'])
    if 'args' in ck:
        # batch norm is recalibrated on the data the run trained on
        run = argparse.Namespace(**ck['args'])
        run.data, run.subset, run.seed = args.data, args.subset, args.seed
        data = T.data_from_args(run)
    else:
        data = T.Data(args.data, seed=args.seed, subset=args.subset)
    ref = T.recalibrated(model, data, seed=ck['state']['step'], batches=args.recal_batches,
                         batch=args.recal_batch)
    M.export_table(ref, args.out)
    print(f"step {ck['state']['step']} exported to {args.out}")


if __name__ == '__main__':
    main()
