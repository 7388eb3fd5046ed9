# Imports a Snowflake stage and the schema of a Snowflake table.
#
# Reads the JSON configuration from /input/code/snowflake-config and the participant's
# credentials from /input/<credentialsDependency>, downloads every file of the stage (in
# LIST order) and concatenates them byte for byte into /output/dataset.csv, and writes the
# table's column schema to /output/types as a length-delimited compute_sql.TableSchema. The
# downloads go into a scratch folder of the run's own, the outputs are renamed into place once
# whole: runs in one container root never meet.
#
# Object names are accepted only as Snowflake unquoted identifiers, a table or stage
# optionally qualified by its database and schema (DB.SCHEMA.NAME), or the user stage ~,
# so no configured value can change a statement; staged file paths go into GET as quoted
# literals. The credentials never appear in an error text, a log line or an output file.
#
# The configuration and the credentials are read only as regular files below /input, each
# looked at on its own descriptor before a byte is read and refused past MAX_JSON_BYTES: a
# symbolic link (which may lead out of /input, to another party's file), a named pipe (whose
# reading would wait for ever), a device (which never ends), a socket or a folder is refused
# naming the file as the room mounts it, never by an absolute path. Every failure ends the
# script with one safe line of bounded length (the utility package's guard), never a traceback.
import json
import os
import re
import sys

# PVL_SANDBOX_ROOT stays unset on the worker; test sandboxes map the fixed paths below it.
ROOT = os.environ.get("PVL_SANDBOX_ROOT", "")
INPUT = ROOT + "/input"
CODE = INPUT + "/code"
OUTPUT = ROOT + "/output"
SCRATCH = ROOT + "/scratch"
CONFIG_PATH = CODE + "/snowflake-config"
DATASET_PATH = OUTPUT + "/dataset.csv"
TYPES_PATH = OUTPUT + "/types"

# The default size of a staged file; downloads are copied in chunks of at most this size.
CHUNK_SIZE = 16 * 1024 * 1024

CONFIG_KEYS = ("credentialsDependency", "databaseName", "schemaName", "stageName", "tableName", "warehouseName")
CREDENTIAL_KEYS = ("username", "password", "accountId")
# The largest configuration or credentials file read, in bytes: far above the few members
# either holds, and what keeps a file that never ends from being read into memory.
MAX_JSON_BYTES = 1024 * 1024

# Snowflake's unquoted identifier: a letter or underscore, then letters, digits,
# underscores or dollar signs, at most 255 characters.
IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_$]{0,254}")
# How many dot-separated identifiers a name may hold: warehouse, database and schema are
# connection settings naming one object each; a table or stage may be qualified.
NAME_PARTS = {"warehouseName": 1, "databaseName": 1, "schemaName": 1, "tableName": 3, "stageName": 3}
USER_STAGE = "~"

sys.path.insert(0, CODE)

#@splice run_locks.py
#@splice published_sets.py
#@splice run_scratch.py
#@splice regular_files.py
#@splice safe_text.py
#@splice io_causes.py

import compute_sql_pb2  # noqa: E402
import snowflake.connector  # noqa: E402
from google.protobuf.internal.encoder import _VarintBytes  # noqa: E402
from korvantix_util.error import SafeError, catch_safe_error  # noqa: E402


class SnowflakeImportError(SafeError):
    """A failure whose text is safe to show, as one line of bounded length: it never holds a
    credential."""

    safe_message = SafeMessage()


class TypeMappingError(SnowflakeImportError, ValueError):
    """A Snowflake column type that maps to no primitive type."""


def read_bounded(source, most, where):
    """The bytes of the open file `source`, refused past `most` bytes, by its size and by what is
    read (a file that grew is not read past the bound)."""
    too_large = SnowflakeImportError(f"{where} is larger than {most} bytes")
    if os.fstat(source.fileno()).st_size > most:
        raise too_large
    data = source.read(most + 1)
    if len(data) > most:
        raise too_large
    return data


def read_exact_object(path, name, keys, what):
    """The JSON object of the file at `path`, named `name` (its path below /input) in errors,
    with exactly the text members `keys`."""
    where = f"The {what} file '{shown(name)}'"
    try:
        with open_regular(path, where) as handle:
            value = json.loads(read_bounded(handle, MAX_JSON_BYTES, where).decode("utf-8"))
    except IrregularFile as fault:
        raise SnowflakeImportError(str(fault)) from None
    except FileNotFoundError:
        raise SnowflakeImportError(f"{where} does not exist") from None
    except (UnicodeDecodeError, ValueError, RecursionError):
        # The decoder's message may quote the file's content; it is not repeated here.
        raise SnowflakeImportError(f"{where} is not a JSON object") from None
    if not isinstance(value, dict):
        raise SnowflakeImportError(f"{where} is not a JSON object")
    missing = [key for key in keys if key not in value]
    extra = sorted(key for key in value if key not in keys)
    if missing or extra:
        raise SnowflakeImportError(f"The {what} file has missing keys {missing} or unexpected keys {extra}")
    for key in keys:
        if not isinstance(value[key], str):
            raise SnowflakeImportError(f"The {what} value of '{key}' is not a text")
    return value


