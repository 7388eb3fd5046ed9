"""The model-quality report of AB media rooms under the room's setting that hides absolute
audience sizes, through the rooms' own scripts over the committed archives. The evaluation and
the report mount no room configuration: the training-data node, which loads it, hands the
setting on beside its output, and each later node beside its own.

The room: 2,000 publisher users with segments, an audience type matching 1,000 of them whose
segment the models learn, so that every model type's quality is shown. Shown, the held-out
counts and the curve give the overlap back within 25%; hidden, no published figure does (each
evaluation keeps its area under the curve alone), in every AB revision and in the data labs that
inherit the AB package. An evaluation or a report over an upstream output that carries no
settings (a node run before they were handed on) hides."""
import json
import shutil
import sys
from pathlib import Path

import pandas as pd
import pytest

REPO = Path(__file__).resolve().parents[4]
sys.path.insert(0, str(REPO / "tests" / "python" / "packages" / "spark"))
sys.path.insert(0, str(REPO / "tests" / "python" / "support"))

from ab_modules import FAMILIES, ab_archive, stored_name  # noqa: E402
from hidden_quality import room_documents, sizes_given_back, sizes_published, withheld_sizes  # noqa: E402
from sandbox import ARCHIVES, run_script  # noqa: E402

SCRIPTS = REPO / "assets" / "ab_media"
USERS = 2_000
SEEDS = 1_000
CONFIG = {"enableRemarketing": False, "enableHideAbsoluteAudienceSizes": False, "enableRuleBasedAudiences": True}
SETTINGS = "room_settings.json"
DATA_LABS = {"dl_v13": ARCHIVES / "data_lab" / "kx_media_dcr_v13.tar.gz",
             "dl_v15": ARCHIVES / "data_lab" / "kx_media_dcr_v15.tar.gz"}


def _config(hidden: bool) -> str:
    return json.dumps({**CONFIG, "enableHideAbsoluteAudienceSizes": hidden})


def _uploads(revision: str, folder: Path) -> dict:
    """The ingested datasets: the seed users (0 to 999) hold the segment "a" four times in five,
    the others once in five; every user holds "b" or "c" by parity."""
    frames = {
        "matching": pd.DataFrame({"user_id": [f"u{i:04d}" for i in range(USERS)],
                                  "matching_id": [f"m{i:04d}" for i in range(USERS)]}),
        "audiences": pd.DataFrame({"matching_id": [f"m{i:04d}" for i in range(SEEDS)], "audience_type": "t"}),
        "segments": pd.DataFrame(
            [(f"u{i:04d}", "a") for i in range(USERS) if (i % 5 != 0 if i < SEEDS else i % 5 == 0)]
            + [(f"u{i:04d}", "bc"[i % 2]) for i in range(USERS)], columns=["user_id", "segment"]),
    }
    mounts = {}
    for dataset, frame in frames.items():
        node = folder / f"ingest_{dataset}"
        node.mkdir(parents=True)
        frame.to_parquet(node / stored_name(revision, dataset), index=False)
        mounts[f"ingest_{dataset}"] = node
    return mounts


def _run(folder: Path, name: str, script: str, archive: Path, mounts: dict):
    result = run_script(folder / name, SCRIPTS / script, "run.py", archive, mounts)
    assert result.code == 0, (name, result.stderr[-600:])
    return result.output


def _room(revision: str, archive: Path, folder: Path, hidden: bool) -> dict:
    """Runs the room's nodes up to the model-quality report; their outputs by name."""
    family = FAMILIES[revision]
    outputs = _uploads(revision, folder / "uploads")
    config = {"config.json": _config(hidden)}

    def run(name, script, *upstream, with_config=True):
        mounts = {**(config if with_config else {}), **{n: outputs[n] for n in upstream}}
        outputs[name] = _run(folder, name, script, archive, mounts)

    run("compute_overlap", f"{family}/overlap.py", "ingest_audiences", "ingest_matching", with_config=False)
    run("compute_relevant_users", f"{family}/relevant_users.py", "ingest_matching", "ingest_segments",
        with_config=False)
    run("prepare_user_data", f"{family}/training_data.py", "compute_relevant_users", "ingest_segments",
        "ingest_matching", "compute_overlap")
    run("score_users_for_model_evaluation", f"{family}/score_for_evaluation.py", "compute_overlap",
        "prepare_user_data", with_config=False)
    run("retrieve_model_quality_report", "family_v0/model_quality_report.py", "score_users_for_model_evaluation",
        with_config=False)
    # The overlap's statistics and the insights, which the requester reads beside the report.
    run("overlap_statistics", "family_v0/overlap_statistics.py", "compute_overlap")
    run("compute_insights", f"{family}/insights.py", "compute_overlap", "ingest_matching", "ingest_segments",
        "compute_relevant_users")
    return outputs


def _report(output: Path) -> dict:
    return json.loads((output / "model_quality.json").read_text())


@pytest.fixture(scope="module", params=sorted(FAMILIES))
def hidden_room(request, spark, tmp_path_factory):
    revision = request.param
    return revision, _room(revision, ab_archive(revision), tmp_path_factory.mktemp(f"hidden_{revision}"), True)


@pytest.fixture(scope="module")
def shown_room(spark, tmp_path_factory):
    """The room of v0 (whose evaluation trains no HOWSO model) with absolute values shown."""
    return _room("v0", ab_archive("v0"), tmp_path_factory.mktemp("shown_v0"), False)


