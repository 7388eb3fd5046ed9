"""The bound on one seed's influence at the boosted model of every lineage that trains one, on the
tied block split by a coin (`support/tied_block.py`): the block's two halves, which no training
row but a member's tells apart, score alike whatever the carrier adds, and a member moves neither
half by more than a tenth of the rank step (in log-odds). Each lineage's own model builder is
imported from its committed archive, and the library alone (or the bound with the library's least
child weight of 1) is shown to rank the member's half first, which is the fault guarded against."""
import sys
from pathlib import Path

import numpy as np
import pytest

REPO = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(REPO / "tests" / "python" / "support"))
import exact_comparisons  # noqa: E402
import lineage_trainers  # noqa: E402
import seed_bound_source  # noqa: E402
from lineage_archive import imported  # noqa: E402
from tied_block import segment_columns, tied_block  # noqa: E402

SECRET = bytes.fromhex("5eed" * 16)
# The archive of each lineage whose boosted model is built here.
# (Spark v4 and v5 share one builder in distinct archives; the lookalike computes v1 and v3 are
# one archive, byte for byte.)
LINEAGES = {"sqlite_mi": "media_insights/kx_media_dcr_v3.tar.gz", "spark_v4": "media_insights/kx_media_dcr_v4.tar.gz",
            "spark_v5": "media_insights/kx_media_dcr_v5.tar.gz", "ab_v7": "ab_media/kx_media_dcr_v7.tar.gz",
            "lookalike": "lookalike_media/kx_media_dcr-compute-v3.tar.gz"}
# Members of each coin of the block taken as targets.
MEMBERS = 2
# The most a member may move either half of the block from the carrier's scores: a tenth of the
# rank step (in rank steps).
BLOCK_HELD = 0.1


# The modules each lineage's builder is read from (besides the seed bound and privacy modules).
BUILDER_MODULES = {"lookalike": ("models", "noisy_counts"), "lookalike_030": ("score_users", "noisy_counts")}
# The lineages whose package holds no nearest-neighbour scorer (the lookalike rooms' boosted trees).
NO_NEIGHBOURS = ("lookalike_030",)


def _imported_lineage(name: str, archive: str, tmp_path_factory):
    """(name, the package's modules) of one lineage, imported from its archive."""
    names = BUILDER_MODULES.get(name, ("score_users",)) + ("seed_bound", "privacy") + (
        ("neighbour_regions",) if name not in NO_NEIGHBOURS else ())
    with imported(archive, names, tmp_path_factory.mktemp(name)) as modules:
        yield name, modules


@pytest.fixture(scope="module", params=sorted(LINEAGES))
def lineage(request, tmp_path_factory):
    yield from _imported_lineage(request.param, LINEAGES[request.param], tmp_path_factory)


def _train(name: str, modules, x: np.ndarray, y: np.ndarray, w: np.ndarray, ids: np.ndarray,
           request: bytes = b"tied", kind: str = "XGB"):
    """The lineage's model of `kind` learned through its own builder and bound
    (`lineage_trainers.train`), under this suite's secret."""
    return lineage_trainers.train(name, modules, x, y, w, ids, SECRET, request, kind)


@pytest.fixture(scope="module")
def block():
    """The coin-split block: its users' rows, ids and fixed weights, and its targets by coin."""
    fixture = tied_block(split="coin")
    ids = np.array([user for user, _, _ in fixture.embeddings])
    x = np.array([[first, second] for _, first, second in fixture.embeddings], dtype=float)
    # A weight a user, the same in every upload, so that two trainings differ by the target alone.
    w = np.random.default_rng(3).gamma(4.0, 0.25, size=len(ids))
    at = {user: i for i, user in enumerate(ids)}
    coin = {user: int(x[at[user], 1]) for user in fixture.members.values()}
    members = [[u for u in fixture.members.values() if coin[u] == c][:MEMBERS] for c in (0, 1)]
    return fixture, ids, x, w, members, next(iter(fixture.non_members.values()))


HALVES = np.array([[0.0, 0.0], [0.0, 1.0]])


def _probe_scores(lineage, ids, x, w, carrier, target=None, probes=HALVES) -> np.ndarray:
    """The scores of the rows `probes` of a model learned from rows `x` (users `ids`, weights
    `w`) on `carrier` plus `target`, its noise keyed by that upload (the digest of its ids)."""
    name, modules = lineage
    upload = list(carrier) + ([] if target is None else [target])
    seeds = set(upload)
    y = np.array([user in seeds for user in ids], dtype=float)
    request = modules["privacy"].upload_digest(upload, SECRET).key()
    return np.asarray(_train(name, modules, x, y, w, ids, request)(probes), dtype=np.float64)


