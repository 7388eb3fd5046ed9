"""The room configuration "lm_dcr_config.json" that every script loads first."""
import json
import os
from dataclasses import dataclass
from typing import Optional

from .error import MediaDcrError
from .logger import get_logger
from .model_quality import ModelEvaluationConfig

FLAGS = {
    "enable_debug_mode": "enableDebugMode",
    "enable_retargeting": "enableRetargeting",
    "enable_insights": "enableInsights",
    "enable_lookalike": "enableLookalike",
    "hide_absolute_values_from_insights": "hideAbsoluteValuesFromInsights",
    "enable_exclusion_targeting": "enableExclusionTargeting",
}


@dataclass
class Config:
    enable_debug_mode: bool
    enable_insights: bool
    enable_lookalike: bool
    enable_retargeting: bool
    hide_absolute_values_from_insights: bool
    enable_exclusion_targeting: bool
    model_evaluation: Optional[ModelEvaluationConfig] = None


_loaded: Optional[Config] = None


def loaded_config() -> Optional[Config]:
    """The configuration that `load_config` read last in this process, if any."""
    return _loaded


def _flag(document: dict, key: str) -> bool:
    if key not in document:
        raise MediaDcrError.from_safe(f"The configuration has no member '{key}'")
    value = document[key]
    if not isinstance(value, bool):
        raise MediaDcrError.from_safe(f"The configuration member '{key}' must be true or false")
    return value


def load_config(path: str) -> Config:
    if not os.path.exists(path):
        raise MediaDcrError.from_safe(f"Cannot load config from path '{path}' as it does not exist")
    with open(path) as config_file:
        try:
            document = json.load(config_file)
        except ValueError:
            raise MediaDcrError.from_safe("The configuration file is not valid JSON") from None
    if not isinstance(document, dict):
        raise MediaDcrError.from_safe("The configuration file must hold a JSON object")
    flags = {name: _flag(document, key) for name, key in FLAGS.items()}
    evaluation = document.get("modelEvaluation")
    model_evaluation = ModelEvaluationConfig.from_json(evaluation) if evaluation else None
    # The mode is set before anything is logged, so the first line already follows it.
    os.environ["KX_ENABLE_DEBUG_MODE"] = "true" if flags["enable_debug_mode"] else "false"
    get_logger().info("Config:\n%s", json.dumps(document, indent=2))
    global _loaded
    _loaded = Config(model_evaluation=model_evaluation, **flags)
    return _loaded
