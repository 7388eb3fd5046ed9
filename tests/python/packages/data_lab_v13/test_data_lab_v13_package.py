"""The statistics script of data-lab computes v13 to v15 run against the package revisions
of those computes (the audience revision with the result models of the API package): the
statistics of small fixtures against hand counts, the findings that null the distributions,
the configuration errors, a missing API archive, and what each revision changes."""
import json
import sys
import tarfile
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from sandbox import ARCHIVES, REPO, imported_package, run_script
from statistics_fixture import (approx as _approx, demographics_frame, embeddings_frame, expected, segments_frame,
                                users_frame)


SCRIPT = REPO / "assets" / "data_lab" / "publisher_data_statistics_v13.py"
API_ARCHIVE = ARCHIVES / "data_lab" / "kx_media_dcr_api.tar.gz"
# The committed package archives of data-lab computes v13 (also v14) and v15.
VERSIONS = ("v13", "v15")
KEYS = ["errors", "original_number_of_unique_users", "filtered_number_of_unique_users",
        "segments_per_user_distributions", "share_of_users_per_segment_distribution", "demographics_distributions"]
CONFIG_KEYS = {"matching": "dataset_users", "segments": "dataset_segments", "demographics": "dataset_demographics",
               "embeddings": "dataset_embeddings"}
CASES = {
    "users_segments_demographics": lambda: {"matching": users_frame(), "segments": segments_frame(),
                                            "demographics": demographics_frame()},
    "with_embeddings": lambda: {"matching": users_frame(), "segments": segments_frame(),
                                "demographics": demographics_frame(), "embeddings": embeddings_frame()},
    "users_only": lambda: {"matching": users_frame()},
}


@pytest.fixture(scope="module")
def archives():
    return {version: ARCHIVES / "data_lab" / f"kx_media_dcr_{version}.tar.gz" for version in VERSIONS}


@pytest.fixture(scope="module")
def api():
    import importlib

    return importlib.import_module("kx_media_dcr_api")


def run_statistics(tmp_path: Path, archive: Path, frames, config=None, api_archive=API_ARCHIVE):
    root = tmp_path / "node"
    mounts = {}
    for kind, frame in frames.items():
        (tmp_path / "datasets" / kind).mkdir(parents=True, exist_ok=True)
        frame.to_parquet(tmp_path / "datasets" / kind / "dataset.parquet", index=False)
        mounts[kind] = tmp_path / "datasets" / kind
    if config is None:
        config = {key: None for key in CONFIG_KEYS.values()}
        for kind in frames:
            config[CONFIG_KEYS[kind]] = {"path": f"{root}/input/{kind}/dataset.parquet"}
    mounts["datalab_config.json"] = json.dumps(config)
    if api_archive is not None:
        mounts["kx_media_dcr_api.tar.gz"] = api_archive
    return run_script(root, SCRIPT, "publisher_data_statistics.py", archive, mounts,
                      {"STAND_IN_SPARK_LOG": str(tmp_path / "spark.log")})


@pytest.mark.parametrize("version", VERSIONS)
@pytest.mark.parametrize("case", sorted(CASES))
def test_statistics_match_hand_counts(spark, tmp_path, archives, api, version, case):
    frames = CASES[case]()
    result = run_statistics(tmp_path, archives[version], frames)
    assert result.code == 0, result.stderr
    text = (result.output / "statistics.json").read_text()
    statistics = json.loads(text)
    assert list(statistics) == KEYS
    assert _approx(statistics) == _approx(expected(frames))
    # The standard encoder's default form, on one line, and the published report model accepts it.
    assert text == json.dumps(statistics)
    api.ValidationReport.model_validate_json(text)
    report = (result.output / "timer_report.csv").read_text().splitlines()
    assert any(line.startswith("compute_statistics,") for line in report[1:])
    assert len((tmp_path / "spark.log").read_text().splitlines()) == 1


def test_hand_counts_of_the_embeddings_fixture():
    """The oracle on the embeddings case, counted on paper: the considered users are u050 to
    u249 (200), of which u050 to u239 (190) are matchable."""
    want = expected(CASES["with_embeddings"]())
    assert want["original_number_of_unique_users"] == {"matching": 260, "segments": 176, "demographics": 300,
                                                       "embeddings": 200, "all": 320}
    # Segment users among u050..u249: of 200 numbers, 52 are prime to 30 (66 up to 249, 14
    # up to 49), so 148 are divisible by 2, 3 or 5.
    assert want["filtered_number_of_unique_users"] == {"matching": 190, "segments": 148, "demographics": 200,
                                                       "embeddings": 200, "all": 200}
    # No segment: those 52, of which 50 are matchable (u241 and u247 are not).
    assert want["segments_per_user_distributions"]["0"] == [52 / 200, 50 / 190]