def _halves(lineage, block, carrier, target=None) -> np.ndarray:
    """The scores of the block's two halves (coin 0, coin 1) of a model learned on `carrier`
    plus `target`."""
    _, ids, x, w, _, _ = block
    return _probe_scores(lineage, ids, x, w, carrier, target)


def _coin_one(block):
    """C with the seeds of coin 1 only."""
    fixture, ids, x, _, _, _ = block
    ones = set(ids[(x[:, 0] == 1) & (x[:, 1] == 1)].tolist())
    return [user for user in fixture.carrier if user in ones]


def test_the_halves_of_a_coin_split_block_tie_for_the_carrier_a_member_and_an_id_of_nobody(lineage, block):
    fixture, _, _, _, members, nobody = block
    for target in [None, nobody] + members[0] + members[1]:
        halves = _halves(lineage, block, fixture.carrier, target)
        assert halves[0] == halves[1], (lineage[0], target, halves)


@pytest.mark.parametrize("fault", ["no bound", "least child weight 1"])
def test_without_the_bound_or_with_a_least_child_weight_a_member_lifts_its_own_half(lineage, block, fault,
                                                                                     monkeypatch):
    """What the bound guards against: without it (or with the library's least child weight of
    1, under which a tree cannot cut a block's half from the seeds beside it), the member's own
    half of the block ranks first."""
    seed_bound = lineage[1]["seed_bound"]
    if fault == "no bound":
        monkeypatch.setattr(seed_bound, "bound_booster", lambda *args, **kwargs: None)
    else:
        monkeypatch.setattr(seed_bound, "LEAST_CHILD_WEIGHT", 1)
    fixture, _, _, _, members, _ = block
    for coin in (0, 1):
        halves = _halves(lineage, block, fixture.carrier, members[coin][0])
        assert halves[coin] > halves[1 - coin], (lineage[0], fault, coin, halves)


# Where C's seeds are of coin 1 only, the coin tells seeds apart, and a member of coin 1 moves the
# split on the coin up the trees (AB v7's, shallower and fewer than the others', split the root on it
# many trees before C's own do): the member's half then lies under the coin's
# node, which the seeds of coin 1 lift, and the other half under the root's other child. Were a
# leaf of too few seeds to take its parent's value, the member would lift its half by about
# 1.7e-4 there.


def _log_odds(scores: np.ndarray) -> np.ndarray:
    return np.log(scores) - np.log1p(-scores)


@pytest.mark.parametrize("carrier", ["C", "C of coin 1"])
def test_a_member_moves_neither_half_of_the_block_by_a_tenth_of_the_rank_step(lineage, block, carrier):
    """The rank step is one in log-odds (`privacy.ranking_scores`): a member's move of either
    half, in log-odds, stays under a tenth of it."""
    held = BLOCK_HELD * lineage[1]["privacy"].RANK_STEP
    fixture, _, _, _, members, _ = block
    seeds = fixture.carrier if carrier == "C" else _coin_one(block)
    alone = _log_odds(_halves(lineage, block, seeds))
    for member in members[0] + members[1]:
        moved = np.abs(_log_odds(_halves(lineage, block, seeds, member)) - alone)
        assert moved.max() <= held, (lineage[0], carrier, member, moved)


def _drawn(lineage, monkeypatch):
    """The lineage's models learned with their values drawn (`model_noise.VALUES_DRAWN` set: its
    builder learns the shape the noise needs, its bound draws the values)."""
    seed_bound = lineage[1]["seed_bound"]
    model_noise = sys.modules[seed_bound.__name__.rsplit(".", 1)[0] + ".model_noise"]
    monkeypatch.setattr(model_noise, "VALUES_DRAWN", True)


