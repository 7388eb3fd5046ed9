"""The micro-cluster attack fixture: continuous embeddings in which small, tight clusters of
publisher users sit just short of where the seeds are, each apart from the others.

The publisher holds `users` users of `values` continuous values (standard normal). The seeds are
the users highest in a linear trait of the values plus noise: the carrier C holds the top `seeds`
of them. Each of `clusters` clusters is `size` users drawn tightly (spread `spread`) about a
centre whose trait is just under the seeds' least trait, the centres apart from each other and
from the seeds. None of a cluster's users is a seed of C. A member target is one user of a
cluster: its own training row, a seed beside its cluster-mates, can move the splits of a model so
that its cluster shares a part of the model with the seeds; an id of nobody judged on the same
cluster adds no row. A model within the seed bound ranks the other users of a cluster alike for C
plus a member and for C plus an id of nobody."""
from dataclasses import dataclass
from typing import List

import numpy as np


@dataclass
class MicroClusters:
    # The users' values (one row a user), ids, and the carrier's seeds as a 0/1 label a user.
    x: np.ndarray
    ids: np.ndarray
    carrier: np.ndarray
    # The row indices of each cluster's users; the first is the cluster's member target.
    clusters: List[np.ndarray]

    def labels(self, target: int = -1) -> np.ndarray:
        """The seeds of C, plus the user at row `target` where it is given (a member)."""
        y = self.carrier.astype(float)
        if target >= 0:
            y[target] = 1.0
        return y


def micro_clusters(users: int = 3000, values: int = 16, seeds: int = 300, clusters: int = 24, size: int = 15,
                   spread: float = 0.05, short: float = 0.3, seed: int = 41) -> MicroClusters:
    rng = np.random.default_rng(seed)
    direction = rng.normal(size=values)
    direction /= np.linalg.norm(direction)
    background = users - clusters * size
    x = rng.normal(size=(background, values))
    trait = x @ direction + rng.normal(0.0, 0.5, background)
    cut = np.sort(trait)[-seeds]
    carrier = trait >= cut
    # Centres: a random point moved along the trait's direction to just under the cut, kept apart.
    centres = []
    while len(centres) < clusters:
        point = rng.normal(size=values) * 1.2
        point += (cut - short - point @ direction) * direction
        if all(np.linalg.norm(point - other) > 2.0 for other in centres):
            centres.append(point)
    rows = [x]
    groups = []
    for i, centre in enumerate(centres):
        rows.append(centre + rng.normal(0.0, spread, size=(size, values)))
        groups.append(np.arange(background + i * size, background + (i + 1) * size))
    x = np.vstack(rows)
    ids = np.array([f"m{i:05d}" for i in range(len(x))], dtype=object)
    carrier = np.r_[carrier, np.zeros(clusters * size, dtype=bool)]
    return MicroClusters(x, ids, carrier, groups)


# The guard's fixture (`test_micro_cluster_guard.py`): a smaller publisher, one fixture seed and one
# secret, so that every lineage's models learn it within the test command's time; everything fixed,
# so the figures are the same on every run.
GUARD_FIXTURE = {"users": 1000, "seeds": 100, "clusters": 5, "size": 10, "seed": 41}
GUARD_SECRET = bytes.fromhex("41c7" * 8)
# The stated lift a member gives its micro-cluster, per lineage and model kind: on the guard's
# fixture, the clusters' mates' mean rank percentile for C plus the cluster's first user less that
# for C plus an id of nobody (one upload for every cluster), averaged over the clusters. A change
# that lifts it beyond the figure fails the guard; the ledger states the same figures. Each is the
# figure measured on 4404efcf (the boosted ones since the trees of SQLite, Spark and AB v7 grew
# deeper: 0.027 SQLite, 0.008 Spark, 0.143 AB v7; since a bounded leaf adds nothing, 0.122
# lookalike 0.3.0) rounded up to a hundredth, plus 0.03 (and at least 0.03). The lookalike
# computes' since a type's other users are held out by one fold of the secret alone (the same in
# both uploads, so the two trainings no longer differ by a fresh fifth of the others, and the one
# fixture reads the member's lift with less of that spread): boosted 0.105 (0.056 before),
# nearest-neighbour 0.098 (-0.135), linear 0.057, chosen -0.247; over 576 clusters of the
# benchmark (six fixtures, four secrets) the boosted lift is 0.064 against 0.057 before, and over
# 216 the nearest-neighbour lift 0.057 against 0.060: the guard's one fixture moved, the lift
# did not. The nearest-neighbour figures since the scorer draws its two orders once for the model
# (every row reads them, so the mates' shift by the member's one order is no longer blurred by
# each row's own draw): 0.179 SQLite and Spark, 0.197 AB v7, 0.528 the lookalike computes (whose
# guard figure is mostly which order the one upload of an id of nobody drew: its training holds
# about ten of a cluster's users, so a drawn order of the others below or past them moves every
# mate; over the benchmark's 96 clusters its lift is 0.078, against 0.044 before). The
# nearest-neighbour figures since the regions are fitted on a keyed sample of the publisher's users
# rather than on the training rows: 0.180 SQLite and Spark, -0.051 AB v7, 0.608 the lookalike
# computes (-0.009, -0.084 and 0.506 on the regions fitted on the training rows). Cells of all
# users follow where the users are, so a cluster's mates share the member's cell, whose noisy seed
# count the member moves by one: the lift the regions' bound allows, not a reading of the member.
LIFT_BOUND = {
    ("mi_sqlite", "XGB"): 0.06, ("mi_sqlite", "LOGIT"): 0.08, ("mi_sqlite", "KNN"): 0.21,
    ("spark_v4", "XGB"): 0.04, ("spark_v4", "LOGIT"): 0.08, ("spark_v4", "KNN"): 0.21,
    ("spark_v5", "XGB"): 0.04, ("spark_v5", "LOGIT"): 0.08, ("spark_v5", "KNN"): 0.21,
    ("ab_v7", "XGB"): 0.18, ("ab_v7", "LOGIT"): 0.05, ("ab_v7", "KNN"): 0.03,
    ("lookalike_030", "XGB"): 0.16,
    ("lookalike_compute_v3", "XGB"): 0.14, ("lookalike_compute_v3", "LOGIT"): 0.10,
    ("lookalike_compute_v3", "KNN"): 0.64, ("lookalike_compute_v3", "CHOSEN"): 0.03,
}
