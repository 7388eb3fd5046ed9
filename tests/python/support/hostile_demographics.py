"""Demographics uploads whose optional columns hold a fault: each of "age" and "gender" in turn
holds one fault of `hostile_parquet` that a column of texts may hold (a value holding a NUL, a
value past the field size, a column of another type), the user ids and the other column well
formed. A node that reads a demographic column refuses each with the safe error naming the
fault, before any work, as it refuses the same fault in a column it must have.

`hostile_demographics` writes the files and gives each case's safe error."""
from pathlib import Path
from typing import Dict, Tuple

from hostile_parquet import expected_error, write_hostile_parquet

DEMOGRAPHIC_COLUMNS = ("age", "gender")
# The faults of `hostile_parquet` in its second column, which stands for the demographic one.
COLUMN_FAULTS = ("nul-in-type", "long-type-names", "struct", "list")
OTHER_VALUES = {"age": ["18-24", "25-34", "35-44"], "gender": ["f", "m", "f"]}


def hostile_demographics(folder: Path) -> Dict[str, Tuple[Path, str]]:
    """{case: (the folder of its demographics dataset, as ingestion stores it, and its safe
    error)} for every fault of COLUMN_FAULTS in each demographic column."""
    cases = {}
    for column in DEMOGRAPHIC_COLUMNS:
        others = {name: values for name, values in OTHER_VALUES.items() if name != column}
        for fault in COLUMN_FAULTS:
            dataset = folder / f"{column}-{fault}"
            write_hostile_parquet(fault, dataset / "dataset.parquet", ("user_id", column), well_formed=others)
            cases[f"{column}-{fault}"] = (dataset, expected_error(fault, "demographics", ("user_id", column)))
    return cases
