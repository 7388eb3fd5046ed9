"""The nearest-neighbour kind scores from noisy counts over regions that no label chose
(`neighbour_regions`), in every lineage that holds it, each fed the attacks of
`support/region_attacks.py` through its own builder and fit (`support/lineage_trainers.py`;
AB v7's and the data labs' cross-fitted scores through `_cross_fit`), from its committed archive:

- a twin of the target's surroundings and a ladder of controls beside a target at the edge, at
  every jitter, decide "member" for members and ids of nobody alike (one-sided Fisher p of at
  least TOLD_APART over QUICK_TARGETS of each); with the k-th distance restored
  (`region_attacks.kth_distance_restored`), each tells them apart;
- with PVL_NEIGHBOUR_REGIONS=1, STATISTICAL_TARGETS uploads of each kind a fixture, jitter and
  lineage: the rates of "member" lie within e^1 of each other either way (a likelihood-ratio
  test against the bound, p of at least TOLD_APART), and no fixture leaves the attacker right
  with certainty;
- the regions are fixed before the labels are seen, through every lineage's entry
  (`support/label_free_regions.py`): the same rows under one secret and request key, one
  target's label flipped, give every model the same partition, tied users one region; with
  the regions fitted on the rows the labels chose, a flip moves them;
- the scorer's parts: users tying on every value share their region, the partition reads no
  label, the regions' draws are keyed by their users alone, and the draws one seed's label moves
  are what the registry enters (`neighbour_regions` in `published_figures`)."""
import os
import sys
from pathlib import Path

import numpy as np
import pytest

REPO = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(REPO / "tests" / "python" / "support"))
import label_free_regions as label_free  # noqa: E402
import lineage_trainers  # noqa: E402
import region_attacks as attacks  # noqa: E402
from lineage_archive import imported  # noqa: E402
from published_keys import registry  # noqa: E402

SECRET = bytes.fromhex("5a7e" * 16)
TOLD_APART = 0.01
GATE = "PVL_NEIGHBOUR_REGIONS"
QUICK_TARGETS = 8
STATISTICAL_TARGETS = 100
from neighbour_lineages import LINEAGES, lineage  # noqa: E402,F401


@pytest.fixture(scope="module")
def made():
    cache = {}

    def attack(name: str, jitter: float, targets: int) -> attacks.Attack:
        if (name, jitter, targets) not in cache:
            cache[(name, jitter, targets)] = attacks.FIXTURES[name](jitter, targets)
        return cache[(name, jitter, targets)]
    return attack


def _scores_of(lineage, attack: attacks.Attack, tmp_path, cross: bool = True):
    """The scores of every row for an upload (labels, ids uploaded): through the lineage's own
    builder and fit, and for AB v7's form (where `cross`) its cross-fitted scores too."""
    name, modules = lineage
    privacy = modules["privacy"]

    def direct(labels, upload):
        request = privacy.upload_digest(upload, SECRET).key()
        model = lineage_trainers.train(name, modules, attack.x, labels, np.ones(len(labels)), attack.ids, SECRET,
                                       request, "KNN")
        return np.asarray(model(attack.x), dtype=np.float64)

    def cross_fit(labels, upload):
        import pandas as pd

        score_users = modules["score_users"]
        draws = privacy.TrainingDraws(SECRET, privacy.upload_digest(upload, SECRET).key())
        scores, _ = score_users._cross_fit(pd.DataFrame({"user_id": attack.ids}), set(upload),
                                           score_users.ModelType.KNN, str(tmp_path), attack.x, draws)
        return np.asarray(scores, dtype=np.float64)

    return [direct, cross_fit] if cross and name in lineage_trainers.AB_FORM else [direct]


def _decisions(lineage, attack: attacks.Attack, scores_of) -> tuple:
    """(members decided "member", ids of nobody decided "member")."""
    privacy = lineage[1]["privacy"]
    counts = []
    for targets in (attack.members, attack.non_members):
        flagged = 0
        for target in targets:
            scores = scores_of(attack.labels(target), attack.carrier + [target])
            flagged += int(attack.decide(np.asarray(privacy.ranking_scores(scores), dtype=np.float64)))
        counts.append(flagged)
    return tuple(counts)


def _fisher(members: int, nobody: int, n: int) -> float:
    from scipy.stats import fisher_exact

    return fisher_exact([[members, n - members], [nobody, n - nobody]], alternative="greater")[1]


CROSS_JITTER = 0.01
CASES = [(name, jitter, "noisy") for name in sorted(attacks.FIXTURES) for jitter in attacks.JITTERS]
CASES += [(name, 0.01, "kth") for name in sorted(attacks.FIXTURES)]


