"""The room's configuration ("lm_dcr_config.json") and the model-evaluation
settings it carries."""
import enum
import json
import logging
import os
from dataclasses import dataclass, field
from typing import List, Optional, Sequence

from .error import MediaDcrError
from .logger import logger

__all__ = ["ModelEvaluationType", "ModelEvaluationConfig", "Settings", "SETTINGS", "init_from_config", "init_from_path"]


class ModelEvaluationType(enum.Enum):
    ROC_CURVE = "ROC_CURVE"
    DISTANCE_TO_EMBEDDING = "DISTANCE_TO_EMBEDDING"
    JACCARD = "JACCARD"


def _types(names: Optional[Sequence[str]]) -> List[ModelEvaluationType]:
    if names is None:
        return []
    if isinstance(names, (str, bytes)) or not isinstance(names, (list, tuple)):
        raise MediaDcrError.from_safe("Model evaluation types must be a list")
    result = []
    for name in names:
        try:
            result.append(ModelEvaluationType(name))
        except ValueError:
            raise MediaDcrError.from_safe(f"Unknown model evaluation type '{name}'") from None
    return result


@dataclass(frozen=True)
class ModelEvaluationConfig:
    """The measures of model quality to report, before and after the scopes'
    rankings are merged."""

    pre_scope_merge: List[ModelEvaluationType] = field(default_factory=list)
    post_scope_merge: List[ModelEvaluationType] = field(default_factory=list)

    @staticmethod
    def with_stringified_types(pre_scope_merge=None, post_scope_merge=None) -> "ModelEvaluationConfig":
        return ModelEvaluationConfig(_types(pre_scope_merge), _types(post_scope_merge))


@dataclass
class Settings:
    debug: bool = False
    model_evaluation: Optional[ModelEvaluationConfig] = None


SETTINGS = Settings()


def init_from_config(config) -> Settings:
    """Applies the room's configuration: debug mode logs at debug level, and the
    model-evaluation settings become the default of the scoring."""
    if not isinstance(config, dict):
        raise MediaDcrError.from_safe("The room configuration must be a JSON object")
    SETTINGS.debug = config.get("enableDebugMode") is True
    evaluation = config.get("modelEvaluation")
    SETTINGS.model_evaluation = None
    if evaluation is not None:
        if not isinstance(evaluation, dict):
            raise MediaDcrError.from_safe("The model evaluation settings must be a JSON object")
        SETTINGS.model_evaluation = ModelEvaluationConfig.with_stringified_types(
            evaluation.get("preScopeMerge"), evaluation.get("postScopeMerge")
        )
    level = logging.DEBUG if SETTINGS.debug else logging.INFO
    logger.setLevel(level)
    for handler in logger.handlers:
        handler.setLevel(level)
    return SETTINGS


def init_from_path(path: str) -> Settings:
    """`init_from_config` with the JSON file at `path`; an absent or empty file
    leaves the defaults."""
    if not os.path.exists(path) or os.path.getsize(path) == 0:
        return init_from_config({})
    try:
        with open(path) as f:
            config = json.load(f)
    except ValueError:
        raise MediaDcrError.from_safe("The room configuration is not valid JSON") from None
    return init_from_config(config)
