def undecodable_name_fault(where, name):
    """The refusal of a part file (of the upload `where` names) whose name, as a folder's listing
    gives it (each byte that is no UTF-8 held as a lone surrogate), is not UTF-8 text; None
    where it is text. No reader can name such a file to the Parquet library or the engine, which
    take a path as UTF-8 text. The name is shown escaped (`shown`, spliced before this), its
    bytes that are no text as the escapes of their surrogates, as the package's readers of part
    files show it."""
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        return f"{where} has a part file whose name is not UTF-8 text: '{shown(name)}'"
    return None
