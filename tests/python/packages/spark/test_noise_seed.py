"""The noise of the Spark packages is drawn from the computation's secret hash: a noisy
computation without a well-formed RESULT_HASH_HASH fails with a safe error instead of drawing
noise from a seed anyone could replay, while computations without noise need no hash."""
import json
import sys

import numpy as np
import pandas as pd
import pytest

from media_rooms import MediaRoom
from sandbox import ARCHIVES, REPO, SANDBOX_RESULT_HASH, imported_package, run_script

sys.path.insert(0, str(REPO / "tests" / "python" / "packages" / "ab"))
from ab_modules import put_api_on_path  # noqa: E402

# The data-lab revisions check their results against the published result models.
put_api_on_path()

ARCHIVE_OF = {
    **{f"media_insights_{r}": ARCHIVES / "media_insights" / f"kx_media_dcr_{r}.tar.gz" for r in ("v4", "v5")},
    **{f"ab_{r}": ARCHIVES / "ab_media" / f"kx_media_dcr_{r}.tar.gz" for r in ("v0", "v1", "v2", "v4", "v7")},
    **{f"data_lab_{r}": ARCHIVES / "data_lab" / f"kx_media_dcr_{r}.tar.gz" for r in ("v13", "v15")},
}
MESSAGE = "Noise cannot be drawn: the computation's secret is missing or malformed"
BAD_HASHES = [
    None,  # unset
    "",
    "0a1b2c",  # three bytes, fewer than the four the seed takes
    "0a1b2c3d0",  # not a whole number of bytes
    "0a1b2c3g" + "0" * 56,  # not hexadecimal
    " 0a1b2c3d" + "0" * 56,
    "0a1b-c3d" + "0" * 56,
]


@pytest.fixture(params=sorted(ARCHIVE_OF))
def kx(request, tmp_path):
    """The package of one archive, imported for the length of one test, so that the room
    scripts run by other tests import the package of their own archive."""
    with imported_package(ARCHIVE_OF[request.param], tmp_path / "pkg") as package:
        yield package


def test_noise_without_a_valid_hash_fails_safely(kx, monkeypatch):
    for value in BAD_HASHES:
        if value is None:
            monkeypatch.delenv("RESULT_HASH_HASH", raising=False)
        else:
            monkeypatch.setenv("RESULT_HASH_HASH", value)
        for draw in (kx.utils.generate_seed, kx.privacy.FigureNoise):
            with pytest.raises(kx.MediaDcrError) as raised:
                draw()
            assert raised.value.safe_str() == MESSAGE, value
        # Counts without noise need no hash.
        assert kx.privacy.FigureNoise(False).count("overlap", None, 17) == 17


def test_the_seed_is_the_first_four_bytes_little_endian(kx, monkeypatch):
    for value, seed in ((SANDBOX_RESULT_HASH, 0x3D2C1B0A), ("0A1B2C3D", 0x3D2C1B0A), ("ffffffff" + "12" * 28, 0xFFFFFFFF)):
        monkeypatch.setenv("RESULT_HASH_HASH", value)
        assert kx.utils.generate_seed() == seed
        # Same hash, same draws.
        first, second = kx.privacy.FigureNoise(), kx.privacy.FigureNoise()
        groups = [first.digest([f"u{i}" for i in range(n)]) for n in range(1, 6)]
        assert [first.count("overlap", g, 100) for g in groups] == [second.count("overlap", g, 100) for g in groups]


@pytest.mark.parametrize("version", ["v4", "v5"])
@pytest.mark.parametrize("value", ["", "not a hash"])
def test_media_insights_overlap_refuses_to_draw_noise_without_the_hash(spark, tmp_path, version, value):
    room = MediaRoom(version, tmp_path)
    room.run_all(["ingest_audiences", "ingest_matching"])
    result = room.run("overlap_basic", expect_ok=False, env={"RESULT_HASH_HASH": value})
    assert (result.code, result.safe_error) == (1, MESSAGE)
    # Failing closed leaves nothing behind: not the user-level overlap either.
    assert not list(result.output.iterdir())


def test_every_noisy_media_insights_node_fails_closed_and_writes_nothing(spark, tmp_path):
    """The insights and the available audiences (seed and exclusion sizes) read the secret
    before any work: without it their output stays empty."""
    room = MediaRoom("v5", tmp_path)
    room.run_all(["ingest_segments", "ingest_demographics", "ingest_audiences", "ingest_matching",
                  "compute_relevant_users", "overlap_basic"])
    for node in ("compute_insights", "compute_available_audiences"):
        result = room.run(node, expect_ok=False, env={"RESULT_HASH_HASH": " " + SANDBOX_RESULT_HASH})
        assert (result.code, result.safe_error) == (1, MESSAGE), node
        assert not list(result.output.iterdir()), node


def test_ab_overlap_refuses_to_draw_noise_without_the_hash(spark, tmp_path):
    """The overlap node of AB v7 rooms, which always adds noise, fails without the hash and
    leaves no overlap sizes."""
    audiences, matching = tmp_path / "ingest_audiences", tmp_path / "ingest_matching"
    for folder in (audiences, matching):
        folder.mkdir()
    users = [f"u{i:03d}" for i in range(200)]
    pd.DataFrame({"matching_id": [f"m{u}" for u in users], "audience_type": "shoes"}).to_parquet(
        audiences / "dataset.parquet", index=False)
    pd.DataFrame({"user_id": users, "matching_id": [f"m{u}" for u in users]}).to_parquet(
        matching / "dataset.parquet", index=False)
    mounts = {"config.json": json.dumps({"enableRemarketing": False, "enableHideAbsoluteAudienceSizes": False}),
              "ingest_audiences": audiences, "ingest_matching": matching}
    script = REPO / "assets" / "ab_media" / "family_v7" / "overlap.py"
    archive = ARCHIVE_OF["ab_v7"]
    result = run_script(tmp_path / "node", script, "run.py", archive, mounts, {"RESULT_HASH_HASH": "0a1b"})
    assert (result.code, result.safe_error) == (1, MESSAGE), result.stderr[-2000:]
    assert not (result.output / "overlap.metadata.json").exists()
    # With the hash the same node succeeds, its noise drawn from the hash.
    result = run_script(tmp_path / "node", script, "run.py", archive, mounts)
    assert result.code == 0, result.stderr[-400:]
    count = json.loads((result.output / "overlap.metadata.json").read_text())["audiences"]["shoes"]["overlap_count"]
    # 200 matched users: noisy, within the noise bound, and above the minimum of 150.
    assert abs(count - 200) <= 120 and count >= 150
