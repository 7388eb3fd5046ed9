"""The data-science room's fixed scripts: the Python error prelude, the match
filter's copy script and the matching script, run for real in the sandbox."""
import contextlib
import csv
import importlib.util
import io
import json
import math
import os
import runpy
import statistics
import subprocess
import sys

import pytest

from conftest import ASSETS, FIXTURES, STAND_INS
from irregular_files import IRREGULAR, LINKS, link_refusal, make_device, make_irregular, make_link, within_limit
from irregular_files import refusal as irregular_refusal
from script_assets import copy_script, script_bytes

DATA_SCIENCE_ASSETS = ASSETS / "data_science"
PRELUDE = DATA_SCIENCE_ASSETS / "error_prelude.py"
MATCH_FILTER = DATA_SCIENCE_ASSETS / "match_filter_copy.py"
MATCHING = DATA_SCIENCE_ASSETS / "matching.py"
DS_FIXTURES = FIXTURES / "data_science"
REPO_TESTS = ASSETS.parent / "tests" / "python"

PRELUDE_TEXT = (
    b"import traceback\n"
    b"import os\n"
    b"import sys\n"
    b"from korvantix_util.error import catch_safe_error\n"
    b"\n"
    b"\n"
    b"transform_paths = [\n"
    b'    lambda path: path.replace("__main_script.py", "main_script.py")\n'
    b"]\n"
    b"\n"
    b"\n"
    b"with catch_safe_error(transform_paths):\n"
    b'    sys.path.append("/input")\n'
    b"    import __main_script\n"
)
MATCH_FILTER_TEXT = (
    b"from shutil import copytree, ignore_patterns\n"
    b'copytree("/input/match_results", "/output", dirs_exist_ok=True, '
    b"ignore=ignore_patterns('dataset.csv'))\n"
)
SAFE = "Safe error: "


def _load(name, path):
    module_spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


sql_stand_in = _load("stand_in_korvantix_sql", STAND_INS / "python" / "korvantix_util" / "sql.py")
INT64, STRING, FLOAT64 = sql_stand_in.INT64, sql_stand_in.STRING, sql_stand_in.FLOAT64


# Fixed texts


@pytest.mark.parametrize(
    "path, expected, size, lines",
    [(PRELUDE, PRELUDE_TEXT, 277, 14), (MATCH_FILTER, MATCH_FILTER_TEXT, 148, 2)],
    ids=["prelude", "match_filter"],
)
def test_fixed_texts_are_exact(path, expected, size, lines):
    data = path.read_bytes()
    assert data == expected
    assert len(data) == size
    assert data.count(b"\n") == lines and data.endswith(b"\n")


@pytest.mark.parametrize("path", [PRELUDE, MATCH_FILTER, MATCHING], ids=lambda p: p.name)
def test_scripts_are_utf8_python(path):
    data = script_bytes(path)
    compile(data.decode("utf-8"), path.name, "exec")
    assert data.endswith(b"\n") and b"\r" not in data


# Error prelude: the worker runs it as /input/script.py beside the user's script.

USER_SCRIPTS = {
    "runs": (
        "import os, sys\n"
        "root = os.environ['PVL_SANDBOX_ROOT']\n"
        "with open(root + '/output/result.txt', 'w') as out:\n"
        "    out.write(__name__ + '|' + str('/input' in sys.path))\n",
        0,
        None,
    ),
    "fails": ("def broken():\n    raise ValueError('boom')\nbroken()\n", 1, "ValueError: boom"),
    "safe_error": (
        "from korvantix_util.error import SafeError\nraise SafeError('Column x is missing')\n",
        1,
        SAFE + "Column x is missing",
    ),
}


@pytest.mark.parametrize("case", sorted(USER_SCRIPTS))
def test_prelude_runs_the_main_script_in_the_guard(sandbox, case):
    user_script, status, message = USER_SCRIPTS[case]
    sandbox.mount_file("script.py", PRELUDE)
    sandbox.mount_file("__main_script.py", user_script)
    completed = sandbox.run(["python", "/input/script.py"])
    assert completed.returncode == status, completed.stderr
    if status == 0:
        assert sandbox.path("/output/result.txt").read_text() == "__main_script|True"
        return
    assert message in completed.stderr
    if case == "fails":
        # The traceback names the user's script as they know it.
        assert 'main_script.py", line 2, in broken' in completed.stderr
        assert "__main_script.py" not in completed.stderr


# Match filter: copies the match results without the joined rows.