@pytest.mark.parametrize("carrier", ["C", "C of coin 1"])
def test_where_values_are_drawn_a_member_moves_the_halves_apart_by_no_tenth_of_the_rank_step(
        lineage, block, carrier, monkeypatch):
    """With the models' values drawn, a member's upload draws every value afresh (its users'
    digests differ), so both halves move with the whole model; what the member must not move is
    one half against the other: their gap in log-odds stays within a tenth of the rank step of
    the carrier's own, and both halves still tie for the carrier."""
    _drawn(lineage, monkeypatch)
    held = BLOCK_HELD * lineage[1]["privacy"].RANK_STEP
    fixture, _, _, _, members, _ = block
    seeds = fixture.carrier if carrier == "C" else _coin_one(block)
    alone = _log_odds(_halves(lineage, block, seeds))
    assert alone[0] == alone[1], (lineage[0], carrier, alone)
    for member in members[0] + members[1]:
        moved = np.diff(_log_odds(_halves(lineage, block, seeds, member)))[0]
        assert abs(moved) <= held, (lineage[0], carrier, member, moved)




def _reference(trees, leaves, seed_leaves, first_tree, support, noise_of):
    """The rule, leaf by leaf: the leaf values the bounded trees should hold, a leaf's count of
    seeds read with `noise_of(the training rows reaching it)`."""
    values = []
    for t, tree in enumerate(trees):
        left = tree["left_children"]
        value = list(tree["split_conditions"])
        if t >= first_tree:
            for leaf in [n for n in range(len(left)) if left[n] == -1]:
                rows = set(np.flatnonzero(leaves[:, t] == leaf).tolist())
                seeds = int(np.sum(seed_leaves[:, t] == leaf))
                if seeds + noise_of(rows) < support:
                    value[leaf] = 0.0
        values.append(value)
    return values


def _kept(trees, leaves, seed_leaves, first_tree, support, noise_of):
    """The rule, leaf by leaf: the leaves of each tree from `first_tree` on that keep a value,
    a leaf's count of seeds read with `noise_of(the training rows reaching it)`."""
    kept = {}
    for t in range(first_tree, len(trees)):
        left = trees[t]["left_children"]
        kept[t] = set()
        for leaf in [n for n in range(len(left)) if left[n] == -1]:
            rows = set(np.flatnonzero(leaves[:, t] == leaf).tolist())
            seeds = int(np.sum(seed_leaves[:, t] == leaf))
            if seeds + noise_of(rows) >= support:
                kept[t].add(leaf)
    return kept


class _LeafRule:
    """Trees learned on rows of two copies a user, bounded from `first_tree` on by `bound`; each
    leaf's count of seeds read with `noise_of(the training rows reaching it)`, the Laplace draw
    the privacy module keys by the request, the kind of part and the digest of the distinct
    users of those rows, at `scale`."""

    def __init__(self, first_tree: int, scale: float):
        import json

        import xgboost as xgb

        self.seed_bound, self.privacy = seed_bound_source.load(), seed_bound_source.load("privacy")
        rng = np.random.default_rng(8)
        x = rng.integers(0, 4, size=(700, 3)).astype(float)
        y = ((x[:, 0] + rng.normal(size=700)) > 2.5).astype(float)
        w = rng.gamma(4.0, 0.25, size=700)
        # Two rows a user: rows i and i + 350 are copies.
        x[350:], y[350:] = x[:350], y[:350]
        self.users = np.array([f"r{i % 350}" for i in range(700)], dtype=object)
        self.data, self.seeds, self.first_tree, self.scale = xgb.DMatrix(x, label=y, weight=w), x[:350][y[:350] == 1], \
            first_tree, scale
        self.noise = self.seed_bound.SupportNoise(SECRET, b"reference")
        params = {"objective": "binary:logistic", "max_depth": 4, "eta": 0.3, "min_child_weight": 0, "seed": 1}
        booster = xgb.train(params, self.data, num_boost_round=first_tree) if first_tree else None
        if booster is not None:
            self.seed_bound.bound_booster(booster, self.seeds, self.data, noise=self.noise, user_ids=self.users)
        self.booster = xgb.train(params, self.data, num_boost_round=12, xgb_model=booster)
        self.trees = json.loads(self.booster.save_raw("json"))["learner"]["gradient_booster"]["model"]["trees"]
        self.leaves = self.booster.predict(self.data, pred_leaf=True).astype(int)
        self.seed_leaves = self.leaves[:350][y[:350] == 1]

    def noise_of(self, rows) -> float:
        digest = self.privacy.group_digest(self.users[sorted(rows)], SECRET)
        return self.privacy.laplace(SECRET, "seed_support", self.privacy.RequestKey(b"reference", "leaf", digest),
                                    self.scale)

    def bound(self) -> None:
        self.seed_bound.bound_booster(self.booster, self.seeds, self.data, first_tree=self.first_tree,
                                      noise=self.noise, user_ids=self.users)


