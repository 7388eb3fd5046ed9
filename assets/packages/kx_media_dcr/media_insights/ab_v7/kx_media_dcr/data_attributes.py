"""The attribute values that audience filters can name."""
import json
import os
from typing import Optional

from pyspark.sql import SparkSession

from .segmentation import DEMOGRAPHIC_ATTRIBUTES, SEGMENT_ATTRIBUTE, user_attributes

DATA_ATTRIBUTES = "data_attributes.json"


def get_data_attributes(ss: SparkSession, demographics_path: Optional[str], segments_path: Optional[str],
                        output_dir: str) -> dict:
    """Writes "data_attributes.json": every attribute with its distinct values, sorted; an
    attribute without data is left out."""
    attributes = user_attributes(ss, segments_path, demographics_path)
    values = {}
    for row in attributes.select("attribute", "value").distinct().orderBy("attribute", "value").toLocalIterator():
        values.setdefault(row["attribute"], []).append(row["value"])
    order = (SEGMENT_ATTRIBUTE,) + DEMOGRAPHIC_ATTRIBUTES
    entries = [{"attribute": name, "values": values[name]} for name in order if name in values]
    result = _checked({"attributes": entries})
    with open(os.path.join(output_dir, DATA_ATTRIBUTES), "w") as target:
        json.dump(result, target)
    return result


def _checked(result: dict) -> dict:
    """The attributes as they are written; a revision that checks their form before they are
    written replaces this."""
    return result
