"""The noise every analytics package draws for a published figure: a function of the task's
secret, the figure and the membership of the group it counts, so that duplicates of a group
gain nothing by averaging and no two figures cancel; and the one rule every package follows
on the secret's text. The module is taken from each lineage's shipped archive."""
import importlib
import math

import numpy as np
import pandas as pd
import pytest

from sandbox import ARCHIVES, SANDBOX_RESULT_HASH, imported_package

ARCHIVE_OF = {
    "media_insights_v3": ARCHIVES / "media_insights" / "kx_media_dcr_v3.tar.gz",
    "media_insights_v5": ARCHIVES / "media_insights" / "kx_media_dcr_v5.tar.gz",
    "ab_v7": ARCHIVES / "ab_media" / "kx_media_dcr_v7.tar.gz",
    "lookalike_compute_v3": ARCHIVES / "lookalike_media" / "kx_media_dcr-compute-v3.tar.gz",
}
MALFORMED = [None, "", "0a1b2c", "0a1b2c3d0", "0a1b2c3g", " 0a1b2c3d", "0a1b2c3d ", "0a1b 2c3d", "0a1b2c3d\n"]


@pytest.fixture(params=sorted(ARCHIVE_OF))
def privacy(request, tmp_path):
    with imported_package(ARCHIVE_OF[request.param], tmp_path / "pkg"):
        yield importlib.import_module("kx_media_dcr.privacy")


def test_the_secret_is_exact_hexadecimal_text(privacy, monkeypatch):
    for value in MALFORMED:
        if value is None:
            monkeypatch.delenv("RESULT_HASH_HASH", raising=False)
        else:
            monkeypatch.setenv("RESULT_HASH_HASH", value)
        with pytest.raises(Exception) as raised:
            privacy.FigureNoise()
        assert raised.value.safe_str() == privacy.SECRET_MISSING, repr(value)
        assert privacy.FigureNoise(False).count("overlap", None, 17) == 17
    monkeypatch.setenv("RESULT_HASH_HASH", SANDBOX_RESULT_HASH)
    assert privacy.read_secret() == bytes.fromhex(SANDBOX_RESULT_HASH)


def test_noise_follows_the_membership_and_the_figure(privacy, monkeypatch):
    monkeypatch.setenv("RESULT_HASH_HASH", SANDBOX_RESULT_HASH)
    noise = privacy.FigureNoise()
    group = noise.digest(["u3", "u1", "u2"])
    # The same users in another order, repeated, or as numbers that read as the same text.
    assert noise.digest(["u1", "u2", "u3", "u2"]) == group
    assert noise.digest([1, 2]) == noise.digest(["2", "1"])
    draws = {(figure, members): noise.draw(figure, noise.digest(members))
             for figure in ("overlap", "insights.count", "seed_audience_size")
             for members in (("u1", "u2", "u3"), ("u1", "u2"), ("u1", "u2", "u4"))}
    assert len(set(draws.values())) == len(draws)
    assert noise.count("overlap", group, 100) == noise.count("overlap", noise.digest(["u2", "u3", "u1"]), 100)
    # Another secret draws other noise for the same figure of the same group.
    other = privacy.FigureNoise(secret=bytes.fromhex("ffeeddcc"))
    assert other.draw("overlap", other.digest(["u1", "u2", "u3"])) != noise.draw("overlap", group)


def test_draws_are_laplace_of_the_scale(privacy):
    secret = bytes.fromhex("0a1b2c3d")
    draws = np.array([privacy.laplace(secret, "overlap", privacy.GroupDigest(i, 200)) for i in range(40000)])
    # Mean 0, mean absolute value the scale, and the tail of a Laplace distribution.
    assert abs(draws.mean()) < 0.25 and abs(np.abs(draws).mean() - 10.0) < 0.25
    assert abs((np.abs(draws) > 30).mean() - math.exp(-3)) < 0.006


def test_grouped_digests_equal_one_group_at_a_time(privacy):
    secret = bytes.fromhex("0a1b2c3d")
    rng = np.random.default_rng(5)
    frame = pd.DataFrame({"segment": rng.integers(0, 7, 3000), "user": rng.integers(0, 900, 3000).astype(str)})
    frame.loc[::50, "user"] = None
    grouped = privacy.group_digests(frame, ["segment"], "user", secret)
    for row in grouped.itertuples():
        users = frame.loc[frame.segment == row.segment, "user"].dropna()
        assert row.digest == privacy.group_digest(users, secret)
        assert row.members == users.nunique()


