"""Rule checks shared by the stand-ins of the validation program and package.

A small, honest subset of what the worker image's validation checks: text
encoding, column count, empty values, formats, numeric ranges, emptiness and
row counts. It writes the report shape that the room's scripts read and merge.

Rows are CSV records: values separated by commas, a quoted value may hold
commas, doubled quotes and line breaks; rows are numbered by their position
among the records, from 0. A blank line is a record of one empty value, or,
with skip_blank_lines, no record at all (as many CSV readers have it).
"""
import csv
import io
import json
import re
import sys

MAX_RECORDED = 499

_FORMATS = {
    "INTEGER": re.compile(r"-?[0-9]+"),
    "FLOAT": re.compile(r"-?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][-+]?[0-9]+)?"),
    "EMAIL": re.compile(r"[^@\s]+@[^@\s]+\.[^@\s]+"),
    "HASH_SHA256_HEX": re.compile(r"[0-9a-f]{64}"),
}


def read_rows(data, skip_blank_lines=False):
    """The CSV records of the data. Bytes that are not UTF-8 stay as escapes
    (surrogates), which `check` reports."""
    # The field size limit is the process's: it is lifted for this read only, so that code
    # running later in the same process (a node's own strict reader) keeps the limit it relies on.
    limit = csv.field_size_limit(sys.maxsize)
    try:
        rows = csv.reader(io.StringIO(data.decode("utf-8", "surrogateescape"), newline=""))
        if skip_blank_lines:
            return [row for row in rows if row]
        return [row if row else [""] for row in rows]
    finally:
        csv.field_size_limit(limit)


# Bytes that are not UTF-8 decode to these escapes (surrogateescape).
_NOT_UTF8 = re.compile("[\udc80-\udcff]")


def _is_utf8(row):
    return not any(_NOT_UTF8.search(value) for value in row)


def _cell_error(column, value):
    if value == "":
        return None if column.get("allowNull", True) else "NULL_VALUE"
    pattern = _FORMATS.get(column.get("formatType"))
    if pattern is not None and not pattern.fullmatch(value):
        return "INVALID_FORMAT"
    bounds = column.get("inRange")
    if bounds:
        number = float(value)
        checks = (
            ("greaterThanEquals", lambda b: number >= b),
            ("greaterThan", lambda b: number > b),
            ("lessThan", lambda b: number < b),
            ("lessThanEquals", lambda b: number <= b),
        )
        for key, passes in checks:
            if bounds.get(key) is not None and not passes(bounds[key]):
                return "OUT_OF_RANGE"
    return None


def check(config, rows):
    """Returns (report, indexes of invalid rows)."""
    columns = config.get("columns", [])
    cell_reports = {}
    schema = {"recordedErrors": [], "numErrorsTotal": 0}
    invalid = set()
    for index, row in enumerate(rows):
        row_error = "INVALID_ENCODING" if not _is_utf8(row) else None
        if row_error is None and len(row) != len(columns):
            row_error = "WRONG_COLUMN_COUNT"
        if row_error is not None:
            schema["numErrorsTotal"] += 1
            if len(schema["recordedErrors"]) < MAX_RECORDED:
                schema["recordedErrors"].append({"code": row_error, "row": index})
            invalid.add(index)
            continue
        for position, (column, value) in enumerate(zip(columns, row)):
            code = _cell_error(column, value)
            if code is None:
                continue
            entry = cell_reports.setdefault(position, {"column": position, "recordedErrors": [], "numErrorsTotal": 0})
            entry["numErrorsTotal"] += 1
            if len(entry["recordedErrors"]) < MAX_RECORDED:
                entry["recordedErrors"].append({"code": code, "location": {"row": index, "column": position}})
            invalid.add(index)

    table_errors = []
    rules = config.get("table") or {}
    if rules.get("allowEmpty") is False and not rows:
        table_errors.append({"code": "EMPTY_TABLE"})
    bounds = rules.get("numRows") or {}
    if bounds.get("atLeast") is not None and len(rows) < bounds["atLeast"]:
        table_errors.append({"code": "TOO_FEW_ROWS"})
    if bounds.get("atMost") is not None and len(rows) > bounds["atMost"]:
        table_errors.append({"code": "TOO_MANY_ROWS"})

    failed = bool(invalid or table_errors)
    report = {
        "version": "v0",
        "report": {
            "columns": [cell_reports[k] for k in sorted(cell_reports)],
            "schema": schema,
            "table": {"recordedErrors": table_errors, "numErrorsTotal": len(table_errors)},
            "outcome": "FAILED" if failed else "PASSED",
            "numInvalidRowsTotal": len(invalid),
        },
    }
    return report, invalid


def types_of(config):
    return json.dumps([column.get("formatType") for column in config.get("columns", [])])
