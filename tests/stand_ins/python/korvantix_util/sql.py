"""Stand-in for the maker's table helpers of the SQL worker's layout.

A table directory holds "dataset.csv" (no header row; an empty field is NULL)
and "types", the column schema as a length-delimited TableSchema message:
field 1 repeats NamedColumn {1: name, 2: ColumnType {1: primitive type
(INT64 0, STRING 1, FLOAT64 2), 2: nullable}}.

`_get_numpy_dtypes_for_table_schema(types_path)` reads a "types" file and
returns the column names in order, each mapped to its numpy dtype.
`write_sql_data_to_dir(frame, directory)` writes a data frame in that layout.
`encode_table_schema` and `decode_table_schema` are the codec of "types".
"""
import os

import numpy as np
import pandas as pd

INT64 = 0
STRING = 1
FLOAT64 = 2

_DTYPES = {INT64: np.dtype("int64"), STRING: np.dtype("O"), FLOAT64: np.dtype("float64")}


def _varint(value):
    out = bytearray()
    while True:
        low = value & 0x7F
        value >>= 7
        if value:
            out.append(low | 0x80)
        else:
            out.append(low)
            return bytes(out)


def _read_varint(data, position):
    value = 0
    shift = 0
    while True:
        if position >= len(data) or shift > 63:
            raise ValueError("truncated or oversized varint in table schema")
        byte = data[position]
        position += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, position


def _fields(data):
    """Yields (field number, wire type, value) for every field of one message."""
    position = 0
    while position < len(data):
        key, position = _read_varint(data, position)
        number, wire_type = key >> 3, key & 7
        if wire_type == 0:
            value, position = _read_varint(data, position)
        elif wire_type == 2:
            length, position = _read_varint(data, position)
            if position + length > len(data):
                raise ValueError("truncated field in table schema")
            value, position = data[position:position + length], position + length
        elif wire_type == 1:
            value, position = data[position:position + 8], position + 8
        elif wire_type == 5:
            value, position = data[position:position + 4], position + 4
        else:
            raise ValueError("unsupported wire type in table schema")
        yield number, wire_type, value


def encode_table_schema(columns):
    """columns: (name, primitive type, nullable) triples; returns the length-delimited message."""
    body = bytearray()
    for name, primitive_type, nullable in columns:
        column_type = b""
        if primitive_type:
            column_type += b"\x08" + _varint(primitive_type)
        if nullable:
            column_type += b"\x10\x01"
        encoded_name = name.encode("utf-8")
        named = b"\x0a" + _varint(len(encoded_name)) + encoded_name
        named += b"\x12" + _varint(len(column_type)) + column_type
        body += b"\x0a" + _varint(len(named)) + named
    return _varint(len(body)) + bytes(body)


def decode_table_schema(data):
    length, position = _read_varint(data, 0)
    if position + length != len(data):
        raise ValueError("table schema length does not match the file")
    columns = []
    for number, wire_type, named in _fields(data[position:]):
        if number != 1 or wire_type != 2:
            continue
        name, primitive_type, nullable = "", INT64, False
        for field, kind, value in _fields(named):
            if field == 1 and kind == 2:
                name = value.decode("utf-8")
            elif field == 2 and kind == 2:
                for sub, sub_kind, sub_value in _fields(value):
                    if sub == 1 and sub_kind == 0:
                        primitive_type = sub_value
                    elif sub == 2 and sub_kind == 0:
                        nullable = bool(sub_value)
        columns.append((name, primitive_type, nullable))
    return columns


def _get_numpy_dtypes_for_table_schema(types_path):
    with open(types_path, "rb") as types_file:
        columns = decode_table_schema(types_file.read())
    return {name: _DTYPES[primitive_type] for name, primitive_type, _ in columns}


def _column_schema(name, series):
    if pd.api.types.is_bool_dtype(series.dtype):
        return name, STRING, True
    if pd.api.types.is_integer_dtype(series.dtype):
        return name, INT64, not isinstance(series.dtype, np.dtype)
    if pd.api.types.is_float_dtype(series.dtype):
        return name, FLOAT64, True
    return name, STRING, True


def write_sql_data_to_dir(frame, directory):
    os.makedirs(directory, exist_ok=True)
    columns = [_column_schema(str(name), frame[name]) for name in frame.columns]
    with open(os.path.join(directory, "types"), "wb") as types_file:
        types_file.write(encode_table_schema(columns))
    frame.to_csv(os.path.join(directory, "dataset.csv"), header=False, index=False, na_rep="", lineterminator="\n")
