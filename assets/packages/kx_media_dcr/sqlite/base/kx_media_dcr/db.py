"""SQLite access: cursors, tables, statements with bound parameters and the
bulk CSV import and export through the sqlite3 program."""
import os
import re
import sqlite3
import subprocess
import time
from typing import List, Sequence, Tuple

from .error import MediaDcrError
from .logger import logger
from .sql import assert_table_exists, quote_identifier, sanitize_sql_string

__all__ = [
    "execute",
    "assert_table_exists",
    "create_cursor",
    "create_table",
    "import_csv_file",
    "write_csv_file",
    "get_column_names_from_cursor",
    "attach",
]

SQLITE_PROGRAM = "sqlite3"


def execute(cur, query: str, *args):
    """Runs one statement; `args` are its bound parameters. The statement is
    logged, the parameters never are."""
    start = time.time()
    cur.execute(query, args)
    logger.debug("Running query:\n\n%s\n\nTime elapsed [s]: %d", query, int(time.time() - start))
    return cur


def create_cursor(db_path: str, temp_store_directory: str):
    """(cursor, connection) of the database file, created when absent."""
    connection = sqlite3.connect(db_path)
    cur = connection.cursor()
    cur.execute("PRAGMA synchronous = OFF")
    cur.execute("PRAGMA journal_mode = OFF")
    # Pragmas take no bound parameters: the directory is quoted as a string literal.
    cur.execute(f"PRAGMA temp_store_directory = '{sanitize_sql_string(str(temp_store_directory))}'")
    return cur, connection


def attach(cur, path: str, schema: str) -> None:
    """Attaches the database file at `path` under the package's schema name."""
    cur.execute(f"ATTACH DATABASE ? AS {quote_identifier(schema)}", (str(path),))


def create_table(cur, name: str, columns: Sequence[Tuple[str, str]]) -> None:
    body = ", ".join(f"{quote_identifier(column)} {kind}" for column, kind in columns)
    query = f"CREATE TABLE {quote_identifier(name)} ({body})"
    logger.debug("Creating table: %s", query)
    cur.execute(query)


def _checked_path(path: str) -> str:
    # The program's dot-commands quote paths with double quotes, and an argument
    # starting with "-" would be read as an option.
    text = os.fspath(path)
    if text.startswith("-") or any(character in text for character in '"\n\r\0'):
        raise MediaDcrError.from_safe("Unsupported character in a file path")
    return text


def _run_csv_commands(db_file: str, commands: List[str]):
    """Runs the sqlite3 program in CSV mode on `db_file` with an argument vector
    (no shell); returns the finished run."""
    arguments = [SQLITE_PROGRAM, _checked_path(db_file), "-cmd", ".mode csv", ".separator ,", *commands]
    return subprocess.run(arguments, capture_output=True, text=True, stdin=subprocess.DEVNULL)


def import_csv_file(db_file: str, path: str, table_name: str) -> None:
    """Imports every line of the CSV file as a row of the existing table."""
    logger.debug("Importing CSV file '%s' into table '%s'", path, table_name)
    start = time.time()
    result = _run_csv_commands(db_file, [f'.import "{_checked_path(path)}" "{_checked_path(table_name)}"'])
    if result.returncode != 0:
        logger.debug("Importing failed after %d seconds", int(time.time() - start))
        raise MediaDcrError.from_sqlite_cli_result(result)
    logger.debug("Importing finished after %d seconds", int(time.time() - start))


def write_csv_file(db_file: str, path: str, query: str) -> None:
    """Writes the rows of `query` as CSV without a header line."""
    query = re.sub(r"\s+", " ", query.replace("\n", " ")).strip()
    result = _run_csv_commands(db_file, [f'.output "{_checked_path(path)}"', query, ".quit"])
    if result.returncode != 0:
        raise MediaDcrError.from_sqlite_cli_result(result)


def get_column_names_from_cursor(cursor) -> List[str]:
    return [column[0] for column in cursor.description or ()]