def test_published_values_follow_the_minimum_and_bounds(privacy):
    assert [privacy.hide_below(value, 50) for value in (None, 0, 49, 50, 51)] == [None, None, None, 50, 51]
    assert privacy.hide_below(0, 0, hidden=-1) == -1
    assert [privacy.clip_share(value) for value in (-0.1, 0.4, 1.215)] == [0.0, 0.4, 1.0]
    assert privacy.clip_count(254, 212) == 212 and privacy.clip_count(-3, 10) == 0
    assert privacy.share_of(221, 442) == 0.5 and privacy.share_of(5, 0) is None and privacy.share_of(600, 500) == 1.0


def test_draws_are_keyed_by_the_publishers_data(privacy):
    secret = bytes.fromhex("0a1b2c3d")
    rows = pd.DataFrame({"user_id": [f"p{i}" for i in range(300)], "matching_id": [f"m{i}" for i in range(300)]})
    before = privacy.PublisherData(matching=privacy.frame_digest(rows))
    # The same rows in another order, or read in chunks, are the same data.
    shuffled = rows.sample(frac=1.0, random_state=3)
    assert privacy.PublisherData(matching=privacy.frame_digest(shuffled)) == before
    assert privacy.rows_digest(rows.itertuples(index=False), chunk=7) == privacy.frame_digest(rows)
    # One user fewer, one value changed or the same rows under another dataset's name are other data.
    others = [privacy.PublisherData(matching=privacy.frame_digest(rows.iloc[1:])),
              privacy.PublisherData(matching=privacy.frame_digest(rows.replace("m7", "m7x"))),
              privacy.PublisherData(segments=privacy.frame_digest(rows)),
              before.with_dataset("segments", privacy.DataDigest())]
    assert len({before, *others}) == 5
    upload = privacy.GroupDigest(12345, 200)
    noise = privacy.FigureNoise(secret=secret, data=before)
    draws = [privacy.FigureNoise(secret=secret, data=data).draw("overlap", upload) for data in others]
    assert noise.draw("overlap", upload) not in draws
    assert privacy.FigureNoise(secret=secret, data=before).draw("overlap", upload) == noise.draw("overlap", upload)
    # Folds and training choices follow the data too; the hashes of members (the keys of
    # uploads kept between nodes) do not.
    rebound = privacy.FigureNoise(secret=secret, data=others[0])
    ids = np.array([f"a{i}" for i in range(400)], dtype=object)
    assert (privacy.keyed_folds(ids, noise.secret) != privacy.keyed_folds(ids, rebound.secret)).any()
    assert privacy.training_seed(noise.secret, upload, "balance") != privacy.training_seed(rebound.secret, upload, "balance")
    assert noise.digest(ids) == rebound.digest(ids) == privacy.group_digest(ids, secret)


def test_a_count_of_nobody_is_drawn_like_a_count_of_one(privacy):
    noise = privacy.FigureNoise(secret=bytes.fromhex("0a1b2c3d"))
    groups = [privacy.GroupDigest(i, 1) for i in range(4000)]
    nobody = np.array([noise.count("insights.count", group, 0) for group in groups])
    one = np.array([noise.count("insights.count", group, 1) for group in groups])
    # The draw of nobody is the draw of one less one user, clipped at 0: no figure tells them apart
    # but by its noise.
    assert (nobody > 0).mean() > 0.4 and (one - nobody <= 1).all()
    assert abs((nobody >= 30).mean() - 0.5 * math.exp(-2.95)) < 0.01


# (request, first parts, remaining parts, the request key's digest as the plain form has always
# given it): the prefix forms must give these very bytes, or every published figure moves.
PREFIX_CASES = [
    (None, (), (), "f4f6d98334dc34c57227e854e8a86098885f38e01b732f10c5fe6e5294bd4ed1"),
    (b"", ("interest",), ("=seg1", -1, -1), "3ddef6884f9ed7861b4bb775ec99acf16dc7f99e6cbd7901b2fd86cc958fbac5"),
    (bytes(range(32)), ("interest-age",), ("=s", "=a", -1),
     "498eb2f82d1a039cdabf93fa2707a9b6379bab9ff365f4444008fb212f0ea278"),
    ("digest", ("x", 0), (None, True, False, 1.5, np.int64(7), np.float64(-0.0), b"\x00b", "é", "?N/A"),
     "9824e12fceaf2c2dd0d954de117622d50f8d1288f8e0643378c76ac0ca3a6898"),
    ("key", (), ("scope", 3), "f36478b2e016869e2552a03b680d7282053564cdd7927a4c6e1834b16b57e507"),
    (b"k" * 32, ("a", "b", "c"), (), "aaed6dcaba8c9363d15c04cc3b807f2d25cce3e4e6c0c25058980efcf4c1abd6"),
]


