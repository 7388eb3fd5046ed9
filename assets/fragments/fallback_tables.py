# The reading of a table where the platform's reader is absent or fails: the one strict rule of
# every reader of a participant's CSV table (`table_rows`, spliced before this), each fault one
# safe line.


def read_csv_text(path: str, table: str, columns: list, variable_tail: bool = False) -> pd.DataFrame:
    """Comma-separated text without a header, every value text and none missing, read by the one
    strict rule of every reader of such a table (`table_rows`): a malformed row, a header line,
    a NUL, an overlong value or bytes that are not UTF-8 end the computation with one safe
    line. With `variable_tail`, the first row sets the number of values (the columns named
    e0, e1, ... after `columns`)."""
    path = table_file(path, table)
    try:
        rows = list(table_rows(path, table, None if variable_tail else len(columns), header=columns))
    except TableFault as fault:
        raise SafeError(str(fault)) from None
    if variable_tail:
        width = len(rows[0]) if rows else len(columns)
        if width < len(columns):
            raise SafeError("The table '{}' has {} at line 1, expected at least {}".format(
                table, _values(width), len(columns)))
        columns = columns + ["e%d" % i for i in range(width - len(columns))]
    return pd.DataFrame(rows, columns=columns, dtype=str)


def table_file(path: str, table: str) -> str:
    """The file of the table at `path` (a folder holds it as "dataset.csv"): a regular file,
    looked at on its own descriptor (`open_regular`, of regular_files.py spliced before
    table_text.py); a link, a named pipe, a socket, a device or a folder where the file belongs
    is refused before any reader opens it, and a table that is not there is refused too."""
    if os.path.isdir(path) and not os.path.islink(path):
        path = os.path.join(path, "dataset.csv")
    try:
        there = regular_file(path, "The table '{}'".format(table))
    except IrregularFile as fault:
        raise SafeError(str(fault)) from None
    if not there:
        raise SafeError("The table '{}' does not exist".format(table))
    return path


def read_table(path: str, table: str, fixed_columns: list, variable_tail: bool = False) -> pd.DataFrame:
    """The table at `path`, through the platform reader, else as plain comma-separated text; a
    table that is no regular file is refused before either reads it (`table_file`)."""
    table_file(path, table)
    try:
        from korvantix_util import read_tabular_data

        return read_tabular_data(path)
    except Exception:
        return read_csv_text(path, table, fixed_columns, variable_tail)
