"""Times one scoring task of media insights v5 (`batch_scoring.score_unit` of the packed v5
archive): one row group of the training table (8,192 rows of 1,024 values stored as a list of
doubles, as the training-data node writes them at that width) scored by the entries a node
gives it, against its reference in the same run: one pyarrow read of the row group and, for each entry,
one predict of the rows it scores.

The entries, as the nodes give them with three audience types of one scope: "scoring" (the
scoring node) the three types' audience models over every row and their evaluation models over
a fifth of the rows; "evaluation" (the evaluation node) each type's boosted and linear models
over its fifth, the kinds of a type over the same rows (the linear model stands for the kinds
that read doubles). The boosted models hold 50 trees of depth 7 (a batch's rounds). Each figure is the best of
`--repeats` calls; the scores of every entry are printed as a digest, which two archives must
share.

    taskset -c 8 python3 benchmarks/packages/scoring_units.py [--archive PATH] [--repeats 5]
"""
import argparse
import hashlib
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "python" / "packages" / "spark"))

from sandbox import ARCHIVES, imported_package  # noqa: E402

ROWS, WIDTH = 8192, 1024


def best(work, repeats: int) -> float:
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return min(times)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--archive", type=Path, default=ARCHIVES / "media_insights" / "kx_media_dcr_v5.tar.gz")
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    import xgboost as xgb
    from sklearn.linear_model import LogisticRegression
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    with tempfile.TemporaryDirectory() as folder, imported_package(args.archive, Path(folder) / "kx"):
        scoring = sys.modules["kx_media_dcr.batch_scoring"]
        rng = np.random.default_rng(5)
        values = rng.normal(size=(ROWS, WIDTH))
        ids = [f"u{i:06d}" for i in range(ROWS)]
        path = Path(folder) / "part-0.parquet"
        pq.write_table(pa.table({"user_id": ids, "scope": ["s"] * ROWS, "matchable": np.ones(ROWS, dtype=np.int64),
                                 "embedding": pa.array(list(values), type=pa.list_(pa.float64()))}),
                       path, row_group_size=ROWS)
        sample = rng.choice(ROWS, 4000, replace=False)
        labels = [(values[sample, t] + rng.normal(size=4000) > 1).astype(int) for t in range(3)]
        boosted = [xgb.train({"max_depth": 7, "objective": "binary:logistic", "nthread": 1},
                             xgb.DMatrix(values[sample].astype(np.float32), label=y), 50) for y in labels]
        linear = [make_pipeline(StandardScaler(), LogisticRegression(max_iter=200)).fit(values[sample], y)
                  for y in labels]
        held = [pa.array(ids[t::5], type=pa.string()) for t in range(3)]
        entry = scoring.ScoringEntry
        nodes = {
            "scoring": [entry("XGB", model, "s") for model in boosted]
            + [entry("XGB", model, "s", users) for model, users in zip(boosted, held)],
            "evaluation": [part for t in range(3) for part in
                           (entry("XGB", boosted[t], "s", held[t]), entry("LOGIT", linear[t], "s", held[t]))],
        }
        features = [f"e{i}" for i in range(WIDTH)]
        parquet = pq.ParquetFile(path)

        # The rows each entry scores: every row, or its type's fifth.
        places = {id(users): np.arange(t, ROWS, 5) for t, users in enumerate(held)}

        def reference(entries):
            read = parquet.read_row_group(0, columns=["embedding"])
            x = scoring.feature_matrix(read, features, np.float64)
            for e in entries:
                rows = x if e.users is None else x[places[id(e.users)]]
                scoring.slice_scores(e.kind, e.model, rows.astype(scoring.matrix_dtype(e.kind)))

        print(f"{ROWS} rows of {WIDTH} values in one row group, archive {args.archive.name}, best of {args.repeats}")
        for node, entries in nodes.items():
            plain = best(lambda: reference(entries), args.repeats)
            found = []
            task = best(lambda: found.append(list(scoring.score_unit(entries, features, 0, str(path), 0))),
                        args.repeats)
            ordered = scoring.ordered_scores(pa.Table.from_batches(found[-1], schema=scoring.SCORES), len(entries))
            digest = hashlib.sha256()
            for part in ordered:
                digest.update("\n".join(part.column("user_id").to_pylist()).encode())
                digest.update(part.column("score").to_numpy().tobytes())
            print(f"{node:<11} {len(entries)} entries: task {task:.3f} s, reference {plain:.3f} s, "
                  f"ratio {task / plain:.2f}, scores sha256 {digest.hexdigest()[:16]}")


if __name__ == "__main__":
    main()