# The copy script's paths are the container's; this runner maps them into the sandbox.
FILTER_RUNNER = """
import os, runpy, shutil, sys
root = os.environ["PVL_SANDBOX_ROOT"]
real_copytree = shutil.copytree
def mapped(path):
    # Only the script's own two paths; the recursion passes sandbox paths and entries.
    return root + path if isinstance(path, str) and path.startswith(("/input/", "/output")) else path
def copytree(source, target, *args, **kwargs):
    return real_copytree(mapped(source), mapped(target), *args, **kwargs)
shutil.copytree = copytree
runpy.run_path(sys.argv[1], run_name="__main__")
"""


def test_match_filter_copies_all_but_the_joined_rows(sandbox):
    results = {
        "dataset.csv": "1,a\n",
        "types": "schema",
        "customers_statistics.csv": ",Number of rows,5\r\n",
        "results_statistics.csv": ",Approx. number of rows,100\r\n",
        "nested/dataset.csv": "2,b\n",
        "nested/notes.txt": "kept",
    }
    for name, text in results.items():
        sandbox.mount_file("match_results/" + name, text)
    sandbox.mount_file("match_filter.py", MATCH_FILTER)
    sandbox.path("/output/earlier.txt").write_text("stays")
    completed = sandbox.run(["python", "-c", FILTER_RUNNER, "/input/match_filter.py"])
    assert completed.returncode == 0, completed.stderr
    output = sandbox.path("/output")
    copied = sorted(str(p.relative_to(output)) for p in output.rglob("*") if p.is_file())
    assert copied == sorted(
        ["earlier.txt", "types", "customers_statistics.csv", "results_statistics.csv", "nested/notes.txt"]
    )
    for name in ("types", "customers_statistics.csv", "results_statistics.csv", "nested/notes.txt"):
        assert (output / name).read_bytes() == results[name].encode()


# Matching script

EXACT = {"round": 1, "epsilon": 127, "sensitivity": 1}  # success probability 1: no noise, no rounding
PLATFORM = {"round": 100, "epsilon": 1, "sensitivity": 10}  # the values every compiled room carries


def var(text):
    return {"var": text}


def eq(left, right):
    return {"==": [var(left), var(right)]}


def match_config(query, paths, numbers=None):
    config = {"query": query}
    config.update(numbers or EXACT)
    config["dependency_paths"] = paths
    return json.dumps(config, separators=(",", ":"))


def mount_table(sandbox, name, columns, rows_text):
    """A table directory of the SQL worker's layout; columns are (name, type, nullable)."""
    sandbox.mount_file(name + "/dataset.csv", rows_text)
    sandbox.mount_file(name + "/types", sql_stand_in.encode_table_schema(columns))


PURCHASE_COLUMNS = [("email", STRING, True), ("phone", STRING, True), ("amount", INT64, True), ("city", STRING, True)]


def mount_customers_and_purchases(sandbox):
    sandbox.mount_file("Customers", DS_FIXTURES / "customers.csv")
    mount_table(sandbox, "Purchases", PURCHASE_COLUMNS, (DS_FIXTURES / "purchases_rows.csv").read_text())


def run_match_process(sandbox, config):
    """Runs the matching script as the node does, in a process of its own."""
    sandbox.mount_file("match.py", script_bytes(MATCHING))
    sandbox.mount_file("matching_node_config.json", config)
    return sandbox.run(["python3", "/input/match.py"], timeout=300)


@contextlib.contextmanager
def _script_run(sandbox):
    """The settings of a run of a script of the sandbox in this process: its root, and the
    utility package's stand-in (a module of it loaded before is set aside, and back after)."""
    saved_path, saved_root = list(sys.path), os.environ.get("PVL_SANDBOX_ROOT")
    saved = {name: sys.modules.pop(name) for name in list(sys.modules) if name.startswith("korvantix_util")}
    sys.path.insert(0, str(STAND_INS / "python"))
    os.environ["PVL_SANDBOX_ROOT"] = str(sandbox.root)
    try:
        yield
    finally:
        sys.path[:] = saved_path
        if saved_root is None:
            os.environ.pop("PVL_SANDBOX_ROOT", None)
        else:
            os.environ["PVL_SANDBOX_ROOT"] = saved_root
        for name in [name for name in sys.modules if name.startswith("korvantix_util")]:
            del sys.modules[name]
        sys.modules.update(saved)


