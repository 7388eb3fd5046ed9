"""What the bound on the scopes a seed trains in costs an ordinary publisher, measured through the
SQLite media insights scoring (`score_users.score_audience_type`, the v3 archive), beside the
other form that was weighed: the bound's support noise scaled by the number of scopes.

A publisher of USERS users, every user in each of S scopes (the case where the bound drops the most:
a seed user is in every scope), with an embedding per scope of `WIDTH` values, each the user's
label times SIGNAL plus a fresh standard normal draw, and a seed of SEED_SHARE of the users. The
type learns in every scope its gates admit (a type no scope admits has no model: an area of
0.5), and the merged scores of the held-out users (a fifth, never learned
from) give the area under the curve. Per S and repetition (a fresh publisher and secret), the
area of three forms:

- "none": no bound on the scopes (the bound's support noise of scale 2);
- "keyed": a seed's row trains in SCOPES_PER_SEED scopes of its own (`privacy.kept_seed_scopes`);
- "scaled": no keyed choice, the support noise of scale 2 x S.

Run: python3 benchmarks/packages/scopes_bound.py [repetitions [scope counts...]] (5, at 2 and 8
scopes, by default); prints the mean
area of each form and each form's change from "none" with its spread."""
import importlib
import sys
import tarfile
import tempfile
from pathlib import Path

import numpy as np
import pandas as pd

REPO = Path(__file__).resolve().parents[2]
ARCHIVE = REPO / "assets" / "archives" / "media_insights" / "kx_media_dcr_v3.tar.gz"
USERS, WIDTH, SIGNAL, SEED_SHARE = 4000, 4, 0.6, 0.15
SCOPE_COUNTS = (2, 8)


def _modules(folder: Path):
    with tarfile.open(ARCHIVE) as tar:
        tar.extractall(folder, filter="data")
    root = min((p.parent.parent for p in folder.rglob("kx_media_dcr/__init__.py")), key=lambda p: len(p.parts))
    sys.path[:0] = [str(REPO / "tests" / "stand_ins" / "python"), str(root)]
    return (importlib.import_module("kx_media_dcr.score_users"), importlib.import_module("kx_media_dcr.privacy"),
            importlib.import_module("kx_media_dcr.seed_bound"), importlib.import_module("kx_media_dcr.model_quality"))


def _frames(rng, scopes: int):
    labels = (rng.random(USERS) < SEED_SHARE).astype("int8")
    ids = np.array([f"u{i:05d}" for i in range(USERS)], dtype=object)
    frames = {}
    for s in range(scopes):
        values = labels[:, None] * SIGNAL + rng.normal(size=(USERS, WIDTH))
        frame = pd.DataFrame(values, columns=[f"e{j}" for j in range(WIDTH)])
        frames[f"scope{s}"] = pd.concat([pd.DataFrame({"user_id": ids, "matchable": np.ones(USERS, dtype="int8"),
                                                       "at_0": labels}), frame], axis=1)
    return frames, ids[labels == 1]


def main(repetitions: int = 5, scope_counts=SCOPE_COUNTS) -> None:
    from sklearn.metrics import roc_auc_score

    with tempfile.TemporaryDirectory() as folder:
        score_users, privacy, seed_bound, model_quality = _modules(Path(folder))
        kept, scale = privacy.kept_seed_scopes, seed_bound.SUPPORT_NOISE_SCALE
        # The bound is patched where the rules of the scopes read it: the module of the bounds.
        bounds = sys.modules[kept.__module__]
        evaluation = model_quality.ModelEvaluationConfig(post_scope_merge=[model_quality.ModelEvaluationRocCurve()])
        for scopes in scope_counts:
            areas = {"none": [], "keyed": [], "scaled": []}
            for repetition in range(repetitions):
                rng = np.random.default_rng(1000 * scopes + repetition)
                frames, seeds = _frames(rng, scopes)
                secret = rng.bytes(32)
                for form in areas:
                    per_seed = privacy.SCOPES_PER_SEED if form == "keyed" else 10 ** 9
                    bounds.kept_seed_scopes = (lambda ids, names, key, per_seed=None, limit=per_seed:
                                               kept(ids, names, key, limit))
                    seed_bound.SUPPORT_NOISE_SCALE = scale * (scopes if form == "scaled" else 1)
                    noise = privacy.FigureNoise(True, secret=secret)
                    key = privacy.RequestKey(privacy.upload_digest(seeds, secret))
                    scored = score_users.score_audience_type(frames, "at_0", score_users.ModelType.XGB, evaluation,
                                                             noise, False, key)
                    # No scope's gate admitting the type: no model, an area of chance.
                    held = None if scored is None else scored[2][0]
                    areas[form].append(0.5 if held is None else
                                       roc_auc_score(held["in_overlap"].astype(int), held["score"].astype(float)))
            bounds.kept_seed_scopes, seed_bound.SUPPORT_NOISE_SCALE = kept, scale
            base = np.array(areas["none"])
            print(f"{scopes} scopes, {repetitions} repetitions: area none {base.mean():.4f}")
            for form in ("keyed", "scaled"):
                change = np.array(areas[form]) - base
                print(f"  {form}: {np.mean(areas[form]):.4f}, change {change.mean():+.4f} "
                      f"(spread {change.std(ddof=1) if repetitions > 1 else 0:.4f}, worst {change.min():+.4f})")


if __name__ == "__main__":
    if sys.argv[1:2] in (["-h"], ["--help"]):
        print("usage: scopes_bound.py [REPETITIONS [SCOPES ...]]   (5 and %s by default)"
              % " ".join(map(str, SCOPE_COUNTS)))
        sys.exit(0)
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 5, tuple(int(a) for a in sys.argv[2:]) or SCOPE_COUNTS)