def checked_name(config, key):
    name = config[key]
    if key == "stageName" and name == USER_STAGE:
        return name
    parts = name.split(".")
    if len(parts) <= NAME_PARTS[key] and all(IDENTIFIER.fullmatch(part) for part in parts):
        return name
    qualified = ", optionally qualified as DATABASE.SCHEMA.NAME" if NAME_PARTS[key] > 1 else ""
    user_stage = ", or ~ for the user stage" if key == "stageName" else ""
    raise SnowflakeImportError(
        f"The {key} {json.dumps(name)} is not an unquoted Snowflake identifier "
        f"(a letter or underscore, then letters, digits, underscores or dollar signs){qualified}{user_stage}"
    )


def quoted_literal(text):
    # A Snowflake single-quoted string literal.
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


def primitive_type(type_text):
    upper = type_text.upper()
    if any(word in upper for word in ("VARCHAR", "CHAR", "CHARACTER", "STRING", "TEXT")):
        return compute_sql_pb2.STRING
    if any(word in upper for word in ("INT", "INTEGER", "BIGINT", "SMALLINT", "TINYINT", "BYTEINT")):
        return compute_sql_pb2.INT64
    if any(
        word in upper
        for word in ("DECIMAL", "NUMERIC", "FLOAT", "FLOAT4", "FLOAT8", "DOUBLE", "DOUBLE PRECISION", "REAL")
    ):
        return compute_sql_pb2.FLOAT64
    if "NUMBER" in upper:
        number = re.fullmatch(r"NUMBER\((\d+),(\d+)\)", upper)
        if number:
            return compute_sql_pb2.INT64 if int(number.group(2)) == 0 else compute_sql_pb2.FLOAT64
    raise TypeMappingError(f"Failed to determine Korvantix data type for Snowflake type {type_text}")


def download_stage(cursor, stage_name, dataset_path, scratch):
    """Concatenates the stage's files into `dataset_path`, each downloaded into the run's own
    scratch folder `scratch` (runs in one root never meet: none reads or removes another's
    download of a file of the same name)."""
    cursor.execute("LIST @" + stage_name)
    listed = [row[0] for row in cursor.fetchall()]
    with open(dataset_path, "wb") as dataset:
        for staged in listed:
            cursor.execute("GET " + quoted_literal("@" + staged) + " 'file://" + scratch + "'")
            local = os.path.join(scratch, os.path.basename(staged))
            if not os.path.isfile(local):
                raise SnowflakeImportError(f"File {local} does not exist")
            with open(local, "rb") as downloaded:
                while True:
                    chunk = downloaded.read(CHUNK_SIZE)
                    if not chunk:
                        break
                    dataset.write(chunk)
            os.remove(local)


def table_schema(cursor, table_name):
    cursor.execute("DESCRIBE TABLE " + table_name)
    schema = compute_sql_pb2.TableSchema()
    for row in cursor.fetchall():
        column = schema.namedColumns.add()
        column.name = row[0]
        column.columnType.primitiveType = primitive_type(row[1])
        column.columnType.nullable = row[3] == "Y"
    return schema


def run():
    config = read_exact_object(CONFIG_PATH, CONFIG_PATH[len(INPUT) + 1:], CONFIG_KEYS, "configuration")
    # Every name is checked before anything connects or runs a statement.
    names = {key: checked_name(config, key) for key in CONFIG_KEYS if key != "credentialsDependency"}
    dependency = config["credentialsDependency"]
    # A relative path below /input, as the room mounts it.
    if not dependency or dependency.startswith("/") or ".." in dependency.split("/"):
        raise SnowflakeImportError("The credentials dependency is not a path below /input")
    credentials = read_exact_object(INPUT + "/" + dependency, dependency, CREDENTIAL_KEYS, "credentials")
    try:
        connection = snowflake.connector.connect(
            user=credentials["username"],
            password=credentials["password"],
            account=credentials["accountId"],
            warehouse=names["warehouseName"],
            database=names["databaseName"],
            schema=names["schemaName"],
        )
    except Exception as error:
        raise SnowflakeImportError(f"Connecting to Snowflake failed ({type(error).__name__})") from None
    try:
        cursor = connection.cursor()
        try:
            # The downloads go into a scratch folder of the run's own, the outputs into a staging
            # folder of its own, renamed into place once both are whole.
            with run_scratch(SCRATCH) as scratch, \
                    staged_files([DATASET_PATH, TYPES_PATH]) as (dataset, types_path):
                download_stage(cursor, names["stageName"], dataset, scratch)
                schema = table_schema(cursor, names["tableName"])
                payload = schema.SerializeToString()
                with open(types_path, "wb") as types:
                    types.write(_VarintBytes(len(payload)) + payload)
        finally:
            cursor.close()
    finally:
        connection.close()


def guarded_run():
    """run, every failure a SnowflakeImportError: a failure of the disk or of memory named as
    what it is, any other only by its kind (a connector error's text may echo what was sent)."""
    try:
        run()
    except SnowflakeImportError:
        raise
    except MemoryError:
        raise SnowflakeImportError(f"Snowflake import failed: {IO_CAUSES[errno.ENOMEM]}") from None
    except OSError as error:
        cause = IO_CAUSES.get(error.errno)
        if cause is None:
            raise SnowflakeImportError(f"Snowflake import failed ({type(error).__name__})") from None
        raise SnowflakeImportError(f"Snowflake import failed: {cause}") from None
    except Exception as error:
        raise SnowflakeImportError(f"Snowflake import failed ({type(error).__name__})") from None


def main():
    """The import, ended by the utility package's guard: a failure is one safe line and status 1,
    run as the room's main script (behind the error prelude) or on its own."""
    with catch_safe_error([]):
        guarded_run()


# The worker imports this script as a module; running it directly works the same.
main()
