"""The check of a Parquet upload (a file, or a folder of part files) before an engine reads it:
the rules of a CSV table for its values, and bounds on its rows, bytes, row groups, pages and
dictionaries, read from its footers and page headers before any value is."""
import os
import re
import stat
from typing import Any, Dict, List, Optional, Sequence, Tuple

from .error import MediaDcrError
from .limits import MAX_EMBEDDING_VALUES, MAX_PARQUET_FILES, MAX_PARQUET_FOOTER_BYTES, check_limit
from .node_failures import FILE_OPERATION_FAILED, io_failure
from .safe_text import shown
from .table_rules import FIELD_SIZE, link_refusal, refuse_irregular, refuse_link


# The rows of one Parquet upload, and the bytes its values take once read (the footer's
# uncompressed size first, then the values themselves, which a dictionary or a run of repeats
# can make far larger than the file): read from the footer before any value is, so that a
# file of a few hundred kilobytes cannot ask for minutes of work. Far above a real upload (tens
# of millions of ids take a few gigabytes), and what a CSV table of the same rows could hold.
# Both are counted across all the files of a dataset.
MAX_PARQUET_ROWS = 50_000_000
MAX_PARQUET_BYTES = 16 * 1024 ** 3
# The columns of one Parquet upload: the widest table, the embeddings, holds a user id, a scope
# and as many values as an embedding may.
MAX_PARQUET_COLUMNS = MAX_EMBEDDING_VALUES + 2
# The rows of a Parquet upload checked at a time (a bounded piece of values in memory).
PARQUET_BATCH_ROWS = 8_192
# The row groups of a dataset, its files' together (each file holds one at least): an engine pays
# for each group whatever rows it holds, so that a file of one-row groups costs many times its
# rows. Writers cut groups of tens of thousands of rows or more: 50,000,000 rows take a few
# hundred groups at most.
MAX_PARQUET_ROW_GROUPS = 1_000
# The data pages of one column of a row group: at most MAX_PARQUET_PAGES and one more for every
# PARQUET_PAGE_VALUES values it holds (writers cut pages of a megabyte or 20,000 values).
MAX_PARQUET_PAGES = 1_000
PARQUET_PAGE_VALUES = 1_000
# The entries of a column's dictionary in a row group: no more than the values it holds, or
# MAX_PARQUET_DICTIONARY where it holds fewer (a writer's dictionary holds the values written).
MAX_PARQUET_DICTIONARY = 65_536
# The bytes of one page once uncompressed (a writer's page takes a megabyte or so).
MAX_PARQUET_PAGE_BYTES = 256 * 1024 ** 2


def check_parquet(path: str, table: str, columns: Sequence[str], optional: Sequence[str] = (),
                  every_column: bool = False) -> int:
    """Checks the Parquet upload `table` at `path` (a file, or a folder of part files) as the CSV
    tables are checked, before an engine reads it, and returns its rows. Refused: a link, and a
    folder of more than MAX_PARQUET_FILES part files (`upload_files`, before any is read), a
    footer of more than MAX_PARQUET_FOOTER_BYTES (from the file's last eight bytes, before the
    footer is read), a file that
    cannot be read as Parquet (a corrupt or truncated footer included), more rows, bytes or row
    groups than MAX_PARQUET_ROWS, MAX_PARQUET_BYTES and MAX_PARQUET_ROW_GROUPS (each read from the
    footers first, the dataset's files together), a part file whose columns, their types or their
    nesting are not the first part file's (from the footers too, `_check_parts_agree`: one
    dataset is read by one schema), more columns than MAX_PARQUET_COLUMNS, two
    column names alike in any case, a NUL in a column name, a missing column of `columns`, and
    in each of those columns a value that is no text (an integer is one, as its digits; a nested
    or binary value is none, never cast to text), a NUL character, bytes that are not UTF-8, or
    a text longer than the CSV reader's field size. The columns `optional` are checked alike
    where the table has them. The pages of every column are counted from their own headers
    (`_check_parquet_pages`) before any value is read, and a file whose pages hold other rows
    than its footer states is refused, as are more pages or dictionary entries than the bounds
    allow; the values read are counted again. Where `every_column`, the node reads every column
    (a digest of the whole dataset): each is read through, so that a page the engine would fail
    on is refused here."""
    import pyarrow as pa

    try:
        files = upload_files(path, table)
        rows, size = _parquet_totals(files, table)
        for number, file in enumerate(files):
            _check_parquet_file(file, table, columns, optional, every_column)
    except (pa.ArrowException, UnicodeDecodeError, RecursionError):
        # A column name of bytes that are not UTF-8 fails the engine's reading of the footer; a
        # schema nested past what the interpreter can follow is none a reader takes either.
        raise MediaDcrError.from_safe(_unreadable(table)) from None
    except OSError as error:
        if io_failure(error) not in (None, FILE_OPERATION_FAILED):
            raise
        raise MediaDcrError.from_safe(_unreadable(table)) from None
    return rows