def run_match(sandbox, config=None):
    """Runs the matching script of the sandbox as its own main program, in this process (each
    run costs milliseconds, not an interpreter's start with its pandas), within the readers'
    time limit: what the process would end with, its status and its two streams. With no
    `config`, the configuration the sandbox holds is read."""
    sandbox.mount_file("match.py", script_bytes(MATCHING))
    if config is not None:
        sandbox.mount_file("matching_node_config.json", config)
    out, error, status = io.StringIO(), io.StringIO(), 0
    with _script_run(sandbox), contextlib.redirect_stdout(out), contextlib.redirect_stderr(error), within_limit():
        try:
            runpy.run_path(str(sandbox.path("/input/match.py")), run_name="__main__")
        except SystemExit as end:
            status = end.code
    return subprocess.CompletedProcess(["python3", "/input/match.py"], status, out.getvalue(), error.getvalue())


def output_rows(sandbox, name="dataset.csv"):
    return list(csv.reader(io.StringIO(sandbox.path("/output/" + name).read_text(), newline="")))


def output_schema(sandbox):
    return sql_stand_in.decode_table_schema(sandbox.path("/output/types").read_bytes())


def output_files(sandbox):
    return sorted(p.name for p in sandbox.path("/output").iterdir())


WATERFALL = {"or": [eq("c.email", "p.email"), eq("c.phone", "p.phone")]}


def test_waterfall_join_writes_rows_schema_and_statistics(sandbox):
    mount_customers_and_purchases(sandbox)
    # The node's own process: the other tests run the same main program in this one.
    completed = run_match_process(sandbox, match_config(WATERFALL, ["Customers", "Purchases"]))
    assert completed.returncode == 0, completed.stderr
    assert output_files(sandbox) == sorted(
        ["dataset.csv", "types", "customers_statistics.csv", "purchases_statistics.csv", "results_statistics.csv"]
    )
    # Email matches first; the phone stage sees only the rows left over, and NULLs never match.
    assert output_rows(sandbox) == [
        ["1", "ann@x.org", "+111", "Bern", "ann@x.org", "+111", "10", "Lugano"],
        ["2", "bob@x.org", "", "Genf", "bob@x.org", "+222", "20", ""],
        ["3", "", "+333", "Basel", "eve@x.org", "+333", "30", "Aarau"],
        ["4", "dan@x.org", "+444", "Chur", "", "+444", "0", "Olten"],
    ]
    assert output_schema(sandbox) == [
        ("id", STRING, True),
        ("email_customers", STRING, True),
        ("phone_customers", STRING, True),
        ("city_customers", STRING, True),
        ("email_purchases", STRING, True),
        ("phone_purchases", STRING, True),
        ("amount", INT64, False),
        ("city_purchases", STRING, True),
    ]
    assert sandbox.path("/output/customers_statistics.csv").read_bytes() == (
        b",Number of rows,5\r\n"
        b"email,Number of unique keys,3\r\nemail,Number of keys without NULLs,3\r\n"
        b"phone,Number of unique keys,3\r\nphone,Number of keys without NULLs,3\r\n"
        b"Compound Key 1 (email),Number of compound keys without NULLs,3\r\n"
        b"Compound Key 2 (phone),Number of compound keys without NULLs,3\r\n"
    )
    assert sandbox.path("/output/purchases_statistics.csv").read_bytes() == (
        b",Number of rows,5\r\n"
        b"email,Number of unique keys,3\r\nemail,Number of keys without NULLs,3\r\n"
        b"phone,Number of unique keys,4\r\nphone,Number of keys without NULLs,4\r\n"
        b"Compound Key 1 (email),Number of compound keys without NULLs,3\r\n"
        b"Compound Key 2 (phone),Number of compound keys without NULLs,4\r\n"
    )
    assert sandbox.path("/output/results_statistics.csv").read_bytes() == (
        b",Approx. number of rows,4\r\n"
        b"Group 1 (email=email),Approx. number of result rows matched by this condition,2\r\n"
        b"Group 2 (phone=phone),Approx. number of result rows matched by this condition,2\r\n"
    )


def test_platform_noise_rounds_every_count_to_a_hundred(sandbox):
    mount_customers_and_purchases(sandbox)
    completed = run_match(sandbox, match_config(WATERFALL, ["Customers", "Purchases"], PLATFORM))
    assert completed.returncode == 0, completed.stderr
    rows = output_rows(sandbox, "results_statistics.csv")
    assert [row[:2] for row in rows] == [
        ["", "Approx. number of rows"],
        ["Group 1 (email=email)", "Approx. number of result rows matched by this condition"],
        ["Group 2 (phone=phone)", "Approx. number of result rows matched by this condition"],
    ]
    for row, true_count in zip(rows, (4, 2, 2)):
        value = int(row[2])
        assert value % 100 == 0 and abs(value - true_count) <= 400
    # The joined rows themselves are exact.
    assert len(output_rows(sandbox)) == 4