@pytest.mark.parametrize("first_tree", [0, 4])
def test_every_leaf_of_too_few_seeds_adds_nothing(first_tree):
    """The bound against the rule computed leaf by leaf, over whole trees and over the trees a
    continued training added, each leaf's count of seeds read with the Laplace draw the privacy
    module keys by the request, the kind of part and the digest of the distinct users of the
    rows reaching it (rows of one user repeated, as a resampling repeats them)."""
    import json

    seed_bound = seed_bound_source.load()
    leaf_rule = _LeafRule(first_tree, seed_bound.SUPPORT_NOISE_SCALE)
    trees = leaf_rule.trees
    expected = _reference(trees, leaf_rule.leaves, leaf_rule.seed_leaves, first_tree, seed_bound.SEED_SUPPORT,
                          leaf_rule.noise_of)
    leaf_rule.bound()
    bounded = json.loads(leaf_rule.booster.save_raw("json"))["learner"]["gradient_booster"]["model"]["trees"]
    edited = 0
    for t, tree in enumerate(bounded):
        assert np.array_equal(np.asarray(tree["split_conditions"], dtype=np.float32),
                              np.asarray(expected[t], dtype=np.float32)), t
        # A leaf the bound set holds 0 as its weight too.
        moved = np.flatnonzero(np.asarray(tree["split_conditions"]) != np.asarray(trees[t]["split_conditions"]))
        assert not np.any(np.asarray(tree["base_weights"])[moved]), t
        edited += int(len(moved) > 0)
    assert edited >= 4


@pytest.mark.parametrize("first_tree", [0, 4])
def test_where_values_are_drawn_the_leaves_learned_again_are_those_the_rule_keeps(first_tree, monkeypatch):
    """The rule of the test above where the models' values are drawn (`model_noise.VALUES_DRAWN`
    set): each leaf's count of seeds reads its draw at the scale of the trees' share of the
    model's bound (`model_noise.BoostedValues.support_scale`), the leaves whose values the bound
    learns again are exactly those the rule keeps, every other leaf holds nothing but the first
    tree's start (the same for every leaf), and the trees' splits stay as learned. A leaf's
    value is drawn afresh, so the rule is read where the bound applies it, not from the values."""
    import json

    model_noise = seed_bound_source.load("model_noise")
    monkeypatch.setattr(model_noise, "VALUES_DRAWN", True)
    # The bounded trees are the 12 a training adds; the count of a leaf's seeds reads its draw
    # at their share of the model's bound.
    leaf_rule = _LeafRule(first_tree, 12 / (model_noise.SUPPORT_SHARE * model_noise.MODEL_EPSILON))
    trees = leaf_rule.trees
    kept_by_rule = _kept(trees, leaf_rule.leaves, leaf_rule.seed_leaves, first_tree,
                         seed_bound_source.load().SEED_SUPPORT, leaf_rule.noise_of)
    learned, offsets = {}, {}
    tree_values = model_noise.BoostedValues.tree_values

    def recorded(self, tree, leaves, leaf, kept, totals, users, offset=0.0):
        learned[tree], offsets[tree] = set(np.asarray(kept).tolist()), offset
        return tree_values(self, tree, leaves, leaf, kept, totals, users, offset)

    monkeypatch.setattr(model_noise.BoostedValues, "tree_values", recorded)
    leaf_rule.bound()
    assert learned == kept_by_rule
    assert 0 < sum(map(len, learned.values())) < sum(
        int(np.sum(np.asarray(trees[t]["left_children"]) == -1)) for t in learned)
    bounded = json.loads(leaf_rule.booster.save_raw("json"))["learner"]["gradient_booster"]["model"]["trees"]
    for t, tree in enumerate(bounded):
        leaf = np.asarray(tree["left_children"]) == -1
        held, before = np.asarray(tree["split_conditions"]), np.asarray(trees[t]["split_conditions"])
        assert np.array_equal(held[~leaf], before[~leaf]) and tree["split_indices"] == trees[t]["split_indices"], t
        if t < first_tree:
            assert np.array_equal(held, before), t
            continue
        dropped = [n for n in np.flatnonzero(leaf) if n not in kept_by_rule[t]]
        start = np.float32(offsets[t])
        assert np.all(held[dropped].astype(np.float32) == start), t
        assert np.all(np.asarray(tree["base_weights"])[dropped].astype(np.float32) == start), t