def _unreadable(table: str) -> str:
    return f"The {table} dataset cannot be read as a Parquet file"


def upload_files(path: str, table: str) -> List[str]:
    """The file at `path`, or the part files of the folder at `path` (those an engine reads: not
    hidden, no marker of the engine's own), counted before any is read: more than
    MAX_PARQUET_FILES are refused, those of no row group included. A link is refused, the upload
    itself or any entry of its folder, a hidden one too (`refuse_link`), and so is a part file
    whose name is not UTF-8 text (`_refuse_undecodable_name`). The upload, where it is no folder,
    and every part file are regular files, each looked at on its own descriptor before any is
    read (`refuse_irregular`): a named pipe, a device, a socket, or a folder in the folder of part
    files (which is one level deep), is refused naming what it is."""
    where = f"The {table} dataset"
    refuse_link(path, where)
    try:
        folder = stat.S_ISDIR(os.lstat(path).st_mode)
    except FileNotFoundError:
        raise MediaDcrError.from_safe("The dataset to ingest does not exist") from None
    if not folder:
        refuse_irregular(path, where)
        return [path]
    files = []
    with os.scandir(path) as entries:
        for entry in entries:
            # The kind of an entry comes with its name: nothing is opened or followed here.
            if entry.is_symlink():
                raise link_refusal(where)
            if not entry.name.startswith(("_", ".")):
                _refuse_undecodable_name(entry.name, where)
                files.append(entry.path)
    check_limit(len(files), MAX_PARQUET_FILES, "part files", where)
    if not files:
        raise MediaDcrError.from_safe(_unreadable(table))
    files.sort()
    for file in files:
        refuse_irregular(file, f"A part file of the {table} dataset")
    return files


def _refuse_undecodable_name(name: str, where: str) -> None:
    """Refuses a part file whose name (as the folder's listing gives it, each byte that is no
    UTF-8 held as a lone surrogate) is not UTF-8 text: no reader can name it to the Parquet
    library or the engine, which take a path as UTF-8 text. The name is shown escaped
    (`shown`), its bytes that are no text as the escapes of their surrogates."""
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        raise MediaDcrError.from_safe(
            f"{where} has a part file whose name is not UTF-8 text: '{shown(name)}'") from None


# The engine's options for reading an upload. Its local file system verifies each file it
# opens against a hidden checksum file beside it (".part-0.parquet.crc" for "part-0.parquet")
# where one is there: a participant's checksum file, which no check reads, would end the read
# mid-job in a Java traceback naming the file's path. The file system of no checksums reads the
# same bytes; the setting holds for this read alone (an instance of its own, not the session's).
ENGINE_READ_OPTIONS = {"fs.file.impl": "org.apache.hadoop.fs.RawLocalFileSystem",
                       "fs.file.impl.disable.cache": "true"}
# The characters of a path the engine reads as a pattern of paths, each then taken as itself
# behind a backslash: a part file's name is the participant's.
_ENGINE_PATTERN = re.compile(r"([\\*?\[\]{}])")


def read_upload(ss, path: str, table: str):
    """The engine's data frame of the Parquet upload `table` at `path`, which `check_parquet`
    checked: the part files it checked are named to the engine one by one, each as itself (not
    a pattern), so that a hidden file, a marker, or a name the engine's own listing would take
    and the check's would not never reaches it; read with the local file system's checksums
    off (`ENGINE_READ_OPTIONS`)."""
    files = [_ENGINE_PATTERN.sub(r"\\\1", file) for file in upload_files(path, table)]
    return ss.read.options(**ENGINE_READ_OPTIONS).parquet(*files)


