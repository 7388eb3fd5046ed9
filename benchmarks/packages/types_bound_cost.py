"""What the bound on the types an id counts in (`privacy.TYPES_PER_ID`) costs an ordinary upload:
the memberships it drops, what each type keeps, and from how many uploaded ids a type's model
quality is shown with the bound and without it.

    taskset -c 13 python3 benchmarks/packages/types_bound_cost.py [--types 20] [--users 20000]
        [--most 5] [--uploads 5] [--sources PATH]

The upload: `--types` audience types over `--users` ids, each id in 1 to `--most` types drawn
uniformly, every id matched (the ordinary upload of the reference: about 60,000 memberships,
3,000 ids a type). Each of `--uploads` uploads draws its types and its secret afresh, and
`privacy.kept_memberships` of the package sources (`--sources`, this checkout's media insights
base by default) keeps an id's memberships as the ingestion does. A type's quality is shown
where the noisy counts of its held-out seeds reach `privacy.QUALITY_MINIMUM` (150) with a
fifth of its matched seeds held out (`model_quality.TEST_SHARE`): from 750 matched seeds
without the bound, and from 750 over the share a type keeps with it. Prints the dropped share,
the kept share of the types (least, mean, most), and the uploaded ids that size implies.

What the bound does to the models themselves (fewer seeds, the dropped ones among the type's
other users) is measured by `model_quality_grid.py --kept-seeds 1,0.6`.
"""
import argparse
import hashlib
import math
import sys
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[2]
SOURCES = REPO / "assets" / "packages" / "kx_media_dcr" / "media_insights" / "base"
# The stand-in of the platform's own package, which the package's errors import.
STAND_INS = REPO / "tests" / "stand_ins" / "python"


def upload(types: int, users: int, most: int, rng: np.random.Generator):
    """(ids, types) of one upload: each id in 1 to `most` distinct types, drawn uniformly."""
    counts = rng.integers(1, most + 1, users)
    ids = np.repeat(np.array([f"id-{i:07d}" for i in range(users)], dtype=object), counts)
    chosen = np.concatenate([rng.choice(types, n, replace=False) for n in counts])
    return ids, np.array([f"type-{t:03d}" for t in chosen], dtype=object)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--types", type=int, default=20)
    parser.add_argument("--users", type=int, default=20_000)
    parser.add_argument("--most", type=int, default=5, help="the most types an id is in")
    parser.add_argument("--uploads", type=int, default=5)
    parser.add_argument("--sources", default=str(SOURCES), help="the folder that holds the kx_media_dcr package")
    args = parser.parse_args()
    sys.path[:0] = [args.sources, str(STAND_INS)]
    from kx_media_dcr import model_quality, privacy

    seeds_shown = math.ceil(privacy.QUALITY_MINIMUM / model_quality.TEST_SHARE)
    dropped, shares, seconds = [], [], 0.0
    for number in range(args.uploads):
        rng = np.random.default_rng(number)
        ids, types = upload(args.types, args.users, args.most, rng)
        secret = hashlib.sha256(f"upload {number}".encode()).digest()
        start = time.perf_counter()
        kept = privacy.kept_memberships(ids, types, secret)
        seconds += time.perf_counter() - start
        dropped.append(1.0 - kept.mean())
        for name in np.unique(types):
            own = types == name
            shares.append(kept[own].mean())
    least, mean, most = min(shares), float(np.mean(shares)), max(shares)
    print(f"{args.uploads} uploads of {args.types} types over {args.users:,} ids, each id in 1 to {args.most}"
          f" types (about {len(ids):,} memberships, {len(ids) / args.types:,.0f} ids a type), at most"
          f" {privacy.TYPES_PER_ID} types an id")
    print(f"  dropped: {100 * np.mean(dropped):.1f}% of the memberships ({100 * min(dropped):.1f}% to"
          f" {100 * max(dropped):.1f}%); kept_memberships {seconds / args.uploads:.3f} s an upload")
    print(f"  kept of a type: {100 * least:.1f}% to {100 * most:.1f}%, {100 * mean:.1f}% on average")
    print(f"  quality shown from {seeds_shown:,} matched seeds of a type without the bound;"
          f" with it from about {seeds_shown / mean:,.0f} uploaded ids ({seeds_shown / most:,.0f} to"
          f" {seeds_shown / least:,.0f} over the types)")
    typical = len(ids) / args.types
    print(f"  a type of {typical:,.0f} matched ids keeps about {typical * mean:,.0f} seeds: its quality is"
          f" {'shown' if typical * mean >= seeds_shown else 'hidden'} with the bound"
          f" ({typical * least:,.0f} in the type that keeps least)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