def test_compound_key_with_swapped_sides_and_typed_keys(sandbox):
    # The query names the second input's columns first; an integer key matches its text.
    mount_table(
        sandbox,
        "Left",
        [("code", INT64, False), ("zip", STRING, True), ("score", FLOAT64, True)],
        "7,8000,1.5\n8,8001,2.5\n9,,3.5\n",
    )
    sandbox.mount_file("right.csv", "zip_code,code_text,label\n8000,7,a\n8001,9,b\n8001,8,c\n,9,d\n")
    query = {"and": [eq("r.code_text", "l.code"), {"and": [eq("r.zip_code", "l.zip")]}]}
    completed = run_match(sandbox, match_config(query, ["Left", "right.csv"]))
    assert completed.returncode == 0, completed.stderr
    assert output_rows(sandbox) == [["7", "8000", "1.5", "8000", "7", "a"], ["8", "8001", "2.5", "8001", "8", "c"]]
    assert [column[:2] for column in output_schema(sandbox)] == [
        ("code", INT64), ("zip", STRING), ("score", STRING), ("zip_code", STRING), ("code_text", STRING),
        ("label", STRING),
    ]
    assert output_rows(sandbox, "left_statistics.csv")[-1] == [
        "Compound Key 1 (code,zip)", "Number of compound keys without NULLs", "2"
    ]
    assert output_rows(sandbox, "right.csv_statistics.csv")[-1] == [
        "Compound Key 1 (code_text,zip_code)", "Number of compound keys without NULLs", "3"
    ]
    assert output_rows(sandbox, "results_statistics.csv")[1][0] == "Group 1 (code_text=code AND zip_code=zip)"


def test_text_values_are_kept_as_written(sandbox):
    # Only an empty field is NULL; big integers stay exact; quoted fields and a BOM header read right.
    sandbox.mount_file("a", '\ufeffkey,note\nNA,"x, y"\nnull,2\n'.encode("utf-8"))
    mount_table(sandbox, "b", [("key", STRING, True), ("big", INT64, True)], "NA,9223372036854775807\nnull,\n")
    completed = run_match(sandbox, match_config(eq("a.key", "b.key"), ["a", "b"]))
    assert completed.returncode == 0, completed.stderr
    assert output_rows(sandbox) == [["NA", "x, y", "NA", "9223372036854775807"], ["null", "2", "null", "0"]]
    assert [column[0] for column in output_schema(sandbox)] == ["key_a", "note", "key_b", "big"]


def test_a_column_name_may_hold_dots(sandbox):
    sandbox.mount_file("a", "user.id,x\n1,a\n2,b\n")
    sandbox.mount_file("b", "user.id,y\n2,c\n")
    completed = run_match(sandbox, match_config(eq("a.user.id", "b.user.id"), ["a", "b"]))
    assert completed.returncode == 0, completed.stderr
    assert output_rows(sandbox) == [["2", "b", "2", "c"]]
    assert output_rows(sandbox, "results_statistics.csv")[1][0] == "Group 1 (user.id=user.id)"


def test_no_match_gives_an_empty_table_with_its_schema(sandbox):
    sandbox.mount_file("a", "k\n1\n")
    mount_table(sandbox, "b", [("k", INT64, False)], "2\n")
    completed = run_match(sandbox, match_config({"or": [eq("a.k", "b.k")]}, ["a", "b"]))
    assert completed.returncode == 0, completed.stderr
    assert sandbox.path("/output/dataset.csv").read_text() == ""
    assert output_schema(sandbox) == [("k_a", STRING, True), ("k_b", INT64, False)]
    assert [row[2] for row in output_rows(sandbox, "results_statistics.csv")] == ["0", "0"]


def test_dry_run_writes_only_the_layout(sandbox):
    mount_table(sandbox, "Orders", [("id", INT64, True), ("email", STRING, True)], "")
    mount_table(sandbox, "Users", [("email", STRING, True), ("age", INT64, False)], "")
    # The query is not looked at in a dry run.
    config = match_config({"xor": []}, ["Orders", "Users"])
    completed = run_match(sandbox, config)
    assert completed.returncode == 0, completed.stderr
    assert output_files(sandbox) == ["dataset.csv", "types"]
    assert sandbox.path("/output/dataset.csv").read_text() == ""
    assert output_schema(sandbox) == [
        ("id", INT64, False), ("email_orders", STRING, True), ("email_users", STRING, True), ("age", INT64, False),
    ]