def _parquet_totals(files: Sequence[str], table: str):
    """(rows, uncompressed bytes) of the files, read from their footers alone, each bound (the
    row groups' too) checked as soon as the footers read so far pass it."""
    import pyarrow.parquet as pq

    rows = size = groups = 0
    first: Optional[Dict[str, Any]] = None
    for file in files:
        _footer_length(file, table)
        metadata = pq.read_metadata(file)
        rows += metadata.num_rows
        groups += metadata.num_row_groups
        check_limit(groups, MAX_PARQUET_ROW_GROUPS, "row groups", f"The {table} dataset")
        size += sum(metadata.row_group(group).total_byte_size for group in range(metadata.num_row_groups))
        _check_parquet_size(rows, size, table)
        if len(files) > 1:
            kinds = _column_kinds(metadata.schema.to_arrow_schema())
            if first is None:
                first = kinds
            else:
                _check_parts_agree(first, kinds, table)
    return rows, size


# What a part file's schema holds where the first's has a column it lacks, or the reverse.
_MISSING = "missing"


def _check_parts_agree(first: Dict[str, Any], other: Dict[str, Any], table: str) -> None:
    """Refuses a part file whose columns (`other`, of `_column_kinds`) are not those of the first
    part file of its dataset, each of the same type and nesting: an engine reads the dataset by
    one file's schema and fails on a part that disagrees (a column of ids as text in one file
    and as integers in another), after its work has begun. The error names the first column
    that disagrees and its two types."""
    for name in [*first, *(name for name in other if name not in first)]:
        ours, theirs = first.get(name, _MISSING), other.get(name, _MISSING)
        if ours != theirs:
            raise MediaDcrError.from_safe(
                f"The {table} dataset's part files disagree on the column '{shown(name)}': {shown(str(ours))} in the "
                f"first, {shown(str(theirs))} in another")


def _column_kinds(schema) -> Dict[str, Any]:
    """{column name: its type as an engine reads it} of a part file's Arrow schema."""
    return {field.name: _as_read(field.type) for field in schema}


def _as_read(kind):
    """The Arrow type `kind` as an engine reads the Parquet column it was written as: the layouts
    of one type alike (a dictionary of values as its values; the text, binary and list layouts
    and a list of a fixed size as the plain one), nested types by the same rule, by their
    fields' names and types (whether a field may be missing, and a list's element name, aside)."""
    import pyarrow as pa

    if pa.types.is_dictionary(kind):
        return _as_read(kind.value_type)
    if _is_text(kind):
        return pa.string()
    if pa.types.is_large_binary(kind) or pa.types.is_binary_view(kind):
        return pa.binary()
    if pa.types.is_list(kind) or pa.types.is_large_list(kind) or pa.types.is_fixed_size_list(kind):
        return pa.list_(_as_read(kind.value_type))
    if pa.types.is_map(kind):
        return pa.map_(_as_read(kind.key_type), _as_read(kind.item_type))
    if pa.types.is_struct(kind):
        return pa.struct([pa.field(field.name, _as_read(field.type)) for field in kind])
    return kind


def _check_parquet_size(rows: int, size: int, table: str) -> None:
    check_limit(rows, MAX_PARQUET_ROWS, "rows", f"The {table} dataset")
    if size > MAX_PARQUET_BYTES:
        raise MediaDcrError.from_safe(
            f"The {table} dataset holds more than {MAX_PARQUET_BYTES} bytes of values; at most {MAX_PARQUET_BYTES} "
            f"are allowed")


def check_upload(path: Optional[str], table: str, columns: Sequence[str], optional: Sequence[str] = ()) -> None:
    """`check_parquet` of an upload a node may go without: nothing where it is not given."""
    if path is not None and os.path.lexists(path):
        check_parquet(path, table, columns, optional=optional)


def _check_parquet_file(file: str, table: str, columns: Sequence[str], optional: Sequence[str],
                        every_column: bool) -> None:
    import pyarrow.parquet as pq

    source = pq.ParquetFile(file)
    schema = source.schema_arrow
    names = schema.names
    check_limit(len(names), MAX_PARQUET_COLUMNS, "columns", f"The {table} dataset")
    seen: Dict[str, str] = {}
    for name in names:
        if "\0" in name:
            raise MediaDcrError.from_safe(f"The {table} dataset has a column name holding a NUL character")
        folded = name.casefold()
        if folded in seen:
            raise MediaDcrError.from_safe(
                f"The {table} dataset has two columns named '{shown(seen[folded])}' and '{shown(name)}'")
        seen[folded] = name
    columns = [*columns, *(column for column in optional if column in names)]
    for column in columns:
        if column not in names:
            raise MediaDcrError.from_safe(f"The {table} dataset has no column '{column}'")
        kind = schema.field(column).type
        if not _text_kind(kind):
            raise MediaDcrError.from_safe(
                f"The {table} dataset has a column '{column}' of type {shown(str(kind).split('<')[0])}; it must hold "
                f"texts")
    # The file's structure before any value: its pages against its footer, and their bounds.
    _check_parquet_pages(file, table)
    _check_parquet_values(source, table, columns, names if every_column else columns)


