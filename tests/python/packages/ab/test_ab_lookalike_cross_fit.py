"""Lookalike scores and statistics of every archive that carries the AB scoring (AB rooms and the
data labs from compute v11 on), on planted data: a seed audience that no feature predicts must
show no skill, and the lookalike audience must not favour the users a model did not train on."""
import json
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

REPO = Path(__file__).resolve().parents[4]
sys.path.insert(0, str(REPO / "tests" / "python" / "packages" / "spark"))

from ab_modules import ab_archive, record_request, write_training_index  # noqa: E402
from sandbox import ARCHIVES, imported_package  # noqa: E402

ARCHIVE_OF = {**{f"ab_{r}": ab_archive(r) for r in ("v0", "v1", "v2", "v4", "v7")},
              **{f"data_lab_{r}": ARCHIVES / "data_lab" / f"kx_media_dcr_{r}.tar.gz" for r in ("v13", "v15")}}
N_USERS = 2000
REACH = 10
# The split the scoring used to hold out: a fifth of the users in id order, drawn with the
# package's seed 42.
OLD_SPLIT = np.random.default_rng(42).random(N_USERS) < 0.2


def write_training(folder: Path, dense: np.ndarray, one_hot_columns: int = 0, one_hot=None) -> Path:
    """A training table as the user-data preparation leaves it: users u0000, u0001, ... in order."""
    folder.mkdir(parents=True)
    names = [f"e{i}" for i in range(dense.shape[1])]
    columns = {"user_id": [f"u{i:04d}" for i in range(len(dense))], **{n: dense[:, i] for i, n in enumerate(names)},
               "one_hot": pa.array(one_hot or [[] for _ in range(len(dense))], pa.list_(pa.int32()))}
    pq.write_table(pa.table(columns), folder / "training_data.parquet")
    hot = [f"s_{i}" for i in range(one_hot_columns)]
    write_training_index(folder, names, hot)
    return folder


@pytest.fixture(scope="module")
def noise_room(tmp_path_factory):
    """Two thousand users with six embedding values and one of eight segments, all drawn at
    random, and a seed audience of a random tenth of them: nothing can be learned."""
    folder = tmp_path_factory.mktemp("noise_room")
    rng = np.random.default_rng(2024)
    training = write_training(folder / "training", rng.normal(size=(N_USERS, 6)), 8,
                              [[int(v)] for v in rng.integers(0, 8, N_USERS)])
    seed = folder / "seed" / "users.parquet"
    seed.parent.mkdir()
    users = pd.read_parquet(training / "training_data.parquet", columns=["user_id"])["user_id"]
    pd.DataFrame({"user_id": users[rng.random(N_USERS) < 0.1]}).to_parquet(seed, index=False)
    record_request(seed.parent, data="3" * 64)
    return training, seed


@pytest.fixture(scope="module", params=sorted(ARCHIVE_OF))
def scored(request, noise_room, tmp_path_factory):
    """The scored users and lookalike statistics of the noise room under one archive."""
    training, seed = noise_room
    out = tmp_path_factory.mktemp(f"scored_{request.param}")
    with imported_package(ARCHIVE_OF[request.param], out / "package") as kx, pytest.MonkeyPatch.context() as env:
        env.setenv("RESULT_HASH_HASH", "0a1b2c3d")
        assert kx.score_users(output_dir=str(out), ss=None, seed_audience_path=str(seed),
                              training_data_dir_path=str(training)) == N_USERS
        statistics = kx.get_lookalike_audience_statistics(scored_users_dir=str(out), output_dir=str(out))
    return pd.read_parquet(out / "scored_users.parquet"), statistics


def test_pure_noise_seed_shows_no_skill(scored):
    """Every seed user is scored by a model that did not learn them, so the statistics measure
    all of them against every other user, and the AUC of noise stays near 0.5 (0.02 is about
    one standard error here); precision stays near the seed's share: at every reach within the
    noise its count of seed users found carries, and on average over the reaches closely."""
    users, statistics = scored
    assert abs(statistics["auc"] - 0.5) < 0.07
    assert users["is_test_seed"].tolist() == users["is_seed"].tolist()
    share = users["is_seed"].mean()
    rows = statistics["reach_statistics"][9:]
    precisions = np.array([row["precision"] for row in rows])
    # Each reach's count of seed users found carries its own draw of scale 10: within six scales.
    sizes = np.array([np.ceil(N_USERS * row["reach"] / 100) for row in rows])
    assert np.all(np.abs(precisions - share) * sizes < 60) and abs(precisions.mean() - share) < 0.04


def test_lookalike_audience_does_not_favour_the_held_out_split(scored):
    """The 10% lookalike audience (the best scored users outside the seed, ties by id) holds
    users of any fixed fifth of the population at about their share, the fifth that was once
    held out included: every fold of users is scored by a model that did not learn them."""
    users, _ = scored
    candidates = users.assign(split=OLD_SPLIT)[~users["is_seed"]]
    size = int(np.ceil(len(candidates) * REACH / 100))
    audience = candidates.sort_values(["score", "user_id"], ascending=[False, True]).head(size)
    # 180 users: one standard error of the share is 0.03.
    assert abs(audience["split"].mean() - OLD_SPLIT.mean()) < 0.08


@pytest.mark.parametrize("archive", sorted(ARCHIVE_OF))
def test_cross_fitted_scores_still_find_a_planted_seed(archive, tmp_path, monkeypatch):
    """A seed audience marked by its first embedding value is still found by the models of the
    other folds: the AUC is high and the best scored tenth is mostly seed users."""
    monkeypatch.setenv("RESULT_HASH_HASH", "0a1b2c3d")
    rng = np.random.default_rng(5)
    dense = rng.normal(size=(1500, 3))  # about 240 seed users: above the minimum seed size
    training = write_training(tmp_path / "training", dense)
    seed = tmp_path / "users.parquet"
    pd.DataFrame({"user_id": [f"u{i:04d}" for i in np.flatnonzero(dense[:, 0] > 1.0)]}).to_parquet(seed, index=False)
    record_request(tmp_path)
    with imported_package(ARCHIVE_OF[archive], tmp_path / "package") as kx:
        kx.score_users(output_dir=str(tmp_path), ss=None, seed_audience_path=str(seed),
                       training_data_dir_path=str(training))
        statistics = kx.get_lookalike_audience_statistics(scored_users_dir=str(tmp_path), output_dir=str(tmp_path))
    assert statistics["auc"] > 0.95
    assert statistics["reach_statistics"][9]["precision"] > 0.8
