"""Scores a hair apart: a block of held-out users whose raw scores differ by less than one rank
step, the seed users among them scoring highest.

Every ranking reads scores at the rank step (`privacy.ranking_scores`, a step in log-odds), so
the rule ranks the whole block as one score, its users in their drawn tie keys' order, and a
cut inside the block takes its seed users at about their share of it. A ranking by the raw
scores puts the block's seed users first, so the same cut takes only seed users: a point per
reach that cuts inside the block then shows a true-positive rate near 1 where the rule shows
one near a half, and a list ranked by raw scores is out of the order of the scores it shows and
their tie keys. A raw difference finer than the step is what one seed's training row can make.

The fixture is of ids, scores and labels only; each suite hands them to its lineage's ranking
in its own form."""
import math
from dataclasses import dataclass

import numpy as np

# The log-odds of the block's scores: the middle of a step (of ln 2 / 16) near 0.003, an
# unbalanced training's usual score, so that the block's spread lies far from a step's edge.
BLOCK_LOG_ODDS = -134 * math.log(2) / 16
# The block's raw scores climb by this share of its score from user to user: 400 users span
# 4e-5 of the score, under a thousandth of a step.
CLIMB = 1e-7


@dataclass
class SubStep:
    ids: np.ndarray      # object array of user ids, in the fixture's (shuffled) row order
    scores: np.ndarray   # float64 raw scores
    labels: np.ndarray   # 1 for a held-out seed user
    block: np.ndarray    # True for the users of the block a hair apart
    reach: float         # a reach (percent of the users) whose cut lies inside the block

    @property
    def positives(self) -> int:
        return int(self.labels.sum())

    def rule_tpr_bound(self) -> float:
        """The most true-positive rate the rule shows at `reach` on any draw of the tie keys but
        a freak one: the seeds above, plus the block's seeds at twice their share of the cut."""
        top = math.ceil(self.reach * len(self.scores) / 100)
        above = int((~self.block).sum())
        block_seeds = int(self.labels[self.block].sum())
        taken = top - above
        return (int(self.labels[~self.block].sum()) + 2 * taken * block_seeds / int(self.block.sum())) / self.positives

    def raw_tpr(self) -> float:
        """The true-positive rate a ranking by raw scores shows at `reach`."""
        top = math.ceil(self.reach * len(self.scores) / 100)
        return float(self.labels[np.argsort(-self.scores, kind="stable")[:top]].sum() / self.positives)


def sub_step(above: int = 100, seeds_above: int = 50, block: int = 400, block_seeds: int = 100,
             prefix: str = "h", seed: int = 11) -> SubStep:
    """`above` users scoring apart (two rank steps and more) above the block, `seeds_above` of
    them seed users, and `block` users a hair apart, the `block_seeds` highest of them seed
    users; ids `prefix` and four digits, rows shuffled. The reach takes the users above and a
    quarter of the block."""
    rng = np.random.default_rng(seed)
    top = 1 / (1 + np.exp(-(BLOCK_LOG_ODDS + 0.1 * np.arange(above, 0, -1) + 1.0)))
    hair = 1 / (1 + math.exp(-BLOCK_LOG_ODDS)) * (1 + CLIMB * np.arange(block, 0, -1))
    scores = np.concatenate([top, hair])
    labels = np.concatenate([np.arange(above) < seeds_above, np.arange(block) < block_seeds]).astype(int)
    in_block = np.concatenate([np.zeros(above, dtype=bool), np.ones(block, dtype=bool)])
    ids = np.array([f"{prefix}{i:04d}" for i in range(above + block)], dtype=object)
    rows = rng.permutation(above + block)
    reach = 100 * (above + block // 4) / (above + block)
    return SubStep(ids[rows], scores[rows], labels[rows], in_block[rows], reach)


def check_list(fixture: SubStep, ids, shown, keys, published) -> None:
    """A list ranked under the rule: `ids` in the list's order with the scores it shows
    (`shown`) and the tie keys of its users (`keys`, from the lineage's `tie_order`), and
    `published` the lineage's `published_scores`. The list shows the scores its order reads,
    best first, users of one shown score in their keys' order; the block shows one score."""
    ids, shown, keys = np.asarray(ids, dtype=object), np.asarray(shown, dtype=float), np.asarray(keys)
    raw = dict(zip(fixture.ids.tolist(), fixture.scores.tolist()))
    assert np.array_equal(shown, published(np.array([raw[u] for u in ids]))), "the list shows other than its steps"
    in_block = set(fixture.ids[fixture.block].tolist())
    assert len({s for u, s in zip(ids, shown) if u in in_block}) == 1, "the block a hair apart shows several scores"
    expected = np.lexsort((keys, -shown))
    assert np.array_equal(expected, np.arange(len(ids))), \
        "the list is out of the order of its shown scores and tie keys (ranked by raw scores?)"