def _text_kind(kind) -> bool:
    """Whether a column of the Parquet type `kind` holds texts: strings (a dictionary of them
    too), integers (read as their digits), or nothing but missing values (the type a writer
    gives a column it holds no value of)."""
    import pyarrow as pa

    if pa.types.is_dictionary(kind):
        kind = kind.value_type
    return _is_text(kind) or pa.types.is_integer(kind) or pa.types.is_null(kind)


def _is_text(kind) -> bool:
    """Whether the Arrow type `kind` is one of text: a string, a large string or a string view
    (the three layouts a writer may record for a Parquet text column)."""
    import pyarrow as pa

    return pa.types.is_string(kind) or pa.types.is_large_string(kind) or pa.types.is_string_view(kind)


def _check_parquet_values(source, table: str, columns: Sequence[str], read: Sequence[str]) -> None:
    """The values of the columns `read` (`columns` and any the node reads besides), a batch of
    PARQUET_BATCH_ROWS rows at a time, counted against the footer's rows; the text values of
    `columns` each UTF-8, holding no NUL and at most the CSV reader's field size long, their
    bytes together within MAX_PARQUET_BYTES."""
    import pyarrow as pa
    import pyarrow.compute as pc

    if not read:
        return
    checked = set(columns)
    row, size, longest = 0, 0, FIELD_SIZE
    for batch in source.iter_batches(batch_size=PARQUET_BATCH_ROWS, columns=list(read)):
        for name, column in zip(batch.schema.names, batch.columns):
            if name not in checked:
                continue
            if pa.types.is_dictionary(column.type):
                column = column.dictionary_decode()
            if not _is_text(column.type):
                continue
            if pa.types.is_string_view(column.type):
                column = column.cast(pa.large_string())
            try:
                column.validate(full=True)
            except pa.ArrowInvalid:
                raise MediaDcrError.from_safe(
                    f"The {table} dataset is not UTF-8 text at row {row + _first_invalid(column)}") from None
            fault = _first_true(pc.match_substring(column, "\0"))
            if fault is not None:
                raise MediaDcrError.from_safe(f"The {table} dataset holds a NUL character at row {row + fault}")
            fault = _first_true(pc.greater(pc.utf8_length(column), longest))
            if fault is not None:
                raise MediaDcrError.from_safe(
                    f"The {table} dataset has a value longer than {longest} characters at row {row + fault}")
            size += int(pc.sum(pc.binary_length(column)).as_py() or 0)
            _check_parquet_size(0, size, table)
        row += batch.num_rows
    if row != source.metadata.num_rows:
        raise MediaDcrError.from_safe(_rows_unlike_footer(table, row, source.metadata.num_rows))


def _rows_unlike_footer(table: str, rows: int, stated: int) -> str:
    return f"The {table} dataset holds {rows} rows where its footer states {stated}"


# Page types of a Parquet column chunk (the header's field 1).
_DATA_PAGE, _DICTIONARY_PAGE, _DATA_PAGE_V2 = 0, 2, 3
# The bytes a page header may take (its statistics hold at most two values of the field size).
_MAX_PAGE_HEADER = 4 * 1024 * 1024
_PAGE_HEADER_READ = 64 * 1024