@pytest.mark.parametrize("version", VERSIONS)
@pytest.mark.parametrize("frames,errors", [
    (lambda: {"matching": users_frame(), "segments": segments_frame().iloc[:0]}, ["The segments dataset is empty"]),
    (lambda: {"matching": users_frame(), "segments": segments_frame(distinct=1)},
     ["The segments dataset holds 1 distinct segments; at least 2 are needed"]),
])
def test_findings_null_the_distributions(spark, tmp_path, archives, version, frames, errors):
    frames = frames()
    result = run_statistics(tmp_path, archives[version], frames)
    assert result.code == 0, result.stderr
    statistics = result.json("statistics.json")
    assert statistics["errors"] == errors
    assert _approx(statistics) == _approx(expected(frames, errors))


@pytest.mark.parametrize("version", VERSIONS)
@pytest.mark.parametrize("config,message", [
    ({"dataset_users": {"path": "/x"}, "dataset_extra": None}, "Unknown key 'dataset_extra' in the data-lab configuration"),
    ({"dataset_segments": None}, "The data-lab configuration names no users dataset"),
    ({"dataset_users": {"path": "/nowhere/dataset.parquet"}}, "Cannot read the matching dataset"),
])
def test_bad_configurations_fail_safely(spark, tmp_path, archives, version, config, message):
    result = run_statistics(tmp_path, archives[version], {"matching": users_frame()}, config=config)
    assert (result.code, result.safe_error) == (1, message)
    assert not (result.output / "statistics.json").exists()


@pytest.mark.parametrize("version", VERSIONS)
def test_missing_api_archive_fails_before_any_output(spark, tmp_path, archives, version):
    """Unpacking runs inside the node's guard: a missing archive ends in a safe error."""
    done = run_statistics(tmp_path, archives[version], {"matching": users_frame()}, api_archive=None)
    assert done.code == 1 and done.safe_error == "The computation failed: a file operation failed"
    assert list((tmp_path / "node" / "output").iterdir()) == []


@pytest.mark.parametrize("version", VERSIONS)
def test_package_needs_the_result_models(tmp_path, archives, version):
    """Without the API package on the search path the package does not import."""
    with pytest.raises(ModuleNotFoundError, match="kx_media_dcr_api"):
        saved = {n: sys.modules.pop(n) for n in list(sys.modules) if n.startswith("kx_media_dcr_api")}
        hidden = [p for p in sys.path if (Path(p) / "kx_media_dcr_api").is_dir()]
        sys.path[:] = [p for p in sys.path if p not in hidden]
        try:
            with imported_package(archives[version], tmp_path / "pkg"):
                pass
        finally:
            sys.path.extend(hidden)
            sys.modules.update(saved)


def test_revisions_change_only_their_modules(archives):
    def members(version):
        with tarfile.open(archives[version]) as tar:
            return {m.name: tar.extractfile(m).read() for m in tar.getmembers()}

    v13, v15 = members("v13"), members("v15")
    with tarfile.open(ARCHIVES / "ab_media" / "kx_media_dcr_v7.tar.gz") as tar:
        v11 = {m.name: tar.extractfile(m).read() for m in tar.getmembers()}
    assert sorted(v11) == sorted(v13)
    assert sorted(n for n in v13 if v13[n] != v11[n]) == [
        "kx_media_dcr/activation.py", "kx_media_dcr/audience.py", "kx_media_dcr/data_attributes.py",
        "kx_media_dcr/data_lab/__init__.py", "kx_media_dcr/estimate_audience_size.py", "kx_media_dcr/insights.py",
        "kx_media_dcr/lookalike_audience_statistics.py", "kx_media_dcr/overlap.py"]
    # The audience modules keep their previous text whole and wrap it.
    wrapping = ("kx_media_dcr/activation.py", "kx_media_dcr/audience.py", "kx_media_dcr/data_attributes.py",
                "kx_media_dcr/estimate_audience_size.py", "kx_media_dcr/insights.py",
                "kx_media_dcr/lookalike_audience_statistics.py", "kx_media_dcr/overlap.py")
    assert all(v13[n].startswith(v11[n] + b"\n\n# ") for n in wrapping)
    # 62 members: the bound on one seed's influence (seed_bound.py), the noise of a model's values
    # (model_noise.py) and the nearest-neighbour kind's regions (neighbour_regions.py), the reader of the stored
    # embeddings (stored_embeddings.py), their rows' choice and order (embedding_rows.py), the
    # eight modules of the strict readers (table rules, and the table reading and the opener of
    # regular files they share with the scripts, Parquet check, request reader, node failures,
    # limits, cores), the causes of a failed read or write (io_causes.py), the runs' locks on
    # their temporaries (run_locks.py) and the rule that publishes their outputs as one set
    # (published_sets.py), the registry of published figures the draws name
    # (published_figures.py) and the eleven modules of the privacy rule behind its index are
    # among the shared modules.
    assert len(v13) == 62 and sorted(v13) == sorted(v15)
    assert all(m.name.startswith("kx_media_dcr/") and m.isfile() and m.mode == 0o644 and m.mtime == 0
               for m in tarfile.open(archives["v13"]).getmembers())
    assert sorted(n for n in v13 if v13[n] != v15[n]) == ["kx_media_dcr/data_lab/__init__.py",
                                                          "kx_media_dcr/score_users.py"]
    assert v15["kx_media_dcr/score_users.py"].startswith(v13["kx_media_dcr/score_users.py"] + b"\n\n# ")
    importing = [n for n, data in v13.items() if b"from kx_media_dcr_api import" in data]
    assert sorted(importing) == ["kx_media_dcr/activation.py", "kx_media_dcr/audience.py",
                                 "kx_media_dcr/data_attributes.py", "kx_media_dcr/data_lab/__init__.py",
                                 "kx_media_dcr/estimate_audience_size.py", "kx_media_dcr/insights.py",
                                 "kx_media_dcr/lookalike_audience_statistics.py", "kx_media_dcr/overlap.py"]