# The planted threshold (`tied_block(planted=...)`): the carrier holds SEED_SUPPORT - 1,
# SEED_SUPPORT or SEED_SUPPORT + 1 users of the block's half of coin 0, and each target is a
# member of that half or an id of nobody. Under an exact count, C plus nine planted plus a member
# made the member the tenth seed of its half's leaf, which kept its value, and the half ranked
# first for every member and for no id of nobody. With the counts noisy, the member tips the
# leaf with a probability at most e^(1 / SUPPORT_NOISE_SCALE) times the id of nobody's.
PLANTED_TARGETS = 20
# The one-sided Fisher p under which members and ids of nobody are told apart.
TOLD_APART = 0.01
# The holders of the planted half's flag (the planted users, the members and others of the
# half), which the linear model learns from beside the block's two values.
FLAG_HOLDERS = 40


@pytest.fixture(scope="module")
def planted_blocks():
    """The coin-split block with each planted count, its users' rows (the block's two values,
    and the flag), fixed weights."""
    made = {}
    for planted in (9, 10, 11):
        fixture = tied_block(split="coin", planted=planted, members=PLANTED_TARGETS, non_members=PLANTED_TARGETS,
                             seed=95, flag=FLAG_HOLDERS)
        ids = np.array([user for user, _, _ in fixture.embeddings])
        x = np.array([[first, second] for _, first, second in fixture.embeddings], dtype=float)
        x = np.c_[x, np.isin(ids, fixture.flagged)]
        w = np.random.default_rng(3).gamma(4.0, 0.25, size=len(ids))
        made[planted] = (fixture, ids, x, w)
    return made


# The rows each kind is judged on, the planted part first: the block's halves (coin 0, coin 1)
# for the boosted and nearest-neighbour models, which learn from the block's two values; the
# flag's holders and the rest of the planted half for the linear model, which learns from the
# flag too.
PROBES = {"XGB": HALVES, "KNN": HALVES, "LOGIT": np.array([[0.0, 0.0, 1.0], [0.0, 0.0, 0.0]])}


def _planted_flags(lineage, fixture, ids, x, w, targets, kind: str = "XGB") -> int:
    """How many of `targets` (each added to the carrier) rank the planted part apart from the rest
    (`PROBES`, above or below it) in the lineage's model of `kind`: the carrier alone ties them."""
    name, modules = lineage
    privacy = modules["privacy"]
    probes = PROBES[kind]
    x = x[:, :probes.shape[1]]
    flagged = 0
    for target in targets:
        upload = fixture.carrier + [target]
        y = np.isin(ids, upload).astype(float)
        scores = _train(name, modules, x, y, w, ids, privacy.upload_digest(upload, SECRET).key(), kind)(probes)
        ranked = privacy.ranking_scores(np.asarray(scores, dtype=np.float64))
        flagged += int(ranked[0] != ranked[1])
    return flagged


def _judge_planted(lineage, planted_blocks, planted, cut, monkeypatch, kind):
    """Members and ids of nobody rank the planted part apart alike (one-sided Fisher p of at
    least TOLD_APART); with the counts exact (every draw 0), nine planted seeds and a member
    tell the member apart, which is the fault guarded against."""
    from scipy.stats import fisher_exact

    if cut == "exact":
        # The exact cut put back: every count read as it is.
        bound = lineage[1]["seed_bound"]
        monkeypatch.setattr(bound.SupportNoise, "draws",
                            lambda self, part, totals, users, positions=None: np.zeros(len(totals)))
        if "neighbour_regions" in lineage[1]:
            exact_comparisons.exact_neighbours(monkeypatch, lineage[1]["neighbour_regions"])
    fixture, ids, x, w = planted_blocks[planted]
    members = _planted_flags(lineage, fixture, ids, x, w, list(fixture.members.values()), kind)
    nobody = _planted_flags(lineage, fixture, ids, x, w, list(fixture.non_members.values()), kind)
    p = fisher_exact([[members, PLANTED_TARGETS - members], [nobody, PLANTED_TARGETS - nobody]],
                     alternative="greater")[1]
    print(f"{lineage[0]} {kind} planted {planted} {cut}: members {members}/{PLANTED_TARGETS}, "
          f"ids of nobody {nobody}/{PLANTED_TARGETS}, p {p:.2g}")
    if cut == "exact":
        assert p < TOLD_APART, (lineage[0], kind, members, nobody, p)
    else:
        assert p >= TOLD_APART, (lineage[0], kind, planted, members, nobody, p)