def _check_parquet_pages(file: str, table: str) -> None:
    """Walks the page headers of every column of every row group of the Parquet file at `file`,
    reading no page itself: each column chunk lies within the file and its pages fill it
    exactly; its data pages hold as many values as the footer states for it, and as many rows as
    its row group states (a column of one value a row: those of a nested column are counted
    where its pages state them); the row groups' rows add up to the file's. Bounded before any
    value is read: the data pages of a column chunk (MAX_PARQUET_PAGES and one per
    PARQUET_PAGE_VALUES values), the entries of its dictionary (MAX_PARQUET_DICTIONARY or its
    values) and the bytes of each page once uncompressed (MAX_PARQUET_PAGE_BYTES). The footer is
    read here as the pages are (`_parquet_footer`), not through the engine's objects of it, which
    end the process on some malformed footers rather than raise."""
    footer, end_of_data = _parquet_footer(file, table)
    flat = _flat_columns(footer.get(2), table)
    groups = footer.get(4)
    if not isinstance(groups, list):
        raise MediaDcrError.from_safe(_unreadable(table))
    total = 0
    with open(file, "rb") as source:
        for group in groups:
            group_rows, chunks = group.get(3), group.get(1)
            if not isinstance(group_rows, int) or group_rows < 0 or not isinstance(chunks, list) or len(
                    chunks) != len(flat):
                raise MediaDcrError.from_safe(_unreadable(table))
            total += group_rows
            for chunk, one_a_row in zip(chunks, flat):
                meta = chunk.get(3)
                meta = meta if isinstance(meta, dict) else {}
                stated, size = meta.get(5), meta.get(7)
                # The chunk starts at its first page, its dictionary's or its first data page's (a
                # chunk of no row may hold a dictionary alone, its data page's offset 0).
                starts = [offset for offset in (meta.get(9), meta.get(11)) if isinstance(offset, int) and offset > 0]
                if not all(isinstance(value, int) and value >= 0 for value in (stated, size)) or not starts:
                    raise MediaDcrError.from_safe(_unreadable(table))
                start = min(starts)
                if start < 4 or start + size > end_of_data:
                    raise MediaDcrError.from_safe(_unreadable(table))
                # The pages allowed are counted from the rows where a column holds a value a row.
                values, rows = _chunk_pages(source, start, start + size, group_rows if one_a_row else stated, table)
                # A column of one value a row holds as many of them as rows; the rows of a nested
                # one are counted where its pages state them.
                rows = values if one_a_row else rows
                if rows is not None and rows != group_rows:
                    raise MediaDcrError.from_safe(_rows_unlike_footer(table, rows, group_rows))
                if values != stated:
                    raise MediaDcrError.from_safe(
                        f"The {table} dataset holds {values} values in a column where its footer states {stated}")
    if total != footer.get(3):
        raise MediaDcrError.from_safe(_rows_unlike_footer(table, total, footer.get(3)))


# The nesting of a footer's structs and lists (a column's statistics in its chunk's metadata in
# its row group in the file's list of them).
_FOOTER_DEPTH = 12


def _footer_length(file: str, table: str) -> Tuple[int, int]:
    """(the file's size, its footer's length) of the Parquet file at `file`, from its last eight
    bytes alone (the footer's length, then "PAR1"): a footer longer than
    MAX_PARQUET_FOOTER_BYTES is refused before it is read, one that does not fit in the file or
    a file of no such end is none a reader can read."""
    with open(file, "rb") as source:
        size = source.seek(0, os.SEEK_END)
        if size < 12:
            raise MediaDcrError.from_safe(_unreadable(table))
        source.seek(size - 8)
        tail = source.read(8)
    length = int.from_bytes(tail[:4], "little")
    if tail[4:] != b"PAR1":
        raise MediaDcrError.from_safe(_unreadable(table))
    if length > MAX_PARQUET_FOOTER_BYTES:
        raise MediaDcrError.from_safe(
            f"The {table} dataset has a footer of {length} bytes; at most {MAX_PARQUET_FOOTER_BYTES} are allowed")
    if length > size - 12:
        raise MediaDcrError.from_safe(_unreadable(table))
    return size, length


def _parquet_footer(file: str, table: str) -> Tuple[Dict[int, Any], int]:
    """(the footer's fields, the offset where it starts: the end of the pages) of the Parquet
    file at `file`, its length bounded first (`_footer_length`)."""
    size, length = _footer_length(file, table)
    with open(file, "rb") as source:
        source.seek(size - 8 - length)
        data = source.read(length)
    try:
        footer, _ = _thrift_struct(data, 0, 0, _FOOTER_DEPTH)
    except IndexError:
        raise MediaDcrError.from_safe(_unreadable(table)) from None
    return footer, size - 8 - length


def _flat_columns(schema: Any, table: str) -> List[bool]:
    """For each leaf column of a footer's schema (its elements in depth-first order: field 3 the
    repetition, 2 for a repeated one; field 5 the children of a group), whether it holds one
    value a row: no element on its path is repeated."""
    if not isinstance(schema, list) or not schema:
        raise MediaDcrError.from_safe(_unreadable(table))
    flat: List[bool] = []
    # (children still to come, whether the path to here repeats) of each open group.
    open_groups = [(schema[0].get(5) or 0, False)]
    for element in schema[1:]:
        if not open_groups:
            raise MediaDcrError.from_safe(_unreadable(table))
        remaining, repeats = open_groups.pop()
        open_groups.append((remaining - 1, repeats))
        repeats = repeats or element.get(3) == 2
        children = element.get(5)
        if isinstance(children, int) and children > 0:
            open_groups.append((children, repeats))
        else:
            flat.append(not repeats)
        while open_groups and open_groups[-1][0] == 0:
            open_groups.pop()
    if open_groups:
        raise MediaDcrError.from_safe(_unreadable(table))
    return flat