@pytest.mark.parametrize("version", VERSIONS)
def test_results_are_checked_against_their_models(tmp_path, archives, api, monkeypatch, version):
    """The overlap statistics pass their model before they are written; a result that its
    model refuses is never written."""
    import pydantic

    overlap_dir = tmp_path / "overlap"
    overlap_dir.mkdir()
    metadata = {"audiences": {"shoes": {"advertiser_count": 440, "overlap_count": 330}},
                "memberships_dropped_per_type": {"shoes": 12}}
    (overlap_dir / "overlap.metadata.json").write_text(json.dumps(metadata))
    written = tmp_path / "overlap_statistics.json"
    with imported_package(archives[version], tmp_path / "pkg"):
        from kx_media_dcr import overlap

        assert overlap.OverlapStatisticsResult is api.OverlapStatisticsResult
        assert overlap.overlap_statistics(str(tmp_path), str(overlap_dir), False) == {
            "overlap_statistics": [{"audience_type": "shoes", "advertiser_size": 400, "overlap_size": 300}],
            "memberships_dropped_per_type": {"shoes": 12}}
        # With absolute values hidden the sizes go, and the drop (the upload's own) is told still.
        assert overlap.overlap_statistics(str(tmp_path), str(overlap_dir), True) == {
            "overlap_statistics": [{"audience_type": "shoes"}], "memberships_dropped_per_type": {"shoes": 12}}
        written.unlink()
        monkeypatch.setattr(overlap, "OverlapStatisticsResult", api.DataAttributesResult)
        with pytest.raises(pydantic.ValidationError):
            overlap.overlap_statistics(str(tmp_path), str(overlap_dir), False)
    assert not written.exists()


def test_v15_refuses_a_seed_with_no_held_out_seed_user(tmp_path, archives, monkeypatch):
    """The model quality is measured on the held-out users; a seed audience that leaves none of
    them among the held-out users is refused instead of giving a meaningless quality."""
    monkeypatch.setenv("RESULT_HASH_HASH", EVALUATION_SECRET)
    users = [f"u{i:03d}" for i in range(40)]
    table = pd.DataFrame({"user_id": users, "f0": np.arange(40.0)})
    with imported_package(archives["v15"], tmp_path / "pkg"):
        import importlib

        error = importlib.import_module("kx_media_dcr.error")
        privacy = importlib.import_module("kx_media_dcr.privacy")
        # The package exports the function under the module's name.
        score_users = importlib.import_module("kx_media_dcr.score_users")
        # The held-out users: the first of five folds of the hash keyed with the audience's draws.
        draws = score_users.TrainingDraws(bytes.fromhex(EVALUATION_SECRET), bytes.fromhex("5" * 64))
        held_out = privacy.keyed_folds(users, draws.key("held_out"), score_users.FOLDS) == 0
        seed = set(sorted(u for u, out in zip(users, held_out) if not out)[:5])
        assert held_out.any()
        with pytest.raises(error.MediaDcrError) as raised:
            score_users._learn(table, ["f0"], seed, score_users.ModelType.LOGIT, str(tmp_path), draws)
        assert raised.value.safe_str() == "The seed audience is too small to hold users out for the model quality"


# Under this secret, bound to the data the files below record, the seed users' fold of "narrow"
# holds rows 6, 9, 12, 13, 19, 21, 22, 23, 25, 34 and 39 of the forty users, that of "wide" rows 4,
# 12, 14, 21, 28, 34 and 39; the other users' fold of every type holds rows 7, 12, 14 and 27.
EVALUATION_SECRET = "000000e5"


