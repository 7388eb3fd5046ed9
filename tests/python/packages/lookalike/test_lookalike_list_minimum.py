"""No lookalike audience of fewer than 150 users is created or handed out, in any package that
hands out lookalike lists: the media insights archives (v0 to v5, called directly, for the
publisher's and the advertiser's request) and the lookalike archives (run through the rooms'
own scripts). A refused request fails with one safe message and leaves nothing in its output;
a list of 150 users is created and handed out."""
import contextlib
import json
import sys
import tarfile
from pathlib import Path

import pytest

from lookalike_sandbox import (ASSETS, SCRIPTS, STAND_INS, Pipeline, committed_archive, purge_package, read_lines,
                               safe_error)

ARCHIVES = ASSETS / "archives"
TOO_FEW = "The lookalike audience at the requested reach holds too few users to be handed out"
SECRET = "0a1b2c3d" + "0" * 56
POPULATION = 10_000
SCORED = 3_000
# Reach (percent of the publisher population) -> the size of its list: 1% is 100 users, 1.5% 150.
SMALL, ENOUGH = 1, 1.5
# Media insights offers whole reaches only: of a population of 5,000, 2% is 100 users, 3% 150.
MI_POPULATION, MI_REACHES = 5_000, ((2, 100), (3, 150))
MEDIA_INSIGHTS = {"v0": "kx_media_dcr_v0.tar.gz", "v3": "kx_media_dcr_v3.tar.gz",
                  "v4": "kx_media_dcr_v4.tar.gz", "v5": "kx_media_dcr_v5.tar.gz"}
# Lookalike revision -> (its scripts, the archive's name in the room, whether it reads a configuration)
LOOKALIKE = {"0.1.0": ("kx_0.1.0", "kx_media_dcr-0.1.0.tar.gz", False),
             "0.2.0": ("kx_0.2.0", "kx_media_dcr-0.2.0.tar.gz", False),
             "0.3.0": ("kx_0.3.0", "kx_media_dcr-0.3.0.tar.gz", False),
             "compute-v1": ("configured", "kx_media_dcr.tar.gz", True),
             "compute-v3": ("configured", "kx_media_dcr.tar.gz", True)}
# Who asks for a media insights list: the publisher gets published audiences only, the
# advertiser any audience of its view.
ROLES = {"publisher": True, "advertiser": False}


def ranked(count=SCORED):
    return [f"p{i:05d}" for i in range(count)]


def scored_users(folder: Path, population: int = POPULATION) -> Path:
    """The scored users of one type "t" as score_users leaves them: 3,000 of a population of
    10,000 ranked best first, none in the overlap, a seed audience of 400 users (offered)."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "scored_t.csv").write_text("".join(f"{user},{1 - i / SCORED:.6f},0\n"
                                                 for i, user in enumerate(ranked())))
    (folder / "seed_t.csv").write_text("".join(f"s{i}\n" for i in range(400)))
    (folder / "scored_users.json").write_text(json.dumps({"scored_users": [{
        "audience_type": "t", "model_name": "XGB", "path": "scored_t.csv", "num_users": SCORED,
        "num_audience_users_in_overlap": 0, "publisher_population_size": population,
        "seed_users_path": "seed_t.csv", "upload": {"total": "12345", "members": 400}}],
        "publisher_data": {"users": {"total": "7", "rows": 600}}}))
    return folder


def activated(reach) -> dict:
    return {"advertiser_manifest_hash": None, "activated_audiences": [
        {"audience_type": "t", "activation_type": "lookalike", "reach": reach, "exclude_seed_audience": False,
         "is_published": True}]}


def contents(folder: Path):
    return sorted(path.name for path in folder.iterdir())


@contextlib.contextmanager
def imported_media_insights(version: str, target: Path):
    """The media insights package of the committed archive, imported for direct calls."""
    with tarfile.open(ARCHIVES / "media_insights" / MEDIA_INSIGHTS[version]) as archive:
        archive.extractall(target, filter="data")
    purge_package()
    added = [str(STAND_INS / "python"), str(target)]
    sys.path[:0] = added
    try:
        import kx_media_dcr

        yield kx_media_dcr
    finally:
        purge_package()
        for path in added:
            sys.path.remove(path)


@pytest.fixture
def media_insights(request, tmp_path, monkeypatch):
    monkeypatch.setenv("RESULT_HASH_HASH", SECRET)
    monkeypatch.setenv("KX_ENABLE_DEBUG_MODE", "false")
    with imported_media_insights(request.param, tmp_path / "package") as kx:
        yield request.param, kx


def hand_out(version, kx, folder: Path, persisted: Path, reach, publisher: bool) -> Path:
    """The list of the lookalike audience at the reach as the role's request gets it."""
    activated_path = folder / "activated_audiences.json"
    activated_path.write_text(json.dumps(activated(reach)))
    out = folder / "audience_users.csv"
    arguments = dict(requested_audience=kx.RequestedAudience(audience_type="t", activation_type="lookalike",
                                                             reach=reach),
                     activated_audiences_path=str(activated_path), lookalike_audiences_dir=str(persisted),
                     lookalike_audiences_config_path=str(persisted / "activated_audience_users.json"),
                     output_csv_path=str(out), output_dir=str(folder), require_is_published=publisher)
    # The room enables lookalike audiences: the Spark packages take the kinds enabled, the
    # SQLite ones a switch per kind.
    if version in ("v4", "v5"):
        arguments.update(overlap_path=None, matching_path=None, ss=None, enabled=["lookalike"])
    else:
        arguments.update(overlap_db_path=None, enable_lookalike=True)
        if version == "v3":
            arguments["matching_db_path"] = None
    kx.get_activated_audience(**arguments)
    return out


