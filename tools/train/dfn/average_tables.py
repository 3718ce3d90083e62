"""Averages the tables of one run and recalibrates batch norm, the way export.py does.

    /usr/bin/python3 tools/train/dfn/average_tables.py --out /tmp/avg.bin \
        /work/runs/dfn/run4/tables/step5673.bin /work/runs/dfn/run4/tables/step6377.bin ...

The tables hold plain float weights of one network; the batch-norm layers keep their scale and
shift as weights but also their running statistics, which are not weights: a mean of statistics
belongs to no averaged network. So every trained value is averaged and the statistics are then
measured afresh on training batches (train.recalibrated). Only tables of one run, or of runs
fine-tuned from the same parent, make sense: the mean of unrelated networks is not a network.
`--weights` weighs the tables (default equal): the parent and a table fine-tuned from it with
weights 9,1 keep a tenth of the fine-tuning's change, a point between the two behaviours.

The statistics depend on the mixtures they are measured on as much as the weights do: the same
weights recalibrated on the default mixtures or on a run's own (more quiet streams, lead-ins,
babble) differ by several dB of noise removed in pauses. `--mixtures CHECKPOINT` measures them
on the mixtures of the run that wrote the checkpoint, as export.py does (with `--data-seed` the
run's seed and `--seed` the checkpoint's step, the export of that checkpoint is reproduced);
without it, on the default training mixtures. Given more than once (`default` names the default
mixtures), the recalibration batches are drawn from each source in turn: a blend of two runs can
be measured on the data of both.
"""
import argparse
import os
import sys

os.environ.setdefault('OMP_NUM_THREADS', '1')
os.environ.setdefault('OPENBLAS_NUM_THREADS', '1')

import numpy as np  # noqa: E402
import torch  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import dfn_model as M  # noqa: E402
import train as T  # noqa: E402


def read_weights(path):
    """The flat table of an exported table or of a checkpoint's network (whose batch-norm
    statistics are replaced by the recalibration anyway)."""
    if path.endswith('.pt'):
        model = M.DfnModel()
        model.load_state_dict(torch.load(path, weights_only=False)['model'])
        return np.concatenate(M.layer_tables(model)).astype('<f4')
    return np.fromfile(path, dtype='<f4')


def mixtures(source, args):
    """The training data a recalibration draws from: the default, or a run's own."""
    if source == 'default':
        return T.Data(args.data, seed=args.data_seed, subset=args.subset)
    ck = torch.load(source, weights_only=False)
    if 'args' not in ck:
        raise SystemExit(f'{source}: no training options to draw the mixtures from')
    run = argparse.Namespace(**ck['args'])
    run.data, run.subset, run.seed = args.data, args.subset, args.data_seed
    return T.data_from_args(run)


class InTurn:
    """Mixtures from several sources, one whole batch from each in turn."""

    def __init__(self, sources, batch):
        self.sources, self.batch, self.calls = sources, batch, 0

    def mixture(self, n, rng):
        source = self.sources[(self.calls // self.batch) % len(self.sources)]
        self.calls += 1
        return source.mixture(n, rng)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--out', required=True)
    ap.add_argument('--data', default=T.talker.heldout.DATA)
    ap.add_argument('--seed', type=int, default=1, help='seed of the recalibration batches')
    ap.add_argument('--mixtures', metavar='CHECKPOINT', action='append',
                    help='recalibrate on the mixtures of the run that wrote this checkpoint, or "default" '
                    '(the default); given more than once, the batches come from each in turn')
    ap.add_argument('--data-seed', type=int, default=1, help='seed of the data the mixtures come from')
    ap.add_argument('--threads', type=int, default=1)
    ap.add_argument('--subset', type=int, default=0, help='load only a few files (smoke runs)')
    ap.add_argument('--recal-batches', type=int, default=12,
                    help='fresh training batches the batch-norm statistics are averaged over')
    ap.add_argument('--recal-batch', type=int, default=8, help='mixtures per recalibration batch')
    ap.add_argument('--weights', help='one weight per table, comma-separated (default equal)')
    ap.add_argument('tables', nargs='+', help='exported tables (.bin) or training checkpoints (.pt)')
    args = ap.parse_args()
    if len(args.tables) < 2:
        raise SystemExit('give at least two tables')
    weights = [1.0] * len(args.tables)
    if args.weights:
        weights = [float(w) for w in args.weights.split(',')]
        if len(weights) != len(args.tables) or min(weights) < 0 or sum(weights) <= 0:
            raise SystemExit('--weights: one weight of at least 0 per table, not all 0')
    torch.set_num_threads(args.threads)

    total = None
    for path, w in zip(args.tables, weights):
        flat = read_weights(path)
        if flat.size != M.TABLE_FLOATS:
            raise SystemExit(f'{path}: {flat.size} floats, the network has {M.TABLE_FLOATS}')
        part = w * flat.astype(np.float64)
        total = part if total is None else total + part
    mean = (total / sum(weights)).astype(np.float32)

    model = M.DfnModel()
    M.load_table(model, mean)
    sources = [mixtures(m, args) for m in (args.mixtures or ['default'])]
    data = sources[0] if len(sources) == 1 else InTurn(sources, args.recal_batch)
    ref = T.recalibrated(model, data, seed=args.seed, batches=args.recal_batches, batch=args.recal_batch)
    M.export_table(ref, args.out)
    print(f'mean of {len(args.tables)} tables, batch norm recalibrated, written to {args.out}')


if __name__ == '__main__':
    main()