@pytest.mark.parametrize("version", VERSIONS)
def test_evaluation_goes_on_past_an_audience_it_cannot_measure(tmp_path, archives, version, monkeypatch):
    """Forty users with one value and a one-hot feature: the audience "narrow" (users 0 to 3)
    has no held-out seed user, and so no quality in either version (v13 hides its figures, v15
    refuses to measure it); "wide" (0 to 19) has three held-out seed users (4, 12 and 14) and one
    other (27), and is measured."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    users = [f"u{i:03d}" for i in range(40)]
    training = tmp_path / "training"
    training.mkdir()
    pq.write_table(pa.table({"user_id": users, "f0": [float(i < 20) for i in range(40)],
                             "one_hot": pa.array([[0] if i % 2 else [] for i in range(40)], pa.list_(pa.int32()))}),
                   training / "training_data.parquet")
    (training / "training_data.json").write_text(json.dumps({"feature_columns": ["f0", "s_0"], "dense_columns": ["f0"],
                                                            "one_hot_columns": ["s_0"], "publisher_data": "2" * 64}))
    # The room's settings the training-data node hands on: absolute values shown.
    (training / "room_settings.json").write_text(json.dumps({"hide_absolute_audience_sizes": False}))
    overlap = tmp_path / "overlap"
    overlap.mkdir()
    pd.DataFrame({"user_id": users[:4] + users[:20], "audience_type": ["narrow"] * 4 + ["wide"] * 20}).to_parquet(
        overlap / "overlap.parquet", index=False)
    keys = {"narrow": "3" * 64, "wide": "4" * 64}
    (overlap / "overlap.metadata.json").write_text(json.dumps({"audiences": {
        t: {"advertiser_count": 20, "overlap_count": 20, "request_key": key} for t, key in keys.items()},
        "publisher_data": "2" * 64}))
    out = tmp_path / "out"
    out.mkdir()
    monkeypatch.setenv("RESULT_HASH_HASH", EVALUATION_SECRET)
    with imported_package(archives[version], tmp_path / "pkg") as kx:
        # Counted by hand on a few users: the minimum audience size is lowered to 2.
        module = sys.modules["kx_media_dcr.score_users"]
        monkeypatch.setattr(module, "MIN_AUDIENCE_SIZE", 2)
        report = kx.score_users_for_model_evaluation(output_dir=str(out), ss=None, overlap_dir=str(overlap),
                                                     training_data_dir_path=str(training), model_types=["LOGIT"])
        # The counts of the held-out seed users (3), keyed by the type's upload, and of its other
        # users: the four users of the others' fold, drawn for the publisher's data, less the
        # type's three seed users among them; bound to the publisher's data the files record.
        noise = module.FigureNoise(data=module.evaluation_data(str(overlap), str(training)))
        key = bytes.fromhex(keys["wide"])
        seeds = noise.count(module.TEST_SEED_FIGURE, module.RequestKey(key, "held_out", None), 3)
        others = sys.modules["kx_media_dcr.privacy"].noisy_held_out_others(noise, 4, 3, key, None)
    assert json.loads((out / "model_quality.json").read_text()) == report
    assert report["LOGIT"]["narrow"] is None
    wide = report["LOGIT"]["wide"]["roc_curve"]["data"]
    assert (wide["test_set_size"], wide["test_set_positive_examples_size"], wide["auc"]) == (seeds + others, seeds, 1.0)


@pytest.mark.parametrize("version", VERSIONS)
def test_a_user_with_two_demographic_rows_counts_in_one_group(spark, tmp_path, archives, version):
    """The v13 and v15 statistics wrap the shared ones, so a user counts in one group there too."""
    demographics = pd.DataFrame([("u1", "18-24", "f"), ("u1", "25-34", "m"), ("u2", "25-34", "m"),
                                 ("u3", "25-34", "f")], columns=["user_id", "age", "gender"])
    users = pd.DataFrame([(u, "m" + u) for u in ("u1", "u2", "u3")], columns=["user_id", "matching_id"])
    segments = pd.DataFrame([("u1", "a"), ("u2", "b"), ("u3", "a")], columns=["user_id", "segment"])
    result = run_statistics(tmp_path, archives[version], {"matching": users, "segments": segments,
                                                          "demographics": demographics})
    assert result.code == 0, result.stderr
    shares = json.loads((result.output / "statistics.json").read_text())["demographics_distributions"]
    assert {key: value[0] for key, value in shares.items()} == pytest.approx(
        {"18-24||f": 1 / 3, "25-34||m": 1 / 3, "25-34||f": 1 / 3})