@pytest.mark.parametrize("media_insights", sorted(MEDIA_INSIGHTS), indirect=True)
@pytest.mark.parametrize("role", sorted(ROLES))
def test_media_insights_lookalike_lists_hold_at_least_150_users(media_insights, role, tmp_path):
    version, kx = media_insights
    scored = scored_users(tmp_path / "scored", MI_POPULATION)
    for reach, size in MI_REACHES:
        persisted, request = tmp_path / f"persisted_{reach}", tmp_path / f"request_{reach}"
        persisted.mkdir()
        request.mkdir()
        (request / "activated_audiences.json").write_text(json.dumps(activated(reach)))
        enabled = {"enabled": ["lookalike"]} if version in ("v4", "v5") else {}
        create = lambda: kx.create_activated_audiences(  # noqa: E731
            output_dir=str(persisted), scored_users_dir=str(scored),
            activated_audiences_path=str(request / "activated_audiences.json"), **enabled)
        if size < 150:
            with pytest.raises(kx.MediaDcrError) as refused:
                create()
            assert refused.value.safe_str() == TOO_FEW
            assert contents(persisted) == []
            # A list persisted without the rule (as an older computation wrote it) is not handed out.
            (persisted / "users_0.csv").write_text("".join(f"{u}\n" for u in ranked(size)))
            (persisted / "activated_audience_users.json").write_text(json.dumps({"activated_audiences": [
                {"audience_type": "t", "reach": reach, "exclude_seed_audience": False, "num_users": size,
                 "users_file": "users_0.csv"}]}))
            with pytest.raises(kx.MediaDcrError) as refused:
                hand_out(version, kx, request, persisted, reach, ROLES[role])
            assert refused.value.safe_str() == TOO_FEW
            assert "audience_users.csv" not in contents(request)
        else:
            create()
            out = hand_out(version, kx, request, persisted, reach, ROLES[role])
            assert out.read_text().split() == ranked(size)


@pytest.mark.parametrize("media_insights", sorted(MEDIA_INSIGHTS), indirect=True)
def test_the_offer_lists_only_reaches_whose_lists_are_handed_out(media_insights, tmp_path):
    """The available lookalike audiences leave out the reaches of fewer than 150 users, as the
    retargeting offer leaves out the types whose lists are refused."""
    version, kx = media_insights
    arguments = dict(output_dir=str(tmp_path), scored_users_dir=str(scored_users(tmp_path / "scored")),
                     enable_lookalike=True)
    if version in ("v4", "v5"):
        arguments.update(ss=None, hide_absolute_values_from_insights=False)
    kx.compute_available_audiences(**arguments)
    available = json.loads((tmp_path / "available_audiences.json").read_text())["available_audiences"]
    if version == "v0":
        offered = [(e["reach"], e["size"]) for e in available if e["activation_type"] == "lookalike"]
    else:
        [entry] = available["lookalike"]
        offered = [(f["reach"], f["size"]) for f in entry["filtered_audiences"]]
    # 30% of the population are scored: reaches 1 to 30, of 100 users each; 1% is not offered.
    assert offered == [(r, 100 * r) for r in range(2, 31)]


@pytest.mark.parametrize("revision", sorted(LOOKALIKE))
def test_lookalike_room_lists_hold_at_least_150_users(revision, tmp_path):
    folder, mount, configured = LOOKALIKE[revision]
    extra = {"lm_dcr_config.json": json.dumps({"enableDebugMode": False})} if configured else {}
    pipeline = Pipeline(tmp_path, mount, committed_archive(revision).read_bytes(), extra_mounts=extra)
    scored = scored_users(tmp_path / "scored")
    # The refused request fails as a whole: its list of 150 users is not written either.
    for reaches, size in (([ENOUGH, SMALL], 100), ([ENOUGH], 150)):
        config = {"advertiser_manifest_hash": None, "activated_audiences": [
            {"audience_type": "t", "reach": reach, "is_published": True} for reach in reaches]}
        mounts = {"activated_audiences.json": json.dumps(config)}
        result = pipeline.run("create_activated_audiences", SCRIPTS / folder / "create_activated_audiences.py",
                              dict(mounts, score_users=scored))
        if size < 150:
            assert result.returncode != 0 and safe_error(result) == TOO_FEW
            assert contents(pipeline.outputs["create_activated_audiences"]) == []
            continue
        assert result.returncode == 0, result.stderr[-2000:]
        got = pipeline.ok("get_lookalike_audience", SCRIPTS / folder / "get_lookalike_audience.py",
                          dict(mounts, create_activated_audiences="@create_activated_audiences",
                               **{"requested_audience.json": json.dumps({"audienceType": "t", "reach": ENOUGH})}))
        assert read_lines(got / "audience_users.csv") == ranked(size)