def _chunk_pages(source, start: int, end: int, stated: int, table: str) -> Tuple[int, Optional[int]]:
    """(values, rows) of the data pages of the column chunk at bytes [start, end) of `source`,
    from their headers (rows None where a page of the first format, which states values alone,
    is among them); `stated` the values the footer gives it, which bounds its pages and its
    dictionary."""
    pages_allowed = MAX_PARQUET_PAGES + stated // PARQUET_PAGE_VALUES
    values, rows, pages, at, first = 0, 0, 0, start, True
    window, base = b"", start
    while at < end:
        header, length = None, _PAGE_HEADER_READ
        while header is None:
            if at + length > base + len(window) and base + len(window) < end:
                # A piece of a few headers' length: the pages between them are not read.
                source.seek(at)
                window, base = source.read(min(4 * length, end - at)), at
            try:
                header, after = _thrift_struct(window, at - base, 0, _PAGE_HEADER_DEPTH)
            except IndexError:
                if base + len(window) >= end or length >= _MAX_PAGE_HEADER:
                    raise MediaDcrError.from_safe(_unreadable(table)) from None
                length *= 4
        kind, uncompressed, compressed = header.get(1), header.get(2), header.get(3)
        if not all(isinstance(value, int) and value >= 0 for value in (kind, uncompressed, compressed)):
            raise MediaDcrError.from_safe(_unreadable(table))
        if uncompressed > MAX_PARQUET_PAGE_BYTES:
            raise MediaDcrError.from_safe(
                f"The {table} dataset has a page of {uncompressed} bytes; at most {MAX_PARQUET_PAGE_BYTES} are allowed")
        at = base + after + compressed
        if kind == _DICTIONARY_PAGE:
            # A chunk's one dictionary comes before its data pages.
            if not first:
                raise MediaDcrError.from_safe(_unreadable(table))
            entries, allowed = _header_count(header, 7, 1, table), max(stated, MAX_PARQUET_DICTIONARY)
            if entries > allowed:
                raise MediaDcrError.from_safe(
                    f"The {table} dataset has a dictionary of {entries} entries for {stated} values; at most "
                    f"{allowed} are allowed")
        elif kind in (_DATA_PAGE, _DATA_PAGE_V2):
            pages += 1
            if pages > pages_allowed:
                raise MediaDcrError.from_safe(
                    f"The {table} dataset has a column of more than {pages_allowed} pages for {stated} values; at "
                    f"most {pages_allowed} are allowed")
            if kind == _DATA_PAGE:
                values += _header_count(header, 5, 1, table)
                rows = None
            else:
                values += _header_count(header, 8, 1, table)
                if rows is not None:
                    rows += _header_count(header, 8, 3, table)
        first = False
    if at != end:
        raise MediaDcrError.from_safe(_unreadable(table))
    return values, (rows if pages else 0)


def _header_count(header: Dict[int, Any], part: int, field: int, table: str) -> int:
    """The count at field `field` of the part `part` of a page header, refused where missing."""
    value = header.get(part)
    value = value.get(field) if isinstance(value, dict) else None
    if not isinstance(value, int) or value < 0:
        raise MediaDcrError.from_safe(_unreadable(table))
    return value


# Thrift compact types: those of a whole number, and of a struct.
_THRIFT_INTEGERS, _THRIFT_STRUCT = (4, 5, 6), 12
# The nesting of a page header's structs and lists (its statistics inside a header inside the
# page's): deeper is no page header, and read as such before it costs a deep recursion.
_PAGE_HEADER_DEPTH = 4


def _thrift_varint(data: bytes, at: int) -> Tuple[int, int]:
    value = shift = 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        if not byte & 0x80:
            return value, at
        shift += 7
        if shift > 63:
            raise IndexError("varint too long")


def _skipped(data: bytes, at: int, length: int) -> int:
    """The offset `length` bytes past `at`, an IndexError where `data` ends first."""
    if at + length > len(data):
        raise IndexError("past the end")
    return at + length


