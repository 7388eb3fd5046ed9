"""The neighbour kind's regions fixed before the labels are seen, driven through each lineage's own
entry (the scope's models of SQLite media insights, the Spark revisions' scope training, AB v7's
cross-fit and its evaluation's `_learn` with the data labs that carry it, the lookalike computes'
`train_model`): the same publisher's rows, under one secret and one request key, with one
target's label flipped, must give every model the same partition (`partitions`).

The fault guarded against: the regions fitted on the rows a model learns from, which the class
balancing, a stratified sample or a held-out fold draws by label (seeds always in, others
sampled), so that which rows shape the cells followed who is a seed.

`rows()` gives USERS users of two continuous values and a block of TIED users on one row of
values, SEED_SHARE of them seeds (so many that every model's noisy count of seeds sizes its
cells at the most cells, whatever one label does); `partitions` records, for every neighbour model
the entry fits, its centres, the region of each user it learned from, and whether the users of
each row of values that several hold share one region."""
import importlib
from dataclasses import dataclass
from pathlib import Path
from typing import List

import numpy as np
import pandas as pd

USERS = 2600
TIED = 40
SEED_SHARE = 0.3
SCOPE = "web"
LABEL = "at_0"
# The targets whose labels are flipped, one at a time: other users of the background.
TARGETS = (1300, 2599, 11)


@dataclass
class Rows:
    x: np.ndarray
    ids: np.ndarray
    labels: np.ndarray

    def flipped(self, target: int) -> np.ndarray:
        labels = self.labels.copy()
        labels[target] = 1 - labels[target]
        return labels

    @property
    def features(self) -> List[str]:
        return [f"f{j}" for j in range(self.x.shape[1])]

    def frame(self, labels: np.ndarray) -> pd.DataFrame:
        table = pd.DataFrame(self.x, columns=self.features)
        table.insert(0, "user_id", self.ids)
        table.insert(1, "matchable", np.ones(len(self.ids), dtype=np.int8))
        table.insert(2, LABEL, labels.astype(np.int8))
        return table


