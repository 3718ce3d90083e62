"""The data a neural-denoiser run reads, by checksum.

    manifest.py --data DIR --write tools/train/manifests/dfn_default.sha256
    manifest.py --data DIR --check tools/train/manifests/dfn_default.sha256 [--subset N]

One line per source file, `<sha256>  <path relative to DIR>`, sorted by path: the 16 kHz corpus's
training speakers, all full-band speech and both noise folders (training takes the files not
held out in ../heldout.py; its validation, the held-out ones). --check fails when a listed
file is missing or differs, or when the folder holds a file the list does not name, so a run
cannot silently train on other data. With --subset N only the files a smoke run loads are
checked.
"""
import argparse
import glob
import hashlib
import os
import sys


def used_files(data):
    """Paths (relative to data) of every file a run may read."""
    pats = ['speech/train/*.flac', 'fullband/speech/*.flac', 'fullband/noise/*.ogg', 'noise/*.flac']
    out = []
    for p in pats:
        out += [os.path.relpath(f, data) for f in glob.glob(os.path.join(data, p))]
    return sorted(out)


def sha256(path):
    h = hashlib.sha256()
    with open(path, 'rb') as f:
        for block in iter(lambda: f.read(1 << 20), b''):
            h.update(block)
    return h.hexdigest()


def read(manifest):
    entries = {}
    with open(manifest) as f:
        for line in f:
            if line.strip():
                digest, path = line.rstrip('\n').split('  ', 1)
                entries[path] = digest
    return entries


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--data', required=True)
    ap.add_argument('--write')
    ap.add_argument('--check')
    ap.add_argument('--subset', type=int, default=0, help='check only this many files of each folder')
    args = ap.parse_args()
    if bool(args.write) == bool(args.check):
        ap.error('give --write or --check')
    files = used_files(args.data)
    if args.write:
        with open(args.write, 'w') as f:
            for p in files:
                f.write(f'{sha256(os.path.join(args.data, p))}  {p}\n')
        print(f'{len(files)} files written to {args.write}')
        return
    want = read(args.check)
    bad = []
    extra = sorted(set(files) - set(want))
    if extra:
        bad.append(f'{len(extra)} files not in the manifest, e.g. {extra[0]}')
    paths = sorted(want)
    if args.subset:
        by_dir = {}
        for p in paths:
            by_dir.setdefault(os.path.dirname(p), []).append(p)
        paths = [p for d in sorted(by_dir) for p in by_dir[d][:args.subset]]
    for p in paths:
        full = os.path.join(args.data, p)
        if not os.path.exists(full):
            bad.append(f'missing {p}')
        elif sha256(full) != want[p]:
            bad.append(f'differs {p}')
    if bad:
        sys.exit('data does not match ' + args.check + ':\n  ' + '\n  '.join(bad[:20]))
    print(f'{len(paths)} of {len(want)} files match {args.check}')


if __name__ == '__main__':
    main()