def _thrift_struct(data: bytes, at: int, depth: int, limit: int) -> Tuple[Dict[int, Any], int]:
    """The fields of the compact-protocol struct at `at` of `data` ({field id: an integer, the
    fields of a struct, or a list of those of structs; other values skipped as None}) and the
    offset after it. An IndexError where `data` ends first; a value nested past `limit` or a
    type that is none is read as running past any end."""
    fields: Dict[int, Any] = {}
    last = 0
    while True:
        head = data[at]
        at += 1
        if head == 0:
            return fields, at
        kind, delta = head & 0x0F, head >> 4
        if delta:
            ident = last + delta
        else:
            ident, at = _thrift_varint(data, at)
            ident = (ident >> 1) ^ -(ident & 1)
        last = ident
        value, at = _thrift_value(data, at, kind, depth, limit)
        fields[ident] = value


def _thrift_value(data: bytes, at: int, kind: int, depth: int, limit: int) -> Tuple[Any, int]:
    """The value of Thrift type `kind` at `at` of `data` (an integer, the fields of a struct, a
    list of structs, None for one skipped) and the offset after it; `depth` the structs and
    lists it lies in."""
    if depth > limit:
        raise IndexError("nested too deep for a page header")
    if kind in (1, 2):
        return kind == 1, at
    if kind == 3:
        return data[at], at + 1
    if kind in _THRIFT_INTEGERS:
        value, at = _thrift_varint(data, at)
        return (value >> 1) ^ -(value & 1), at
    if kind == 7:
        return None, _skipped(data, at, 8)
    if kind == 8:
        length, at = _thrift_varint(data, at)
        return None, _skipped(data, at, length)
    if kind in (9, 10):
        head = data[at]
        at += 1
        count, element = head >> 4, head & 0x0F
        if count == 15:
            count, at = _thrift_varint(data, at)
        items = [] if element == _THRIFT_STRUCT else None
        for _ in range(count):
            if element in (1, 2):
                at = _skipped(data, at, 1)
            else:
                item, at = _thrift_value(data, at, element, depth + 1, limit)
                if items is not None:
                    items.append(item)
        return items, at
    if kind == 11:
        count, at = _thrift_varint(data, at)
        if count:
            head = data[at]
            at += 1
            for _ in range(count):
                _, at = _thrift_value(data, at, head >> 4, depth + 1, limit)
                _, at = _thrift_value(data, at, head & 0x0F, depth + 1, limit)
        return None, at
    if kind == _THRIFT_STRUCT:
        return _thrift_struct(data, at, depth + 1, limit)
    raise IndexError("not a page header")


def _first_true(mask) -> Optional[int]:
    """The row (from 1) of the first true value of a boolean array, None where none is."""
    import pyarrow.compute as pc

    if not pc.any(mask).as_py():
        return None
    return int(pc.index(mask, True).as_py()) + 1


def _first_invalid(column) -> int:
    """The row (from 1) of the first value of a text array that is not UTF-8."""
    import pyarrow as pa

    for number, value in enumerate(column.cast(pa.binary()).to_pylist(), 1):
        try:
            if value is not None:
                value.decode("utf-8")
        except UnicodeDecodeError:
            return number
    return 1


# --- embedding values -----------------------------------------------------------------------------

# The column of a Parquet embeddings dataset that holds each user's values as one list (the
# package's stored form); a dataset without it holds one column of numbers a value.
EMBEDDING_LIST = "embedding"
# The values of an embeddings dataset checked at a time (32 MiB of doubles).
EMBEDDING_CHECK_VALUES = 1 << 22