def test_dry_run_with_an_empty_file_input(sandbox):
    sandbox.mount_file("Empty", b"")
    mount_table(sandbox, "Users", [("email", STRING, True)], "")
    completed = run_match(sandbox, match_config(eq("e.email", "u.email"), ["Empty", "Users"]))
    assert completed.returncode == 0, completed.stderr
    assert output_files(sandbox) == ["dataset.csv", "types"]
    assert output_schema(sandbox) == [("email", STRING, True)]


USER_ERRORS = [
    # (case, query, left input, right input, message)
    ("unsupported root", {"var": "a.k"}, "k\n1\n", "k\n1\n", "Unsupported operation var"),
    ("or inside and", {"and": [{"or": [eq("a.k", "b.k")]}]}, "k\n1\n", "k\n1\n", "Unsupported operation or"),
    ("unknown operation", {"or": [{"xor": []}]}, "k\n1\n", "k\n1\n", "Unsupported operation xor"),
    ("operand not a var", {"==": [eq("a.k", "b.k"), var("b.k")]}, "k\n1\n", "k\n1\n", "Unsupported operation =="),
    ("one operand", {"==": [var("a.k")]}, "k\n1\n", "k\n1\n", "Operation == needs two operands"),
    ("empty and", {"and": [{"and": []}]}, "k\n1\n", "k\n1\n", "Operation and needs at least one condition"),
    ("null term", {"and": [eq("a.k", "b.k"), None]}, "k\n1\n", "k\n1\n", "Failed to parse JSON config for Match node"),
    ("no table in var", eq("k", "b.k"), "k\n1\n", "k\n1\n", 'Match column "k" is not written as table.column'),
    ("repeated key", eq("a.k", "b.k"), "k\n1\n1\n", "k\n1\n", "Table a, Group (k) included non-unique values."),
    (
        "repeated compound key",
        {"and": [eq("a.k", "b.k"), eq("a.j", "b.j")]},
        "k,j\n1,x\n2,x\n",
        "k,j\n1,x\n1,x\n,x\n,x\n",
        "Table b, Group (k,j) included non-unique values.",
    ),
    ("only null keys", eq("a.k", "b.k"), "k,v\n,1\n,2\n", "k\n1\n", "Table a, Group (k) has no unique values"),
    ("clashing names", eq("a.k", "b.k"), "k,k_b\n1,2\n", "k\n1\n", "Result column name k_b is not unique"),
]


@pytest.mark.parametrize("case, query, left, right, message", USER_ERRORS, ids=[row[0] for row in USER_ERRORS])
def test_user_errors_are_safe_messages(sandbox, case, query, left, right, message):
    sandbox.mount_file("a", left)
    sandbox.mount_file("b", right)
    completed = run_match(sandbox, match_config(query, ["a", "b"]))
    assert completed.returncode == 1
    assert completed.stderr.strip().splitlines()[-1] == SAFE + message
    assert not sandbox.path("/output/dataset.csv").exists()


def test_errors_on_inputs_name_no_data_values(sandbox):
    # A table whose rows do not fit its schema, and an integer column holding text.
    cases = [
        ("Wide", [("k", STRING, True)], "s3cret-1,s3cret-2\n", "Table Wide does not have the columns of its schema"),
        (
            "Typed",
            [("k", STRING, True), ("n", INT64, True)],
            "a,s3cret\n",
            "Table Typed, column n holds a value that is not an integer",
        ),
        ("Ragged", [("k", STRING, True), ("n", STRING, True)], "a,b\nc,d,s3cret\n", "Table Ragged could not be read as CSV"),
    ]
    for name, columns, rows, message in cases:
        sandbox.mount_file("other", "k\n1\n")
        mount_table(sandbox, name, columns, rows)
        completed = run_match(sandbox, match_config(eq("a.k", "b.k"), [name, "other"]))
        assert completed.returncode == 1, name
        assert completed.stderr.strip().splitlines()[-1] == SAFE + message
        assert "s3cret" not in completed.stderr + completed.stdout


CONFIG_ERRORS = [
    ("not json", "{"),
    ("not an object", "[]"),
    ("no query", json.dumps({"round": 100, "epsilon": 1, "sensitivity": 10, "dependency_paths": ["a", "b"]})),
    ("paths not a list", json.dumps({"query": eq("a.k", "b.k"), **EXACT, "dependency_paths": "a"})),
    ("zero round", json.dumps({"query": eq("a.k", "b.k"), "round": 0, "epsilon": 1, "sensitivity": 10,
                               "dependency_paths": ["a", "b"]})),
    ("query not an object", match_config(["==", "a.k"], ["a", "b"])),
]


