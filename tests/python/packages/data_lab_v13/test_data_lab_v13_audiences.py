"""The audience modules of the data-lab v13 package revision (also in v15), run from the
committed archives: audience requests and stored audiences pass the published models before
they are used, the user-list metadata is written and read through its model, and the size
estimate passes its model. Each accepts the package's own documents and refuses a malformed
one with a safe message that names where it is malformed."""
import inspect
import json
from pathlib import Path

import _pvl_py as m
import pandas as pd
import pytest

from sandbox import ARCHIVES, imported_package

from hostile_demographics import hostile_demographics  # on the path the sandbox gives the support modules
from long_names import FORGING_CASES, FORGING_NAMES, MEGABYTE_NAME, assert_cut_in, assert_shown_in
from reach_sizes import check_list_reach_counts, check_statistics_reach_counts
from request_texts import LONE_SURROGATE

VERSIONS = ("v13", "v15")
SHOES = {"kind": "advertiser", "id": "shoes", "audience_type": "shoes", "audience_size": None,
         "mutable": {"name": "Shoes", "status": "published", "created_at": None}}
# A request in the form the clients write it, every kind and optional member present.
REQUEST = {"target_ref": "sporty", "audiences": [
    SHOES,
    {"kind": "lookalike", "id": "alike", "source_ref": "shoes", "reach": 20, "exclude_seed_audience": True,
     "mutable": None},
    {"kind": "rulebased", "id": "sporty", "source_ref": "ALL_PUBLISHER_USERS",
     "filters": {"boolean_op": "and", "filters": [{"operator": "contains_any_of", "attribute": "interest",
                                                   "values": ["sports"]},
                                                  {"operator": "not_empty", "attribute": "age", "values": None}]},
     "combine": [{"operator": "union", "source_ref": "alike", "filters": None}], "mutable": None}]}


def _with(document, path, value):
    """A deep copy of `document` with the member at `path` set to `value` (or removed when
    `value` is the class `KeyError`)."""
    copy = json.loads(json.dumps(document))
    target = copy
    for key in path[:-1]:
        target = target[key]
    if value is KeyError:
        del target[path[-1]]
    else:
        target[path[-1]] = value
    return copy


@pytest.fixture(params=VERSIONS)
def package(request, tmp_path):
    with imported_package(ARCHIVES / "data_lab" / f"kx_media_dcr_{request.param}.tar.gz", tmp_path / "pkg") as kx:
        yield kx


def _stored(path: Path, document) -> str:
    path.write_text(json.dumps(document))
    return str(path)


def test_requests_of_every_kind_are_read(package):
    # Both parts of the request as the module writes them: the seed goes to "generate", the
    # lookalike and what is built on it to "lal", whose seed comes with the scored users.
    parts = json.loads(m.get_parameter_payloads("sporty", [json.dumps(a) for a in REQUEST["audiences"]]))
    generate = package.audience.requested_audience_from_json(parts["generate"])
    assert [a.id for a in generate.order] == ["shoes"] and generate.is_target_audience_advertiser
    requested = package.audience.requested_audience_from_json(parts["lal"])
    assert [a.id for a in requested.order] == ["alike", "sporty"] and requested.scored_seeds == {"shoes"}
    assert requested.is_target_audience_rule_based and requested.depends_on_lookalike
    assert requested.target.filters.filters[1].values == []


@pytest.mark.parametrize("path,value,message", [
    # Taken by the previous revision: an unknown member, a status without the audience's name.
    (("audiences", 0, "audience_type_hint"), "x",
     "The audience request is malformed at 'audiences.0.advertiser.audience_type_hint': "
     "Extra inputs are not permitted"),
    (("audiences", 0, "mutable", "name"), KeyError,
     "The audience request is malformed at 'audiences.0.advertiser.mutable.name': Field required"),
    (("audiences", 1, "reach"), 2 ** 32,
     "The audience request is malformed at 'audiences.1.lookalike.reach': "
     "Input should be less than or equal to 4294967295"),
    (("audiences", 2, "filters", "filters", 0, "values"), "sports",
     "The audience request is malformed at 'audiences.2.rulebased.filters.filters.0.values': "
     "Input should be a valid list"),
    (("target_ref",), KeyError, "The audience request is malformed at 'target_ref': Field required"),
])
def test_malformed_requests_are_refused_where_they_drift(package, tmp_path, path, value, message):
    for read in (package.audience.requested_audience_from_json,
                 lambda raw: package.load_requested_audience(_stored(tmp_path / "request.json", raw))):
        with pytest.raises(package.MediaDcrError) as raised:
            read(_with(REQUEST, path, value))
        assert raised.value.safe_str() == message


@pytest.mark.parametrize("path", [("audiences", 0, "audience_type"),
                                  ("audiences", 2, "filters", "filters", 0, "values"), ("target_ref",)],
                         ids=["type", "filter values", "target"])