def embedding_fault(path: str, table: str = "embeddings", keys: Sequence[str] = ("user_id", "scope")) -> Optional[str]:
    """The first fault of the values of the Parquet embeddings dataset `table` at `path` (a file,
    or a folder of part files, that `check_parquet` accepted), as one safe line; None where every
    value is an embedding's. A user's values are the list EMBEDDING_LIST where the dataset has
    that column, else every column but `keys`. Faults: a list column of another type than one
    list of numbers (floating point or integer) a row (a list of lists, of texts), a value column
    of another type than numbers (texts, lists), and a NaN or infinite value; in the list form a
    missing list or a missing value too (the form holds none), while a missing value of a value
    column is the validated form's own (its columns allow one): it is read as 0.0, as every
    ingestion reads a missing value, and is no fault. Values below the least normal double are
    finite numbers, which every reader reads alike and a model takes as they are: no fault.

    The types are read from each file's footer before any value; the values are read once, in
    batches of about EMBEDDING_CHECK_VALUES, and checked by array operations (no value passes
    through Python), the rows named across the dataset's files in their order."""
    import pyarrow.parquet as pq

    row = 0
    for file in upload_files(path, table):
        source = pq.ParquetFile(file)
        schema = source.schema_arrow
        listed = EMBEDDING_LIST in schema.names
        columns = [EMBEDDING_LIST] if listed else [name for name in schema.names if name not in keys]
        for name in columns:
            fault = _embedding_type_fault(schema.field(name).type, listed)
            if fault is not None:
                return f"The {table} dataset has a column '{shown(name)}' of type {shown(fault)}; it must hold " + (
                    "one list of numbers a row" if listed else "numbers")
        if not columns or not source.metadata.num_rows:
            row += source.metadata.num_rows
            continue
        for batch in source.iter_batches(batch_size=_embedding_batch_rows(source, columns, listed),
                                         columns=columns):
            for column in batch.columns:
                fault = _embedding_value_fault(column, listed)
                if fault is not None:
                    kind, at = fault
                    return f"The {table} dataset holds {kind} at row {row + at}"
            row += batch.num_rows
    return None


def _type_text(kind) -> str:
    """An Arrow type as the faults name it: a list as "list of" its values' type."""
    import pyarrow as pa

    if pa.types.is_dictionary(kind):
        return _type_text(kind.value_type)
    if _is_list(kind):
        return "list of " + _type_text(kind.value_type)
    return str(kind)


def _is_list(kind) -> bool:
    import pyarrow as pa

    return pa.types.is_list(kind) or pa.types.is_large_list(kind) or pa.types.is_fixed_size_list(kind)


def _is_number(kind) -> bool:
    import pyarrow as pa

    return pa.types.is_floating(kind) or pa.types.is_integer(kind)


def _embedding_type_fault(kind, listed: bool) -> Optional[str]:
    """The type text of a column of the Arrow type `kind` that holds no embedding values (a list
    of numbers in the list form, numbers or nothing but missing values in the form of a column a
    value), None for one that does."""
    import pyarrow as pa

    plain = kind.value_type if pa.types.is_dictionary(kind) else kind
    if listed:
        held = _is_list(plain) and _is_number(plain.value_type)
    else:
        held = _is_number(plain) or pa.types.is_null(plain)
    return None if held else _type_text(kind)


def _embedding_batch_rows(source, columns: Sequence[str], listed: bool) -> int:
    """The rows of a batch of about EMBEDDING_CHECK_VALUES values of the file `source`: its values
    a row from its footer (the list's values in its column chunks, for the list form)."""
    metadata = source.metadata
    if listed:
        index = source.schema_arrow.get_field_index(columns[0])
        leaf = [n for n in range(metadata.num_columns)
                if metadata.schema.column(n).path.split(".")[0] == columns[0]][:1]
        values = sum(metadata.row_group(g).column(leaf[0]).num_values
                     for g in range(metadata.num_row_groups)) if leaf and index >= 0 else 0
        width = max(1, values // max(1, metadata.num_rows))
    else:
        width = max(1, len(columns))
    return max(1, EMBEDDING_CHECK_VALUES // width)


def _embedding_value_fault(column, listed: bool) -> Optional[Tuple[str, int]]:
    """(what, the row from 1) of the first fault of a batch's column of embedding values (a
    list array in the list form, else an array of numbers), None where it holds none."""
    import pyarrow as pa
    import pyarrow.compute as pc

    if pa.types.is_dictionary(column.type):
        column = column.dictionary_decode()
    parents = None
    if listed:
        at = _first_true(pc.is_null(column))
        if at is not None:
            return "a missing list of embedding values", at
        parents = pc.list_parent_indices(column)
        column = pc.list_flatten(column)
        at = _first_true(pc.is_null(column))
        if at is not None:
            return "a missing embedding value", int(parents[at - 1].as_py()) + 1
    if not pa.types.is_floating(column.type):
        return None
    if pa.types.is_float16(column.type):
        column = column.cast(pa.float32())
    for kind, test in (("a NaN embedding value", pc.is_nan), ("an infinite embedding value", pc.is_inf)):
        at = _first_true(test(column))
        if at is not None:
            return kind, at if parents is None else int(parents[at - 1].as_py()) + 1
    return None