@pytest.mark.parametrize("case, text", CONFIG_ERRORS, ids=[row[0] for row in CONFIG_ERRORS])
def test_unreadable_configuration(sandbox, case, text):
    sandbox.mount_file("a", "k\n1\n")
    sandbox.mount_file("b", "k\n1\n")
    completed = run_match(sandbox, text)
    assert completed.returncode == 1
    assert completed.stderr.strip().splitlines()[-1] == SAFE + "Failed to parse JSON config for Match node"


WIRING_ERRORS = [
    # (case, dependency paths, message of the failed expectation)
    ("one input", ["a"], "A match node needs exactly two inputs"),
    ("three inputs", ["a", "b", "a"], "A match node needs exactly two inputs"),
    ("missing input", ["a", "gone"], "Match input gone does not exist"),
    ("outside the input folder", ["a", "../secret"], "Match input paths must stay inside the input folder"),
    ("unknown column", ["a", "c"], "Table c lacks match columns"),
]


@pytest.mark.parametrize("case, paths, message", WIRING_ERRORS, ids=[row[0] for row in WIRING_ERRORS])
def test_broken_wiring_stops_without_a_user_message(sandbox, case, paths, message):
    sandbox.mount_file("a", "k\n1\n")
    sandbox.mount_file("b", "k\n1\n")
    sandbox.mount_file("c", "other\n1\n")
    sandbox.path("/secret").write_text("k\n1\n")
    completed = run_match(sandbox, match_config(eq("a.k", "b.k"), paths))
    assert completed.returncode == 1
    assert "AssertionError: " + message in completed.stderr
    assert SAFE not in completed.stderr


@pytest.mark.parametrize(
    "paths, message",
    [
        (["x/Users", "y/users"], "The two match inputs need different table names, both are users"),
        (["x/Users", "y/Results"], "A match input may not be named Results"),
    ],
    ids=["same table name", "named like the result statistics"],
)
def test_inputs_whose_outputs_would_collide_are_refused(sandbox, paths, message):
    for path in paths:
        sandbox.mount_file(path, "k\n1\n")
    completed = run_match(sandbox, match_config(eq("a.k", "b.k"), paths))
    assert completed.returncode == 1
    assert completed.stderr.strip().splitlines()[-1] == SAFE + message
    assert output_files(sandbox) == []


# What a match input holds that no reader may take, run through the script's own entry.


@pytest.fixture
def run_match_here():
    """run_match, as (status, what the script wrote to its error stream)."""
    def run(sandbox, config):
        completed = run_match(sandbox, config)
        return completed.returncode, completed.stderr
    return run


# Where a case is made: the file of a CSV input, the rows and the schema of a table folder, and
# the table folder itself; each refusal names the table.
PLACES = {"table file": ("Customers", "Table Customers"), "table rows": ("Purchases/dataset.csv", "Table Purchases"),
          "table schema": ("Purchases/types", "Table Purchases"), "table folder": ("Purchases", "Table Purchases")}


def _made(sandbox, place, case):
    path = sandbox.path("/input/" + PLACES[place][0])
    if path.is_dir():
        for child in path.iterdir():
            child.unlink()
        path.rmdir()
    else:
        path.unlink()
    if case in IRREGULAR:
        make_irregular(case, path)
    elif case in LINKS:
        make_link(case, path, sandbox.root.parent / "outside" / "dataset.csv")
    elif not make_device(path):
        pytest.skip("this process may not make a device")


def _expected(place, case):
    where = PLACES[place][1]
    if case in LINKS:
        return link_refusal(where)
    if case == "device":
        return where + " is a device, not a regular file; only regular files are read"
    return irregular_refusal(where, case)


# A folder is a table's own form: it is a case only where a file belongs in a table folder.
MATCH_CASES = [(place, case) for place in PLACES for case in list(IRREGULAR) + list(LINKS) + ["device"]
               if not (case == "folder" and place in ("table file", "table folder"))]


@pytest.mark.parametrize("place, case", MATCH_CASES, ids=[" ".join(row) for row in MATCH_CASES])
def test_an_input_that_is_no_regular_file_is_refused_in_one_line(sandbox, run_match_here, place, case):
    """A link (followed out of the input folder, another party's rows written to the output), a
    named pipe, a socket or a device (read as an empty table and refused as "Table Customers
    lacks match columns" in a traceback) where a table's file belongs: refused in one safe line
    naming the table and what it is, before a byte is read; nothing is written."""
    mount_customers_and_purchases(sandbox)
    _made(sandbox, place, case)
    status, error = run_match_here(sandbox, match_config(WATERFALL, ["Customers", "Purchases"]))
    assert (status, error) == (1, SAFE + _expected(place, case) + "\n")
    assert output_files(sandbox) == []


