"""A request of lookalike lists shares one budget, through the rooms' own modelled-audience node.

The lists of one seed are nested (its ranking's first users at each size): their modelled
audiences' figures are read as bands of the ranking, each user in one band of each seed's lists,
and every band draws at the scale times the request's seeds. A request of 1, 10 and 100 lists
(one seed of one list, one seed of ten, ten seeds of ten) takes one band's figures a list, each
user entering one band of each seed: what one person's presence costs is one list's five draws
at the registry's epsilon, whatever the number of lists; each list's published size stays within
its stated noise of its exact size.
"""
import json
import math
import sys
from pathlib import Path

import pytest

from lookalike_sandbox import SCRIPTS, Pipeline, archive_bytes, csv_bytes, import_revision, load_json, purge_package

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
from entered_draws import drawn_counts, registered_entered  # noqa: E402
from noise_draws import recorded_draws  # noqa: E402
from published_keys import registry  # noqa: E402

SECRET = "5e1f00d5" * 8
USERS = [f"u{i:04d}" for i in range(2000)]
# The revisions whose rooms compute modelled audiences' insights: (its scripts, its insights
# scripts, the archive's name in the room, extra mounts).
ROOMS = {"0.3.0": ("kx_0.3.0", "kx_0.3.0", "kx_media_dcr-0.3.0.tar.gz", {}),
         "compute-v3": ("configured", "configured_noisy", "kx_media_dcr.tar.gz",
                        {"lm_dcr_config.json": json.dumps({"modelEvaluation": None})})}
# Requests of lists: {lists: (seeds, sizes a seed)}.
REQUESTS = {1: (1, 1), 10: (1, 10), 100: (10, 10)}
# The scale of one list's draw at one list of one seed.
SCALE = 5.0
# The lists' sizes: far enough above the minimum of 150 that no draw hides one.
SMALLEST, STEP = 600, 40


def ranking(seed: int):
    """Seed `seed`'s ranking of the publisher's users: each seed its own order."""
    return USERS[seed * 137:] + USERS[:seed * 137]


def request_lists(seeds: int, sizes: int):
    """{file: its users} and the activated-audience entries of a request of `seeds` seeds with
    `sizes` nested lists each (SMALLEST, SMALLEST + STEP, ... users), as the lists' creation
    writes them."""
    files, entries = {}, []
    for seed in range(seeds):
        for step in range(sizes):
            size = SMALLEST + STEP * step
            name = f"users_{seed}_{step}.csv"
            files[name] = ranking(seed)[:size]
            entries.append({"audience_type": f"type{seed}", "reach": 10 + step, "num_users": size,
                            "users_file": name, "request_digest": f"{seed + 1:02x}" * 32})
    return files, entries


@pytest.fixture(scope="module", params=sorted(ROOMS))
def publisher(request, tmp_path_factory):
    """(revision, the pipeline with the publisher's datasets ingested): every user holds one
    segment, one age and one gender, so every group a list's figures are drawn for holds all of
    its users."""
    revision = request.param
    scripts, insights, mount, extra = ROOMS[revision]
    pipeline = Pipeline(tmp_path_factory.mktemp(revision), mount, archive_bytes(revision), extra_mounts=extra)
    pipeline.env["RESULT_HASH_HASH"] = SECRET
    ingest = {"script_as": "ingest.py"}
    pipeline.ok("ingest_segments", SCRIPTS / scripts / "ingest_segments.py",
                {"segments": csv_bytes((u, "sports") for u in USERS)}, **ingest)
    pipeline.ok("ingest_embeddings", SCRIPTS / scripts / "ingest_embeddings.py",
                {"embeddings": csv_bytes((u, "web", f"{i % 7 / 7:.4f}") for i, u in enumerate(USERS))}, **ingest)
    pipeline.ok("ingest_demographics", SCRIPTS / scripts / "ingest_demographics.py",
                {"demographics": csv_bytes((u, "18-34", "f") for u in USERS)}, **ingest)
    pipeline.ok("compute_relevant_users", SCRIPTS / scripts / "compute_relevant_users.py",
                {"ingest_segments": "@ingest_segments", "ingest_embeddings": "@ingest_embeddings"})
    return revision, pipeline