@pytest.mark.parametrize("name,jitter,cut", CASES)
def test_a_twin_or_a_ladder_tells_members_no_better_than_chance(lineage, made, name, jitter, cut, monkeypatch,
                                                                 tmp_path):
    """One upload, one decision: members and ids of nobody decided alike; with the k-th
    distance restored, told apart."""
    if cut == "kth":
        attacks.kth_distance_restored(lineage[1]["neighbour_regions"], monkeypatch.setattr)
    attack = made(name, jitter, QUICK_TARGETS)
    # The cross-fit (five fits an upload) at the middle jitter only, and not with the k-th
    # distance restored: its folds each learn a share of a spot's planted seeds, which moves the
    # count a control reads by more than the member does.
    for scores_of in _scores_of(lineage, attack, tmp_path, cross=jitter == CROSS_JITTER and cut == "noisy"):
        members, nobody = _decisions(lineage, attack, scores_of)
        p = _fisher(members, nobody, QUICK_TARGETS)
        print(f"{lineage[0]} {name} {scores_of.__name__} jitter {jitter} {cut}: members {members}, nobody {nobody},"
              f" p {p:.2g}")
        if cut == "kth":
            assert p < TOLD_APART, (members, nobody)
        else:
            assert p >= TOLD_APART, (members, nobody)


@pytest.mark.skipif(not os.environ.get(GATE), reason=f"the statistical run of the attacks runs with {GATE}=1")
@pytest.mark.parametrize("name,jitter", [(name, jitter) for name in sorted(attacks.FIXTURES)
                                         for jitter in attacks.JITTERS])
def test_the_rates_of_member_decisions_stay_within_the_bound(lineage, made, name, jitter, tmp_path):
    """STATISTICAL_TARGETS uploads of each kind: the rates of "member" within e^1 either way (the
    likelihood-ratio test's p at least TOLD_APART), and never all right."""
    attack = made(name, jitter, STATISTICAL_TARGETS)
    for scores_of in _scores_of(lineage, attack, tmp_path):
        members, nobody = _decisions(lineage, attack, scores_of)
        p = attacks.member_rate_bound_p(members, nobody, STATISTICAL_TARGETS)
        print(f"{lineage[0]} {name} {scores_of.__name__} jitter {jitter}: members {members}, nobody {nobody},"
              f" bound p {p:.2g}")
        assert p >= TOLD_APART, (members, nobody)
        assert not (members == STATISTICAL_TARGETS and nobody == 0), (members, nobody)


@pytest.fixture(scope="module")
def publisher_rows():
    return label_free.rows()