def _compiled_match_node():
    """The matching script and its configuration as a compiled v16 room carries them, for a
    match node over the leaves Customers and Purchases."""
    import re

    import _pvl_py

    sys.path.insert(0, str(REPO_TESTS / "data_science"))
    try:
        import rooms
        from test_family_v4 import _match, configuration
    finally:
        sys.path.remove(str(REPO_TESTS / "data_science"))
    leaves = [rooms.raw_leaf(node_id) for node_id in ("customers", "purchases")]
    for leaf, name in zip(leaves, ("Customers", "Purchases")):
        leaf["name"] = name
    match = _match("m", ["customers", "purchases"])
    match["kind"]["computation"]["kind"]["match"]["config"] = json.dumps({"query": WATERFALL})
    nodes = rooms.NODES + leaves + [match]
    room = _pvl_py.compile_data_science_data_room(json.dumps({"v16": {"static": configuration("v16", nodes)}}))
    assert script_bytes(MATCHING) in room.data_room
    (config,) = re.findall(rb'\{"query":[^\n]*?"dependency_paths":\["Customers","Purchases"\]\}', room.data_room)
    return config.decode()


def test_a_compiled_rooms_match_node_refuses_an_input_that_is_no_regular_file(sandbox, run_match_here):
    """The configuration a compiled room gives its match node, its inputs mounted under the names
    it lists: the rooms' own script joins them, and refuses one made a named pipe."""
    config = _compiled_match_node()
    mount_customers_and_purchases(sandbox)
    assert run_match_here(sandbox, config) == (0, "")
    assert len(output_rows(sandbox)) == 4 and output_rows(sandbox, "results_statistics.csv")[0][0] == ""
    sandbox.path("/input/Customers").unlink()
    make_irregular("named pipe", sandbox.path("/input/Customers"))
    for name in output_files(sandbox):
        sandbox.path("/output/" + name).unlink()
    assert run_match_here(sandbox, config) == (1, SAFE + irregular_refusal("Table Customers", "named pipe") + "\n")
    assert output_files(sandbox) == []


def test_a_schema_past_its_size_limit_is_refused_before_it_is_read(sandbox, run_match_here):
    mount_customers_and_purchases(sandbox)
    sandbox.path("/input/Purchases/types").write_bytes(b"\0" * (16 * 1024 * 1024 + 1))
    status, error = run_match_here(sandbox, match_config(WATERFALL, ["Customers", "Purchases"]))
    assert (status, error) == (1, SAFE + "Table Purchases has a schema larger than 16777216 bytes\n")


@pytest.mark.parametrize("case", ["named pipe", "past the size limit"])
def test_a_configuration_that_is_no_regular_file_within_bounds_is_refused(sandbox, run_match_here, case):
    """The node's configuration made a named pipe is refused as one; one past its size limit is
    refused before it is read (a valid configuration, padded past the limit)."""
    mount_customers_and_purchases(sandbox)
    config = sandbox.path("/input/matching_node_config.json")
    if case == "named pipe":
        make_irregular(case, config)
        expected = irregular_refusal("The match configuration", case)
    else:
        config.write_text(match_config(WATERFALL, ["Customers", "Purchases"]) + " " * (16 * 1024 * 1024))
        expected = "Failed to parse JSON config for Match node"
    assert run_match_here(sandbox, None) == (1, SAFE + expected + "\n")


def test_a_full_output_folder_is_one_safe_line(sandbox, run_match_here):
    """Every file the script makes in its output folder fails as on a full disk (a 35-line
    traceback was shown): one safe line naming the cause."""
    sys.path.insert(0, str(REPO_TESTS / "packages" / "spark"))
    try:
        from write_failures import failing_write
    finally:
        sys.path.remove(str(REPO_TESTS / "packages" / "spark"))
    mount_customers_and_purchases(sandbox)
    with failing_write(sandbox.path("/output"), at=1):
        status, error = run_match_here(sandbox, match_config(WATERFALL, ["Customers", "Purchases"]))
    assert (status, error) == (1, SAFE + "The matching failed: no space left on the device\n")


def test_a_safe_error_is_one_line_whatever_a_name_holds(sandbox, run_match_here):
    """A column name of a participant's header holding a line break cannot add a line to the error."""
    sandbox.mount_file("a", 'k,"x\ny","x\ny_b"\n1,2,3\n')
    sandbox.mount_file("b", 'k,"x\ny"\n1,2\n')
    status, error = run_match_here(sandbox, match_config(eq("a.k", "b.k"), ["a", "b"]))
    assert (status, error) == (1, SAFE + "Result column name x\\ny_b is not unique\n")


