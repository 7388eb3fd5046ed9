"""The data-lab statistics that the v3 archive carries, over Parquet datasets with Spark."""
import json

import pytest

from mi_package_rooms import ARCHIVES, imported_package


def test_statistics_against_hand_counts(spark, tmp_path):
    pd = pytest.importorskip("pandas")
    datasets = {
        "matching": pd.DataFrame({"user_id": [f"u{i}" for i in range(1, 7)], "matching_id": list("abcdef")}),
        "segments": pd.DataFrame({"user_id": ["u1", "u1", "u2", "u3", "u7"], "segment": ["a", "b", "a", "c", "a"]}),
        "demographics": pd.DataFrame({"user_id": ["u1", "u2"], "age": ["18-24", ""], "gender": ["f", "m"]}),
    }
    config = {"dataset_users": None, "dataset_segments": None, "dataset_demographics": None, "dataset_embeddings": None}
    for kind, frame in datasets.items():
        path = tmp_path / f"{kind}.parquet"
        frame.to_parquet(path)
        key = "dataset_users" if kind == "matching" else f"dataset_{kind}"
        config[key] = {"path": str(path)}
    (tmp_path / "config.json").write_text(json.dumps(config))
    (tmp_path / "out").mkdir()
    # In this process's Spark session, as the data lab's script runs it in its own.
    with imported_package(ARCHIVES / "kx_media_dcr_v3.tar.gz", tmp_path / "pkg") as kx:
        config = kx.data_lab.Config.load(str(tmp_path / "config.json"))
        result = json.loads(json.dumps(kx.data_lab.compute_statistics(str(tmp_path / "out"), spark, config)))
    # Considered users: those of the segments (u1, u2, u3, u7); matchable among them: u1 to u3.
    assert result == {
        "errors": [],
        "original_number_of_unique_users": {"matching": 6, "segments": 4, "demographics": 2, "all": 7},
        "filtered_number_of_unique_users": {"matching": 3, "segments": 4, "demographics": 2, "all": 4},
        "segments_per_user_distributions": {"1": [0.75, 2 / 3], "2": [0.25, 1 / 3]},
        "share_of_users_per_segment_distribution": {"a": 0.75, "b": 0.25, "c": 0.25},
        "demographics_distributions": {"18-24||f": [0.25, 1 / 3], "n/a||m": [0.25, 1 / 3], "n/a||n/a": [0.5, 1 / 3]},
    }
    assert (tmp_path / "out" / "timer_report.csv").read_text().startswith("scope,start_ts,end_ts")


@pytest.mark.parametrize("document", [
    {"dataset_segments": None},
    {"dataset_users": {"path": "x"}, "other": None},
    {"dataset_users": None},
    {"dataset_users": {"file": "x"}},
    [],
])
def test_config_refuses_malformed_documents(tmp_path, document):
    (tmp_path / "config.json").write_text(json.dumps(document))
    with imported_package(ARCHIVES / "kx_media_dcr_v3.tar.gz", tmp_path / "pkg") as kx:
        with pytest.raises(kx.MediaDcrError) as refused:
            kx.data_lab.Config.load(str(tmp_path / "config.json"))
        assert "data lab configuration" in refused.value.safe_str()