def test_a_text_no_engine_can_take_is_refused_in_any_field_before_spark(package, tmp_path, path):
    """A lone surrogate (JSON's escape of half a pair, which Python holds and UTF-8 cannot) in a
    field of the request or of the stored audiences is refused by the shared reader, before any
    field reaches Spark (an audience type of one failed in Spark's gateway with a raw error)."""
    value = ["\ud800"] if path[-1] == "values" else "\udc00"
    document = _with(REQUEST, path, value)
    with pytest.raises(package.MediaDcrError) as raised:
        package.load_requested_audience(_stored(tmp_path / "request.json", document))
    assert raised.value.safe_str() == f"The audience request {LONE_SURROGATE}"
    if path[0] != "audiences":
        return
    stored = {"version": "v1", "advertiser_manifest_hash": "ab" * 32, "audiences": document["audiences"]}
    with pytest.raises(package.MediaDcrError) as raised:
        package.audience.load_audiences_json(_stored(tmp_path / "audiences.json", stored))
    assert raised.value.safe_str() == f"The audiences file {LONE_SURROGATE}"


def test_stored_audiences_pass_their_model(package, tmp_path):
    stored = {"version": "v1", "advertiser_manifest_hash": "ab" * 32, "audiences": REQUEST["audiences"]}
    requested = package.audience.requested_audience_from_json(_with(REQUEST, ("target_ref",), "shoes"))
    package.audience.check_requested_against_stored(requested, _stored(tmp_path / "a.json", stored), True)
    assert [a.id for a in package.audience.load_audiences_json(str(tmp_path / "a.json"))] == ["shoes", "alike",
                                                                                              "sporty"]
    # A missing or empty file still holds no audience.
    (tmp_path / "empty.json").write_text("")
    assert package.audience.load_audiences_json(str(tmp_path / "empty.json")) == []
    assert package.audience.load_audiences_json(str(tmp_path / "none.json")) == []
    for document, message in [
        (_with(stored, ("version",), "v2"), "The audiences file is malformed at 'version': Input should be 'v1'"),
        (_with(stored, ("audiences",), KeyError), "The audiences file is malformed at 'audiences': Field required"),
        (_with(stored, ("audiences", 0, "mutable", "status"), "gone"),
         "The audiences file is malformed at 'audiences.0.advertiser.mutable.status': "
         "Input should be 'ready', 'published' or 'published_as_intermediate'"),
    ]:
        with pytest.raises(package.MediaDcrError) as raised:
            package.audience.check_requested_against_stored(requested, _stored(tmp_path / "a.json", document), True)
        assert raised.value.safe_str() == message


@pytest.fixture
def shoes_request(package):
    return package.audience.requested_audience_from_json({"target_ref": "shoes", "audiences": [SHOES]})


def _estimate(package, requested, tmp_path, metadata, hide=False):
    return package.estimate_audience_size(
        requested_audience=requested, audience_user_list_metadata_path=_stored(tmp_path / "m.json", metadata),
        audiences_json_path=str(tmp_path / "none.json"), output_dir=str(tmp_path), require_is_published=False,
        hide_absolute_values=hide)


# (hidden from the participant, the sizes allowed for a list of 1,000 users: noised and rounded)
@pytest.mark.parametrize("hide,sizes", [(False, {900, 1000, 1100}), (True, {None})])
def test_size_estimate_reads_and_writes_the_model_forms(package, shoes_request, tmp_path, monkeypatch, hide, sizes):
    monkeypatch.setenv("RESULT_HASH_HASH", "0a1b2c3d")
    pd.DataFrame({"user_id": [f"u{i:04d}" for i in range(1000)]}).to_parquet(tmp_path / "users.parquet", index=False)
    (tmp_path / "users.request.json").write_text(json.dumps({"request_key": "1" * 64, "publisher_data": "2" * 64}))
    result = _estimate(package, shoes_request, tmp_path, {"target_ref": "shoes", "audience_size": 1000}, hide)
    assert result["target_ref"] == "shoes" and result["audience_size"] in sizes
    assert json.loads((tmp_path / "audience_size.json").read_text()) == result


@pytest.mark.parametrize("metadata,message", [
    ({"target_ref": "shoes", "audience_size": -1},
     "The audience user list metadata is malformed at 'audience_size': Input should be greater than or equal to 0"),
    ({"target_ref": "shoes", "audience_size": "120"},
     "The audience user list metadata is malformed at 'audience_size': Input should be a valid integer"),
    ({"target_ref": "shoes"}, "The audience user list metadata is malformed at 'audience_size': Field required"),
    ({"target_ref": "bags", "audience_size": 3}, "The audience user list belongs to another audience"),
])
def test_size_estimate_refuses_broken_metadata(package, shoes_request, tmp_path, metadata, message):
    with pytest.raises(package.MediaDcrError) as raised:
        _estimate(package, shoes_request, tmp_path, metadata)
    assert raised.value.safe_str() == message
    assert not (tmp_path / "audience_size.json").exists()