@pytest.mark.parametrize("cut", ["sampled", "training rows"])
def test_the_regions_are_fixed_before_the_labels_are_seen(lineage, publisher_rows, cut, monkeypatch, tmp_path):
    """Through the lineage's own entry, one secret and request key: each target's label flipped
    leaves every model's partition as it was, and the users of the tied row share one region;
    with the regions fitted on the rows the models learn from, some flip moves them."""
    name, modules = lineage
    nr = modules["neighbour_regions"]
    if cut == "training rows":
        label_free.regions_fitted_on_training_rows(nr, monkeypatch.setattr)
    fits = label_free.recorded(nr, monkeypatch.setattr)
    data, request = publisher_rows, b"one upload"
    first = label_free.partitions(name, modules, data, data.labels, SECRET, request, tmp_path, fits)
    assert first and all(tied and all(tied) for _, _, tied in first), [tied for _, _, tied in first]
    # The cells are many: the fixture's seeds size them at the most cells.
    assert all(len(centres) > nr.MOST_CELLS // 2 for centres, _, _ in first)
    moved = []
    for target in label_free.TARGETS:
        again = label_free.partitions(name, modules, data, data.flipped(target), SECRET, request, tmp_path, fits)
        if len(again) != len(first) or not all(map(label_free.same_partition, first, again)):
            moved.append(target)
            if cut != "sampled":
                break
    print(f"{name} {cut}: {len(first)} models, moved by {moved}")
    if cut == "sampled":
        assert moved == []
    else:
        assert moved


# ---------------------------------------------------------------- the scorer's parts


@pytest.fixture(scope="module")
def regions(tmp_path_factory):
    with imported(LINEAGES["sqlite_mi"], ("seed_bound", "privacy", "neighbour_regions"),
                  tmp_path_factory.mktemp("regions")) as modules:
        yield modules


def _rows(seed: int = 5, users: int = 1200):
    rng = np.random.default_rng(seed)
    x = np.vstack([rng.normal(0, 1, size=(users, 3)), np.repeat([[0.5, 0.5, 0.5]], 40, axis=0)])
    ids = np.array([f"u{i:05d}" for i in range(len(x))], dtype=object)
    y = (rng.random(len(x)) < 0.2).astype(int)
    return x, y, ids


def test_the_regions_read_no_label_and_ties_share_one(regions):
    """Fifty seeds swapped for fifty other users (the model's count of seeds the same): the same
    cells, and each region's two counts the exact counts plus the same draws; the forty users of
    one row of values lie in one region."""
    nr, seed_bound = regions["neighbour_regions"], regions["seed_bound"]
    x, y, ids = _rows()
    noise = seed_bound.SupportNoise(SECRET, b"regions")
    swapped = y.copy()
    swapped[np.flatnonzero(y == 1)[:50]] = 0
    swapped[np.flatnonzero(y == 0)[:50]] = 1
    fitted = nr.SeedNeighbours().fit(x, y, user_ids=ids, noise=noise)
    other = nr.SeedNeighbours().fit(x, swapped, user_ids=ids, noise=noise)
    assert len(fitted.centres_) > 20
    assert np.array_equal(fitted.centres_, other.centres_)
    cells = len(fitted.centres_)
    regions_of = fitted.regions(x)

    def draws(model, labels):
        seeds = np.bincount(regions_of, weights=labels.astype(float), minlength=cells)
        others = np.bincount(regions_of, minlength=cells) - seeds
        return model.seed_counts_ - seeds, model.other_counts_ - others

    drawn, drawn_swapped = draws(fitted, y), draws(other, swapped)
    assert np.allclose(drawn[0], drawn_swapped[0]) and np.allclose(drawn[1], drawn_swapped[1])
    # Drawn, and apart: two regions' draws differ.
    assert len(np.unique(np.round(drawn[0], 9))) > cells // 2
    assert len(set(fitted.regions(x[-40:]).tolist())) == 1


def test_the_draws_a_seed_moves_are_what_the_registry_enters(regions, monkeypatch):
    """A member's label, under one request key: the model takes the very same draws (their keys
    recorded alike, none keyed by a label), and the counts they are added to differ in exactly
    the registry's entered number (the two counts of its row's region and the model's count of
    seeds)."""
    nr, seed_bound = regions["neighbour_regions"], regions["seed_bound"]
    x, y, ids = _rows(9)
    recorded = []
    draws, order_draw = seed_bound.SupportNoise.draws, seed_bound.SupportNoise.order_draw

    def logged_draws(self, part, totals, users, positions=None):
        recorded.append((part, tuple(totals.tolist()), tuple(users.tolist()),
                         None if positions is None else tuple(np.asarray(positions).tolist())))
        return draws(self, part, totals, users, positions)

    def logged_order(self, part, scale=seed_bound.SUPPORT_NOISE_SCALE):
        recorded.append((part,))
        return order_draw(self, part, scale)

    monkeypatch.setattr(seed_bound.SupportNoise, "draws", logged_draws)
    monkeypatch.setattr(seed_bound.SupportNoise, "order_draw", logged_order)
    noise = seed_bound.SupportNoise(SECRET, b"one request")
    member = int(np.flatnonzero(y == 0)[0])
    runs = []
    for labels in (y, np.where(np.arange(len(y)) == member, 1, y)):
        recorded.clear()
        model = nr.SeedNeighbours().fit(x, labels, user_ids=ids, noise=noise)
        held, cells = model.regions(x), len(model.centres_)
        seeds = np.bincount(held, weights=labels.astype(float), minlength=cells)
        runs.append((model.centres_, list(recorded), seeds, np.bincount(held, minlength=cells) - seeds, labels.sum()))
    (centres, keys, seeds, others, total), (centres_1, keys_1, seeds_1, others_1, total_1) = runs
    # The fixture's member leaves the cells alone (the noisy count of seeds crosses no step).
    assert np.array_equal(centres, centres_1)
    assert keys == keys_1 and len(keys) == 3
    moved = int(np.sum(seeds != seeds_1)) + int(np.sum(others != others_1)) + int(total != total_1)
    [entry] = [figure for figure in registry().FIGURES if figure.name == nr.REGION_FIGURE]
    assert moved == entry.entered == nr.REGION_DRAWS
    assert nr.MODEL_BOUND <= 1.0


def test_the_region_sample_is_keyed_by_the_secret_and_the_users_alone(regions):
    """At most REGION_SAMPLE_USERS users, a user's first row each: the same users whatever the
    rows' order and the request key, others under another secret, and not the first ids."""
    nr, seed_bound = regions["neighbour_regions"], regions["seed_bound"]
    users = 3 * nr.REGION_SAMPLE_USERS
    ids = np.array([f"u{i:05d}" for i in range(users)] + ["u00007"], dtype=object)

    def chosen(order, secret=SECRET, request=b"one upload"):
        positions = nr.region_sample(ids[order], seed_bound.SupportNoise(secret, request))
        return order[positions]

    order = np.arange(len(ids))
    kept = chosen(order)
    assert len(kept) == nr.REGION_SAMPLE_USERS == len(set(ids[kept].tolist()))
    # The repeated user's first row, never its second.
    assert len(ids) - 1 not in kept.tolist()
    shuffled = np.random.default_rng(3).permutation(users)
    assert set(ids[chosen(shuffled)].tolist()) == set(ids[kept].tolist())
    assert np.array_equal(chosen(order, request=b"another upload"), kept)
    other = set(ids[chosen(order, secret=bytes.fromhex("11" * 32))].tolist())
    shared = len(other & set(ids[kept].tolist())) / nr.REGION_SAMPLE_USERS
    first = len(set(ids[:nr.REGION_SAMPLE_USERS].tolist()) & set(ids[kept].tolist())) / nr.REGION_SAMPLE_USERS
    # About a third of the users either way: drawn, not the first ids nor one fixed set.
    assert 0.25 < shared < 0.42 and 0.25 < first < 0.42, (shared, first)
    # Fewer users than the bound: every user, once.
    assert sorted(nr.region_sample(ids[:10], seed_bound.SupportNoise(SECRET, b"r")).tolist()) == list(range(10))


def test_the_region_rows_are_the_sampled_users_rows_in_every_form(regions):
    """The one helper every lineage takes its region rows from: a frame's features (as a frame,
    or floats laid out as a matrix's selection lays them, so the partition adds alike), a
    matrix's rows in the ids' order, a matrix's rows at given positions, a sparse matrix's: each
    the rows of the users `region_sample` keeps, in its order."""
    import pandas as pd
    from scipy import sparse

    nr, seed_bound = regions["neighbour_regions"], regions["seed_bound"]
    rng = np.random.default_rng(11)
    ids = np.array([f"r{i:03d}" for i in range(200)] + ["r005"], dtype=object)
    values = rng.normal(size=(len(ids), 3))
    frame = pd.DataFrame({"user_id": ids, "a": values[:, 0], "b": (values[:, 1] * 4).round().astype(int),
                          "note": "x", "c": values[:, 2]}, index=rng.permutation(len(ids)) + 1000)
    noise = seed_bound.SupportNoise(SECRET, b"rows")
    kept = nr.region_sample(ids, noise, 50)
    matrix = frame[["a", "b", "c"]].to_numpy(dtype=float)
    as_frame = nr.region_rows(frame, frame["user_id"], noise, ["a", "b", "c"], limit=50)
    assert list(as_frame.columns) == ["a", "b", "c"] and as_frame["b"].dtype == frame["b"].dtype
    assert np.array_equal(as_frame.index, frame.index[kept])
    floats = nr.region_rows(frame, frame["user_id"], noise, ["a", "b", "c"], floats=True, limit=50)
    assert floats.flags["C_CONTIGUOUS"] and np.array_equal(floats, matrix[kept])
    assert np.array_equal(nr.region_rows(matrix, ids, noise, limit=50), matrix[kept])
    # Rows kept apart from the ids' order (a batch's rows in a larger matrix).
    at = rng.permutation(3 * len(ids))[:len(ids)]
    wide = np.zeros((3 * len(ids), 3))
    wide[at] = matrix
    assert np.array_equal(nr.region_rows(wide, ids, noise, at=at, limit=50), matrix[kept])
    held = nr.region_rows(sparse.csr_matrix(matrix), ids, noise, limit=50)
    assert np.array_equal(held.toarray(), matrix[kept])
    assert len(kept) == 50 and len(ids) - 1 not in kept.tolist()


def test_the_scorer_fails_closed_without_its_noise(regions):
    nr = regions["neighbour_regions"]
    x, y, ids = _rows()
    with pytest.raises(ValueError):
        nr.SeedNeighbours().fit(x, y, user_ids=ids)
    with pytest.raises(ValueError):
        nr.SeedNeighbours().fit(x, y, noise=regions["seed_bound"].SupportNoise(SECRET, b"r"))