def modelled_insights(revision, pipeline, seeds: int, sizes: int):
    """(the draws, the published overlap statistics by list) of the modelled-audience node over
    a request of `seeds` x `sizes` lists."""
    files, entries = request_lists(seeds, sizes)
    mounts = {f"create_activated_audiences/{name}": csv_bytes((u,) for u in users) for name, users in files.items()}
    mounts["create_activated_audiences/activated_audience_users.json"] = json.dumps({"activated_audiences": entries})
    mounts.update({"ingest_segments": "@ingest_segments", "compute_relevant_users": "@compute_relevant_users",
                   "ingest_demographics": "@ingest_demographics"})
    with recorded_draws() as draws:
        script = SCRIPTS / ROOMS[revision][1] / "modelled_audience_insights.py"
        output = pipeline.ok("modelled_audience_insights", script, mounts)
    statistics = {entry["audience_type"]: entry for entry in load_json(output / "overlap.json")["overlap_statistics"]}
    return draws, statistics, entries


@pytest.mark.parametrize("lists", sorted(REQUESTS))
def test_a_request_of_lists_costs_one_person_one_lists_draws(publisher, lists):
    """Each list adds one band: five draws (its size, its overlap, one row of each of the three
    pairs of columns, the single columns' rows summed from them); the bands of one seed partition its largest list, so a user enters one band
    of each seed, and each draw is at the scale times the seeds: a person enters five draws of
    the registry's epsilon in all (`insights.modelled_audience`), at 1, 10 and 100 lists."""
    revision, pipeline = publisher
    seeds, sizes = REQUESTS[lists]
    draws, statistics, entries = modelled_insights(revision, pipeline, seeds, sizes)
    counts = drawn_counts(draws)
    assert counts == {"audience_size": lists, "overlap": lists, "insights.count": 3 * lists}, counts
    # The bands' exact sizes: those of each seed add up to its largest list, each user once.
    band_sizes = sorted(count for (_, figure, _), values in draws.draws.items() if figure == "audience_size"
                        for count in values)
    assert sum(band_sizes) == seeds * (SMALLEST + STEP * (sizes - 1))
    assert band_sizes == sorted([SMALLEST] * seeds + [STEP] * (seeds * (sizes - 1)))
    # One band of each seed holds a user, each of its draws at SCALE x seeds: one list's draws.
    figure = next(f for f in registry().of_room("lookalike") if f.name == "insights.modelled_audience")
    per_user = 5 * seeds / (SCALE * seeds)
    assert per_user == pytest.approx(figure.epsilon * figure.entered) and figure.per == "request"
    assert registered_entered("lookalike", "insights.modelled_audience") == 5
    # Every list is published, its size within six of its stated spreads (a list of i bands sums
    # i draws at SCALE x seeds) of the exact size; and the noise is the request's: the lists'
    # deviations, each over the spread of its bands at SCALE, average some 0.8 x seeds (a list
    # drawn at its own scale would give 0.8).
    ratios = []
    for entry in entries:
        name = next(name for name in statistics if name.startswith(entry["audience_type"])
                    and name.endswith(str(entry["reach"])))
        bands = 1 + (entry["num_users"] - SMALLEST) // STEP
        spread = SCALE * seeds * math.sqrt(2 * bands)
        deviation = abs(statistics[name]["advertiser_size"] - entry["num_users"])
        assert deviation <= 6 * spread + 10, (name, spread)
        ratios.append(deviation / (SCALE * math.sqrt(2 * bands)))
    if seeds > 1:
        assert seeds / 3 < sum(ratios) / len(ratios) < 3 * seeds, ratios


def test_the_bands_draw_at_the_scale_times_the_seeds(publisher, tmp_path):
    """The package's own chains: each seed's lists chained smallest first, a list holding the
    bands of every smaller list of its seed and its own, a list without a seed's digest a seed of
    its own; the bands draw at the scale times the seeds, and a band's key changes with the
    number of seeds (the same band shared otherwise would draw one value at two scales)."""
    revision, _ = publisher
    try:
        package = import_revision(revision, tmp_path / "package")
        noisy_counts = sys.modules["kx_media_dcr.noisy_counts"]
        lists = [(0, b"a", 300), (1, b"a", 150), (2, b"b", 150), (3, None, 200), (4, b"a", 300)]
        nested = noisy_counts.NestedLists.of_lists({3: b"own"}, lists)
        assert nested.families == 3
        assert [below for _, _, below in nested.chains[0]] == [None, 1]
        assert [number for _, number, _ in nested.chains[0]] == [1, 0]
        assert nested.chains[4] == nested.chains[0] and len(nested.chains[2]) == len(nested.chains[3]) == 1
        noise = package.privacy.FigureNoise(False)
        assert nested.scaled(noise).scale == noise.scale * 3
        alone = noisy_counts.NestedLists.of_lists({}, [(1, b"a", 150)])
        assert alone.chains[1][0][0] != nested.chains[1][0][0]
    finally:
        purge_package()
