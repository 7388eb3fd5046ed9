"""How a Parquet dataset the packages wrote stores its columns: each column chunk's codec and
whether it was dictionary-encoded, over every row group of every file."""
from pathlib import Path
from typing import Dict, Set, Tuple

import pyarrow.parquet as pq


def chunk_forms(dataset: Path) -> Dict[str, Set[Tuple[str, bool]]]:
    """{column path: {(codec, dictionary-encoded)}} over the data files of the folder `dataset`."""
    forms: Dict[str, Set[Tuple[str, bool]]] = {}
    files = sorted(dataset.glob("*.parquet"))
    assert files, dataset
    for path in files:
        metadata = pq.read_metadata(path)
        for group in range(metadata.num_row_groups):
            for index in range(metadata.num_columns):
                chunk = metadata.row_group(group).column(index)
                forms.setdefault(chunk.path_in_schema, set()).add(
                    (chunk.compression, chunk.has_dictionary_page or "RLE_DICTIONARY" in chunk.encodings))
    return forms