# The noise, tested on the functions themselves.


@pytest.fixture
def matching_module(monkeypatch, tmp_path):
    monkeypatch.syspath_prepend(str(STAND_INS / "python"))
    for name in [name for name in sys.modules if name.startswith("korvantix_util")]:
        monkeypatch.delitem(sys.modules, name)
    return _load("matching_under_test", copy_script(MATCHING, tmp_path / "matching.py"))


def config_of(module, round_to, epsilon, sensitivity):
    return module.MatchConfig({}, round_to, epsilon, sensitivity, [])


def test_rounding_is_to_the_nearest_multiple_halves_to_even(matching_module):
    exact = config_of(matching_module, 100, 127, 1)
    cases = [(0, 0), (49, 0), (50, 0), (51, 100), (150, 200), (250, 200), (251, 300), (-50, 0), (-150, -200)]
    assert [matching_module.noisy(value, exact) for value, _ in cases] == [expected for _, expected in cases]
    assert matching_module.noisy(2**63 + 1, config_of(matching_module, 1, 127, 1)) == 2**63 + 1


def test_noise_is_a_difference_of_two_geometric_draws(matching_module):
    p = 1 - math.exp(-0.1)
    draws = [matching_module.geometric(p) for _ in range(40000)]
    assert min(draws) == 1
    assert statistics.mean(draws) == pytest.approx(1 / p, rel=0.03)
    unrounded = config_of(matching_module, 1, 1, 10)
    noise = [matching_module.noisy(1000, unrounded) - 1000 for _ in range(40000)]
    # Two-sided geometric noise: centred, variance 2(1 - p) / p^2 (about 200).
    assert abs(statistics.mean(noise)) < 0.5
    assert statistics.pvariance(noise) == pytest.approx(2 * (1 - p) / p**2, rel=0.1)
    assert len(set(noise)) > 40
    rounded = [matching_module.noisy(1000, config_of(matching_module, 100, 1, 10)) for _ in range(2000)]
    assert set(rounded) <= {900, 1000, 1100} and rounded.count(1000) > 1900


# The stand-in's schema codec follows the SQL worker's message layout.


def test_table_schema_encoding_matches_the_message_layout():
    encoded = sql_stand_in.encode_table_schema([("id", INT64, False), ("name", STRING, True)])
    named_id = b"\x0a\x02id" + b"\x12\x00"
    named_name = b"\x0a\x04name" + b"\x12\x04\x08\x01\x10\x01"
    body = b"\x0a" + bytes([len(named_id)]) + named_id + b"\x0a" + bytes([len(named_name)]) + named_name
    assert encoded == bytes([len(body)]) + body
    assert sql_stand_in.decode_table_schema(encoded) == [("id", INT64, False), ("name", STRING, True)]


# One run's outputs or none: the matching rerun over an earlier run's output (another query, so
# other rows and statistics), killed right after each of its writes into the output folder
# (`node_kills`), leaves one run's files; a full output folder leaves nothing and is one line.
def _match_in_process(sandbox, query):
    from conftest import _spark_sandbox

    script = sandbox.mount_file("match.py", script_bytes(MATCHING))

    def run():
        sandbox.mount_file("matching_node_config.json", match_config(query, ["Customers", "Purchases"]))
        return _spark_sandbox().run_main(script, sandbox.root, sandbox.env, STAND_INS / "python")
    return run


def test_a_rerun_killed_at_any_write_leaves_one_runs_files(sandbox):
    from node_kills import assert_every_kill_leaves_one_run

    mount_customers_and_purchases(sandbox)
    first, second = (_match_in_process(sandbox, query) for query in (WATERFALL, eq("c.phone", "p.phone")))
    assert assert_every_kill_leaves_one_run(first, second, sandbox.path("/output")) >= 5


def test_a_full_output_folder_leaves_nothing_in_one_line(sandbox):
    from write_limits import limited_child

    mount_customers_and_purchases(sandbox)
    assert run_match(sandbox, match_config(WATERFALL, ["Customers", "Purchases"])).returncode == 0
    sandbox.mount_file("match.py", script_bytes(MATCHING))
    result = subprocess.run([sys.executable, str(sandbox.path("/input/match.py"))], env=sandbox.env, cwd=sandbox.root,
                            capture_output=True, text=True, timeout=120, preexec_fn=limited_child(200))
    assert result.returncode == 1, result.stderr[-2000:]
    assert result.stderr.splitlines() == [SAFE + "The matching failed: a file size limit was reached"]
    assert output_files(sandbox) == []