def test_size_estimate_result_passes_its_model(package, shoes_request, tmp_path, monkeypatch):
    import pydantic

    import kx_media_dcr_api as api

    module = inspect.unwrap(package.estimate_audience_size).__globals__
    assert module["AudienceSizeResult"] is api.AudienceSizeResult
    monkeypatch.setitem(module, "AudienceSizeResult", api.AudienceUserListMetadata)
    # Hidden sizes are null, which the stand-in model refuses.
    with pytest.raises(pydantic.ValidationError):
        _estimate(package, shoes_request, tmp_path, {"target_ref": "shoes", "audience_size": 120}, hide=True)


def test_user_list_metadata_is_written_in_its_model_form(package, shoes_request, spark, tmp_path, monkeypatch):
    monkeypatch.setenv("RESULT_HASH_HASH", "0a1b2c3d")
    import pydantic

    import kx_media_dcr_api as api

    users = [f"u{i:03d}" for i in range(300)]
    pd.DataFrame({"user_id": users + users[:10], "audience_type": ["shoes"] * 300 + ["bags"] * 10}).to_parquet(
        tmp_path / "overlap.parquet", index=False)
    (tmp_path / "overlap.metadata.json").write_text(json.dumps({"audiences": {
        t: {"advertiser_count": n, "overlap_count": n, "request_key": k * 64}
        for t, n, k in (("shoes", 300, "1"), ("bags", 10, "2"))}, "publisher_data": "2" * 64}))
    pd.DataFrame({"user_id": users}).to_parquet(tmp_path / "relevant.parquet", index=False)
    call = dict(requested_audience=shoes_request, overlap_path=str(tmp_path / "overlap.parquet"),
                demographics_path=None, segments_path=None, relevant_users_path=str(tmp_path / "relevant.parquet"),
                output_dir=str(tmp_path), temp_dir=str(tmp_path), ss=spark)
    assert package.create_audience_user_list(**call) == 300
    metadata = json.loads((tmp_path / "users.metadata.json").read_text())
    assert metadata == {"target_ref": "shoes", "audience_size": 300}
    # The size estimate takes the list it wrote: 300 users, noised and rounded to hundreds.
    assert _estimate(package, shoes_request, tmp_path, metadata)["audience_size"] in {200, 300, 400}
    monkeypatch.setitem(inspect.unwrap(package.create_audience_user_list).__globals__, "AudienceUserListMetadata",
                        api.DataAttributesResult)
    with pytest.raises(pydantic.ValidationError):
        package.create_audience_user_list(**call)


@pytest.mark.parametrize("path, shown", [(("target_ref",), MEGABYTE_NAME),
                                         (("audiences", 0, MEGABYTE_NAME), "audiences.0.advertiser." + MEGABYTE_NAME)],
                         ids=["target", "member"])
def test_an_id_or_member_of_a_megabyte_is_cut_in_the_safe_error(package, path, shown):
    """A target found nowhere, and a member the model does not know, named by a megabyte."""
    with pytest.raises(package.MediaDcrError) as raised:
        package.audience.requested_audience_from_json(_with(REQUEST, path, MEGABYTE_NAME))
    assert_cut_in(raised.value.safe_str(), shown)


@pytest.mark.parametrize("case", FORGING_CASES)
def test_a_forging_target_is_shown_escaped_in_the_safe_error(package, case):
    """A target found nowhere named by a quote, a typed escape, characters that draw as nothing
    or tag characters: shown as every lineage shows a name."""
    with pytest.raises(package.MediaDcrError) as raised:
        package.audience.requested_audience_from_json(_with(REQUEST, ("target_ref",), FORGING_NAMES[case][0]))
    assert_shown_in(raised.value.safe_str(), case)


@pytest.mark.parametrize("reader", ["insights", "data_attributes"])
def test_demographics_with_a_malformed_optional_column_are_refused(package, spark, tmp_path, reader):
    """The insights and the data attributes of the revision refuse an "age" or "gender" column
    holding a NUL, a value past the field size, or values of another type than texts, with the
    safe error naming it, before any other dataset is read, and write nothing."""
    missing = str(tmp_path / "missing.parquet")
    refusals, expected = {}, {}
    for case, (dataset, error) in hostile_demographics(tmp_path / "uploads").items():
        out = tmp_path / case
        out.mkdir()
        with pytest.raises(package.MediaDcrError) as raised:
            if reader == "insights":
                package.insights.compute_data_insights(
                    output_dir=str(out), ss=spark, segments_path=missing, relevant_users_path=missing,
                    overlap_path=missing, demographics_path=str(dataset), add_noise=False)
            else:
                package.data_attributes.get_data_attributes(ss=spark, demographics_path=str(dataset),
                                                            segments_path=missing, output_dir=str(out))
        refusals[case], expected[case] = (raised.value.safe_str(), list(out.iterdir())), (error, [])
    assert refusals == expected and len(refusals) == 8


def test_the_statistics_and_lists_at_a_reach_take_the_exact_reach_count(package, spark):
    """The users of a reach, in the lookalike statistics and in a lookalike list alike, are
    ceil(reach x users / 100) of the ranked users (`privacy.reach_count`), never the float's
    whole part."""
    check_statistics_reach_counts(package.lookalike_audience_statistics, package.rounding.round_audience_size)
    check_list_reach_counts(spark, package.segmentation, package.audience.Audience)