def _request(privacy, request):
    if request == "digest":
        return privacy.GroupDigest(2 ** 64 - 1, 3)
    if request == "key":
        return privacy.RequestKey(b"seed", "list", 12)
    return request


@pytest.mark.parametrize("request_, first, rest, expected", PREFIX_CASES)
def test_a_prefix_form_gives_the_plain_forms_digests(privacy, request_, first, rest, expected):
    """A request hashed once and extended per group gives, byte for byte, the key the plain form
    gives (and has always given: the digests are pinned), however the parts are split."""
    request = _request(privacy, request_)
    assert privacy.RequestKey(request, *first, *rest).key().hex() == expected
    parts = (*first, *rest)
    for split in range(len(parts) + 1):
        prefix = privacy.RequestKeyPrefix(request, *parts[:split])
        assert prefix.key(*parts[split:]).key().hex() == expected
        assert prefix.key_of(privacy.key_parts(*parts[split:])).key().hex() == expected
    # A prefix is copied, never consumed: its keys do not depend on the keys taken before.
    prefix = privacy.RequestKeyPrefix(request, *first)
    assert [prefix.key(*rest).key().hex() for _ in range(3)] == [expected] * 3


# (figure, group, the Laplace draw of scale 5 and the published count of 3 the plain form gives)
DRAW_CASES = [
    ("insights.count", ("key", b"k" * 32, "interest", "=seg1", -1, -1), 9.969373756662861, 13),
    ("overlap", None, -9.115673351678211, 0),
    ("x", ("digest", 5, 2), -6.118377905674032, 0),
]


@pytest.mark.parametrize("figure, group, draw, count", DRAW_CASES)
def test_a_figures_draws_are_the_plain_draws(privacy, figure, group, draw, count, monkeypatch):
    """A figure's draws with its secret and name hashed once are exactly the plain draws."""
    secret = bytes.fromhex("0a1b2c3d" * 8)
    # "x" stands for any name: its pinned draw is of the hashing, so the registry holds it here.
    registry = importlib.import_module("kx_media_dcr.published_figures")
    monkeypatch.setattr(registry, "_NAMES", registry._NAMES | {"x"})
    if group is not None:
        group = privacy.RequestKey(*group[1:]) if group[0] == "key" else privacy.GroupDigest(*group[1:])
    assert privacy.laplace(secret, figure, group, 5.0) == draw
    assert privacy.FigureDraws(secret, figure).laplace(group, 5.0) == draw
    noise = privacy.FigureNoise(secret=secret, scale=5.0)
    counts = noise.figure(figure)
    assert [counts.count(group, 3) for _ in range(2)] == [noise.count(figure, group, 3)] * 2 == [count] * 2
    assert noise.draw(figure, group) == draw
    assert privacy.FigureNoise(False).figure(figure).count(group, 3) == 3


# (noisy count, noise scale, minimum, the step its rates are rounded to): a step is admitted from
# the minimum and from 2 / step users plus ten noise scales (a hundredth from 300 users with
# noise of scale 10, from 220 with scale 2; a fiftieth from 200 and 120), so that the exact
# count is past 2 / step unless its draw was ten scales off.
RATE_STEP_CASES = [
    (10_000, 10.0, 150, 0.01), (300, 10.0, 150, 0.01), (299, 10.0, 150, 0.02), (210, 10.0, 150, 0.02),
    (200, 10.0, 150, 0.02), (199, 10.0, 150, 0.05), (110, 10.0, 150, 0.05), (0, 10.0, 150, 0.05),
    (-40, 10.0, 150, 0.05), (220, 2.0, 150, 0.01), (219, 2.0, 150, 0.02), (150, 2.0, 150, 0.02),
    (149, 2.0, 150, 0.05), (500, 30.0, 150, 0.01), (499, 30.0, 150, 0.02), (299, 30.0, 150, 0.05),
    (400, 10.0, 400, 0.01), (399, 10.0, 400, 0.05),
]


@pytest.mark.parametrize("count,scale,minimum,step", RATE_STEP_CASES)
def test_a_rate_step_is_admitted_ten_noise_scales_above_its_least_count(privacy, count, scale, minimum, step):
    assert privacy.rate_step(count, scale=scale, minimum=minimum) == step
    if scale == privacy.NOISE_SCALE and minimum == privacy.QUALITY_MINIMUM:
        assert privacy.rate_step(count) == step