# The noisy counts at each planted count, and the exact cut at one fewer than the support, where
# it is tipped.
PLANTED_CASES = [(9, "noisy"), (10, "noisy"), (11, "noisy"), (9, "exact")]


@pytest.mark.parametrize("planted,cut", PLANTED_CASES)
def test_planted_seeds_beside_a_member_tell_it_no_better_than_the_noise_allows(lineage, planted_blocks, planted, cut,
                                                                             monkeypatch):
    """The boosted model: a leaf of the planted half keeps its value by its noisy count of
    seeds."""
    _judge_planted(lineage, planted_blocks, planted, cut, monkeypatch, "XGB")


@pytest.mark.parametrize("planted,cut", PLANTED_CASES)
@pytest.mark.parametrize("kind", ["LOGIT", "KNN"])
def test_planted_seeds_tell_a_member_no_better_than_the_noise_allows_in_the_linear_and_neighbour_models(
        lineage, planted_blocks, planted, cut, kind, monkeypatch):
    """The nearest-neighbour scorer: whether the distance to the SEED_SUPPORT-th seed is 0 at
    the planted half's values is the noisy count of the seeds holding them; where it is, the
    half scores its seeds' share, above the other half's 0. The linear model: a flag's
    coefficient is kept by the noisy count of the seeds holding it, here the planted users and
    the member. On the coin itself the linear rule hinges on no count of seeds near the support
    (hundreds of the carrier's seeds differ from its usual value, and its coefficient is kept or
    fixed at 0 by its size in standard errors), so the linear model is judged on the flag of
    FLAG_HOLDERS users of the planted half."""
    _judge_planted(lineage, planted_blocks, planted, cut, monkeypatch, kind)


# The lineages whose boosted model the block with a segment for each half is judged on: those
# above and the lookalike rooms' own builder (0.1.0 to 0.3.0 share it).
SEGMENT_LINEAGES = dict(LINEAGES, lookalike_030="lookalike_media/kx_media_dcr-0.3.0.tar.gz")


@pytest.fixture(scope="module", params=sorted(SEGMENT_LINEAGES))
def boosted_lineage(request, tmp_path_factory):
    yield from _imported_lineage(request.param, SEGMENT_LINEAGES[request.param], tmp_path_factory)


@pytest.mark.parametrize("seeds,planted", [(1_000, 0), (150, 0), (150, 3)])
def test_the_halves_tie_where_each_half_has_a_segment_of_its_own(boosted_lineage, seeds, planted):
    """Each half of the block has a segment of its own (a column only its users hold), so a
    tree can cut one half away from every other user, leaving the other half in one leaf with
    the users of first value 1 and their seeds. Without the seed, no tree tells the halves
    apart; a member's row chooses which half is cut away. The leaf of the half cut away holds
    no seed and is bounded: were its value the root's (the whole training's step at the bounded
    model's margins, below the leaves of the fitted users late in the training), that half fell
    under the other tree by tree, some 70 rank steps in SQLite media insights for a member and
    none for an id of nobody. A bounded leaf adds nothing: the halves stay within a tenth of the
    rank step of each other for every target (the member's own row still moves the leaf it
    shares with the seeds, by its share of that leaf). With 150 seeds of 1,000 users of first
    value 1, the users of first value 1 are not all seeds, as in an ordinary upload; with three
    users of the half of coin 0 planted in the carrier, a member of that half is its fourth seed
    (AB v7's trees chose the cut there)."""
    held = BLOCK_HELD * boosted_lineage[1]["privacy"].RANK_STEP
    fixture = tied_block(split="coin", planted=planted)
    ids = np.array([user for user, _, _ in fixture.embeddings])
    x = segment_columns(np.array([[first, second] for _, first, second in fixture.embeddings], dtype=float))
    w = np.random.default_rng(3).gamma(4.0, 0.25, size=len(ids))
    carrier = fixture.carrier[:seeds] + fixture.planted
    halves = segment_columns(HALVES)
    coin = dict(zip(ids, x[:, 1]))
    members = list(fixture.members.values())
    targets = [None, next(iter(fixture.non_members.values()))] + members[:3] + \
        [m for m in members if coin[m] == 1][:2] + [m for m in members if coin[m] == 0][:2]
    for target in targets:
        scores = _log_odds(_probe_scores(boosted_lineage, ids, x, w, carrier, target, halves))
        assert abs(scores[0] - scores[1]) <= held, (boosted_lineage[0], seeds, planted, target, scores)