def rows(seed: int = 41) -> Rows:
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-4, 4, size=(6, 2))
    x = centres[rng.integers(len(centres), size=USERS)] + rng.normal(0, 0.6, size=(USERS, 2))
    x = np.vstack([x, np.repeat([[0.25, -0.5]], TIED, axis=0)])
    labels = (rng.random(len(x)) < SEED_SHARE).astype(np.int64)
    labels[list(TARGETS)] = 0
    # Seeds and others share the tied row.
    labels[USERS:USERS + TIED // 2] = 1
    ids = np.array([f"u{i:05d}" for i in range(len(x))], dtype=object)
    return Rows(x, ids, labels)


def recorded(neighbour_regions, setattr_) -> list:
    """Every neighbour model fitted from now on, recorded after its fit (`setattr_` sets the
    class's method, a monkeypatch's to undo it): (its centres, the region of each user it
    learned from, whether every row of values several of its rows hold lies in one region)."""
    import threading

    fits, lock = [], threading.Lock()
    scorer = neighbour_regions.SeedNeighbours
    fit = scorer.fit

    def watched(self, x, y, *args, **kwargs):
        fitted = fit(self, x, y, *args, **kwargs)
        users = kwargs.get("user_ids", args[1] if len(args) > 1 else None)
        dense = np.asarray(x.toarray() if hasattr(x, "toarray") else x, dtype=np.float64)
        regions = self.regions(dense)
        _, row_of, held = np.unique(dense, axis=0, return_inverse=True, return_counts=True)
        row_of = row_of.reshape(-1)
        tied = [len(set(regions[row_of == at].tolist())) == 1 for at in np.flatnonzero(held > 1)]
        with lock:
            fits.append((np.array(self.centres_), dict(zip(np.asarray(users, dtype=object).tolist(),
                                                           regions.tolist())), tied))
        return fitted

    setattr_(scorer, "fit", watched)
    return fits


def sqlite_mi(modules, data: Rows, labels, secret: bytes, request: bytes, tmp: Path) -> None:
    """The scope's audience and evaluation models (`score_users.train_scope_model`)."""
    score_users, seed_bound = modules["score_users"], modules["seed_bound"]
    kind = score_users.ModelType.KNN
    rngs = tuple(score_users.training_rng(secret, request, purpose, kind.value, SCOPE)
                 for purpose in ("audience_model", "evaluation_model"))
    score_users.train_scope_model(data.frame(labels), LABEL, data.features, kind, rngs, True, True,
                                  score_users.held_out_folds(secret, request),
                                  support=seed_bound.SupportNoise(secret, request))


def spark(modules, data: Rows, labels, secret: bytes, request: bytes, tmp: Path) -> None:
    """The scope's audience and evaluation models (`scope_training.train_scope`) over the
    training table of Parquet rows."""
    import pyarrow.dataset as ds

    score_users = modules["score_users"]
    scope_training = importlib.import_module("kx_media_dcr.scope_training")
    path = tmp / "training.parquet"
    if not path.exists():
        data.frame(labels).drop(columns=[LABEL]).assign(scope=SCOPE).to_parquet(path, index=False)
    table = score_users.TrainingTable(ds.dataset(str(path), format="parquet"),
                                      {LABEL: data.ids[labels == 1].astype(object)})
    table.bind(secret)
    kind = score_users.ModelType.KNN
    scope_training.train_scope(table, SCOPE, LABEL, data.features, kind,
                               score_users.TrainingDraws(secret, request, kind), True, True)


def ab_form(modules, data: Rows, labels, secret: bytes, request: bytes, tmp: Path) -> None:
    """AB v7's cross-fitted scores (`_cross_fit`) and its evaluation's model (`_learn`)."""
    score_users, privacy = modules["score_users"], modules["privacy"]
    table = pd.DataFrame({"user_id": data.ids})
    seeds = set(data.ids[labels == 1].tolist())
    draws = privacy.TrainingDraws(secret, request)
    score_users._cross_fit(table, seeds, score_users.ModelType.KNN, str(tmp), data.x, draws)
    score_users._learn(table, data.features, seeds, score_users.ModelType.KNN, str(tmp), draws, data.x)


def lookalike(modules, data: Rows, labels, secret: bytes, request: bytes, tmp: Path) -> None:
    """The computes' model of the scope (`score_users.train_model`, the neighbour kind alone)."""
    score_users = importlib.import_module("kx_media_dcr.score_users")
    draws = modules["noisy_counts"].TrainingDraws(secret, request, SCOPE)
    score_users.train_model(data.frame(labels), LABEL, [], "audience", SCOPE, ("KNN",), draws=draws)


ENTRIES = {"sqlite_mi": sqlite_mi, "spark_v4": spark, "spark_v5": spark, "ab_v7": ab_form, "dl_v13": ab_form,
           "dl_v15": ab_form, "lookalike": lookalike}


def partitions(name: str, modules, data: Rows, labels, secret: bytes, request: bytes, tmp: Path, fits: list) -> list:
    """The partitions of every neighbour model lineage `name`'s entry fits for `labels` (`fits`,
    what `recorded` records), in an order of their centres (models fitted side by side finish in
    any order)."""
    fits.clear()
    ENTRIES[name](modules, data, labels, secret, request, tmp)
    return sorted(fits, key=lambda fit: (fit[0].shape, fit[0].tobytes()))


def same_partition(first, second) -> bool:
    """Whether two models' partitions are one: the same centres, and every user both learned
    from in the same region."""
    centres, regions, _ = first
    other_centres, other_regions, _ = second
    if centres.shape != other_centres.shape or not np.array_equal(centres, other_centres):
        return False
    return all(regions[user] == other_regions[user] for user in set(regions) & set(other_regions))


def regions_fitted_on_training_rows(neighbour_regions, setattr_) -> None:
    """The fault, restored in the imported `neighbour_regions` (a lineage's): every model's regions
    fitted on the rows it learns from and the values' scale read from them, whatever rows of the
    publisher's users it is given."""
    def on_training_rows(model, x, y, user_ids, noise, region_rows):
        if isinstance(model, neighbour_regions.SeedNeighbours):
            return model.fit(x, y, user_ids=user_ids, noise=noise)
        transforms = model[:-1].fit(x)
        model[-1].fit(transforms.transform(x), y, user_ids=user_ids, noise=noise)
        return model

    setattr_(neighbour_regions, "fit_with_regions", on_training_rows)
