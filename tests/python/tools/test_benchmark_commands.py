"""Every command docs/benchmarks.md gives starts as written on this tree.

Each benchmark script the page names runs in its quickest form, as a process of its own from the
repository root: the compile benchmarks and the cheap package benchmarks at tiny sizes, the others
as far as their option parsing (`--help`, after every import at the script's top). With
PVL_BENCHMARK_COMMANDS=1 every script runs for real at tiny sizes instead (minutes in all: the
Spark ones start a session each)."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[3]
PAGE = ROOT / "docs" / "benchmarks.md"
# A command as the page writes it: an optional pinning, then python3 and the script.
COMMAND = re.compile(r"`(?:taskset -c \S+ )?python3 (?:-W \S+ )?(benchmarks/[\w/]+\.py)([^`]*)`")
FULL = os.environ.get("PVL_BENCHMARK_COMMANDS") == "1"
HELP = ["--help"]
TINY_TREE = ["--tree", "now=."]

# script -> (the default form's arguments, the full form's), each its quickest; None is --help.
QUICK = {
    "benchmarks/all_rooms.py": (["1"], ["1"]),
    "benchmarks/ab_media/compile_room.py": (["10"], ["10"]),
    "benchmarks/data_lab/compile_data_lab.py": (["16", "15"], ["16", "15"]),
    "benchmarks/data_science/compile_v4_room.py": (["20", "5", "v16"], ["20", "5", "v16"]),
    "benchmarks/data_science/histories_and_static_rooms.py": (["--quick", "--only=static"], ["--quick"]),
    "benchmarks/json/compare.py": (None, ["build/test"]),
    "benchmarks/lookalike_media/compile_room.py": (["10"], ["10"]),
    "benchmarks/media_insights/compile_room.py": (["10"], ["10"]),
    "benchmarks/packages/ab_pipeline.py": (None, ["--users", "20000", "--driver-memory", "2g"]),
    "benchmarks/packages/curve_read_figures.py": (None, ["--trials", "20"]),
    "benchmarks/packages/lookalike_embeddings.py": (None, ["--users", "2000", "--values", "8", "--evaluation"]),
    "benchmarks/packages/lookalike_insights_memory.py": (None, ["--segments", "200", "--types", "2"]),
    "benchmarks/packages/lookalike_insights_types.py": (None, ["--types", "5", "--segments", "20", "--users", "2000",
                                                              "--shown"]),
    "benchmarks/packages/lookalike_pipeline.py": (None, ["--users", "3000", "--rounds", "1"]),
    "benchmarks/packages/mi_embeddings.py": (None, ["--users", "2000", "--dims", "8"]),
    "benchmarks/packages/mi_scoring_widths.py": (None, ["--users", "300", "--dims", "4", "8"]),
    "benchmarks/packages/mi_v3_insights.py": (None, ["--types", "2", "--segments", "20", "--users", "5000"]),
    "benchmarks/packages/mi_v3_pipeline.py": (None, ["--users", "3000"]),
    "benchmarks/packages/mi_v5_figures.py": (None, ["--users", "3000"]),
    "benchmarks/packages/mi_v5_pipeline.py": (None, ["--users", "3000", "--driver-memory", "2g", "--reference"]),
    "benchmarks/packages/mi_v5_plan_widths.py": (None, ["--widths", "8", "16", "--rounds", "1"]),
    "benchmarks/packages/micro_cluster_lift.py": (None, TINY_TREE + ["--kinds", "LOGIT", "--fixtures", "1",
                                                                     "--secrets", "1", "--jobs", "1"]),
    "benchmarks/packages/model_quality_grid.py": (None, TINY_TREE + ["--lineages", "mi_sqlite", "--kinds", "LOGIT",
                                                                     "--sizes", "150:2000", "--reps", "1",
                                                                     "--jobs", "1"]),
    "benchmarks/packages/neighbour_scoring.py": (None, TINY_TREE + ["--users", "2000", "--rounds", "1"]),
    "benchmarks/packages/reader_costs.py": (None, ["--rounds", "1"]),
    "benchmarks/packages/scopes_bound.py": (None, ["1", "2"]),
    "benchmarks/packages/scoring_units.py": (None, ["--repeats", "1"]),
    "benchmarks/packages/spark_digest.py": (None, ["--users", "2000", "--embedding-values", "8", "--rounds", "1",
                                                   "assets/archives/media_insights/kx_media_dcr_v5.tar.gz"]),
    "benchmarks/packages/types_bound_cost.py": (None, ["--types", "5", "--users", "400", "--uploads", "1"]),
}


def page_scripts():
    return sorted({m.group(1) for m in COMMAND.finditer(PAGE.read_text(encoding="utf-8"))})


def test_every_script_the_page_names_has_a_quickest_form_and_exists():
    named = page_scripts()
    assert len(named) >= 25, named
    assert set(named) == set(QUICK), set(named) ^ set(QUICK)
    for script in named:
        assert (ROOT / script).is_file(), script


@pytest.mark.parametrize("script", sorted(QUICK))
def test_the_command_starts_as_written(script, tmp_path):
    default, full = QUICK[script]
    args = full if FULL else default
    if args is None:
        # A script without a tiny run of a few seconds still imports all it imports at its top.
        args = HELP
    if args != HELP and script == "benchmarks/json/compare.py" and not (ROOT / "build" / "test" /
                                                                        "pvl_json_benchmark").exists():
        pytest.skip("the JSON benchmark program is not built (its section gives the build)")
    env = dict(os.environ, PYTHONWARNINGS="ignore::FutureWarning", TMPDIR=str(tmp_path))
    done = subprocess.run([sys.executable, script, *args], cwd=ROOT, env=env, capture_output=True, text=True,
                          timeout=1800 if FULL else 120)
    assert done.returncode == 0, f"{script} {' '.join(args)}:\n{done.stderr[-3000:]}"
    assert done.stdout.strip(), script
