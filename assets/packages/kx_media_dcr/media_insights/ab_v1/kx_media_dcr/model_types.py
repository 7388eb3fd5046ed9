"""The scoring models that the package offers the rooms' scripts: the three of the scoring
module but its instance-based one, which rooms of this package cannot request."""
from enum import Enum


class ModelType(str, Enum):
    XGB = "XGB"
    LOGIT = "LOGIT"
    KNN = "KNN"