def assert_hidden(report: dict) -> None:
    """Every model type's quality of "t" is measured, and publishes of each evaluation its area
    under the curve alone: no figure gives the overlap back within 25%."""
    assert report and all(by_type["t"] for by_type in report.values()), report
    for model_type, by_type in report.items():
        for evaluation, entry in by_type["t"].items():
            data = entry["data"]
            assert sizes_given_back(data, USERS, SEEDS) == {}, (model_type, evaluation)
            assert data["auc"] is not None and 0.6 < data["auc"] <= 1.0, (model_type, data)
            assert {k: v for k, v in data.items() if v is not None} == {"auc": data["auc"]}, (model_type, data)
            assert entry.get("sample_size") is None


def test_shown_the_report_gives_the_overlap_back(shown_room):
    """The fixture is one where hiding matters: shown, the held-out counts and the curve of every
    model type give the overlap of 1,000 users back within 25%."""
    report = _report(shown_room["retrieve_model_quality_report"])
    for model_type, by_type in report.items():
        data = by_type["t"]["roc_curve"]["data"]
        assert set(sizes_given_back(data, USERS, SEEDS)) == {"held-out seed users", "held-out seed share", "curve"}, (
            model_type, data)
    assert json.loads((shown_room["prepare_user_data"] / SETTINGS).read_text()) == {
        "hide_absolute_audience_sizes": False}


def test_under_hiding_no_model_quality_figure_gives_back_the_overlap(hidden_room):
    revision, outputs = hidden_room
    report = _report(outputs["retrieve_model_quality_report"])
    assert sorted(report) == sorted(["XGB", "LOGIT", "KNN"] + (["HOWSO"] if FAMILIES[revision] != "family_v0" else []))
    assert_hidden(report)
    # The evaluation's own output, which no participant reads, is hidden as well.
    assert _report(outputs["score_users_for_model_evaluation"]) == report


def test_an_evaluation_output_without_settings_is_reported_hidden(shown_room, tmp_path):
    """The report over an evaluation run before the settings were handed on (no settings file):
    hidden, as under the setting; an unreadable or other setting hides alike."""
    for settings in (None, "", "[false]", '{"hide_absolute_audience_sizes": 0}'):
        evaluation = tmp_path / "evaluation"
        shutil.copytree(shown_room["score_users_for_model_evaluation"], evaluation, dirs_exist_ok=True)
        if settings is None:
            (evaluation / SETTINGS).unlink(missing_ok=True)
        else:
            (evaluation / SETTINGS).write_text(settings)
        output = _run(tmp_path, "report", "family_v0/model_quality_report.py", ab_archive("v0"),
                      {"score_users_for_model_evaluation": evaluation})
        assert_hidden(_report(output))


@pytest.mark.parametrize("lineage", sorted(DATA_LABS))
def test_data_labs_evaluate_training_data_without_settings_hidden(shown_room, tmp_path, lineage):
    """The data labs carry the AB package's evaluation and report: over training data that carry
    no settings (prepared before they were handed on) both publish hidden."""
    training = tmp_path / "prepare_user_data"
    shutil.copytree(shown_room["prepare_user_data"], training)
    (training / SETTINGS).unlink(missing_ok=True)
    evaluation = _run(tmp_path, "score_users_for_model_evaluation", "family_v0/score_for_evaluation.py",
                      DATA_LABS[lineage], {"compute_overlap": shown_room["compute_overlap"],
                                           "prepare_user_data": training})
    assert json.loads((evaluation / SETTINGS).read_text()) == {"hide_absolute_audience_sizes": True}
    report = _run(tmp_path, "retrieve_model_quality_report", "family_v0/model_quality_report.py",
                  DATA_LABS[lineage], {"score_users_for_model_evaluation": evaluation})
    assert_hidden(_report(report))


@pytest.mark.parametrize("text", ["[]", "null", '"report"', "{"])
def test_a_report_that_is_no_object_is_refused(spark, tmp_path, text):
    """An evaluation output whose report is no JSON object is refused with the safe error of a
    missing report, whatever the settings say, and nothing is published."""
    evaluation = tmp_path / "evaluation"
    evaluation.mkdir()
    (evaluation / "model_quality.json").write_text(text)
    (evaluation / SETTINGS).write_text(json.dumps({"hide_absolute_audience_sizes": False}))
    result = run_script(tmp_path / "report", SCRIPTS / "family_v0/model_quality_report.py", "run.py",
                        ab_archive("v7"), {"score_users_for_model_evaluation": evaluation})
    assert (result.code, result.safe_error) == (1, "No model performance report found in result of score_users")
    assert not any(result.output.iterdir())


def test_under_hiding_no_output_publishes_a_hidden_size(hidden_room, shown_room):
    """No JSON output of the hiding room (the overlap's statistics, the insights, the evaluation
    and its report) holds a size under a key the setting hides (the overlap's, the publisher's
    total), nor, in v0, whose showing twin draws the same figures, any number equal to a size
    the twin states there."""
    revision, outputs = hidden_room
    withheld = withheld_sizes(room_documents("ab", {k: v for k, v in shown_room.items() if "ingest" not in k}))
    assert any("overlap_size" in where for wheres in withheld.values() for where in wheres), withheld
    hidden = room_documents("ab", {k: v for k, v in outputs.items() if "ingest" not in k})
    assert sizes_published(hidden, withheld if revision == "v0" else {}) == []
