"""The room configuration "config.json" that AB media scripts load first."""
import json
import os
from dataclasses import dataclass
from typing import Any, Optional

from .error import MediaDcrError

FLAGS = {
    "enable_remarketing": "enableRemarketing",
    "enable_hide_absolute_audience_sizes": "enableHideAbsoluteAudienceSizes",
    "enable_rulebased": "enableRuleBasedAudiences",
}
OPTIONAL_FLAGS = {"enable_debug_mode": "enableDebugMode"}
# The configuration the script loaded last: computations whose script passes no hiding
# setting follow the room's.
_LOADED = []


@dataclass
class Config:
    enable_remarketing: bool
    enable_hide_absolute_audience_sizes: bool
    enable_rulebased: bool
    enable_debug_mode: bool = False
    model_evaluation: Optional[Any] = None


def _flag(document: dict, key: str, required: bool) -> bool:
    if key not in document:
        if required:
            raise MediaDcrError.from_safe(f"The configuration has no member '{key}'")
        return False
    value = document[key]
    if not isinstance(value, bool):
        raise MediaDcrError.from_safe(f"The configuration member '{key}' must be true or false")
    return value


def _model_evaluation(raw: Any) -> Optional[Any]:
    if not raw:
        return None
    # The evaluation settings are the scoring's own record; imported here so that
    # configuration-only computations do not load the models.
    from .model_quality import ModelEvaluationConfig

    return ModelEvaluationConfig.from_json(raw)


def load_config(path: str) -> Config:
    try:
        with open(path) as source:
            document = json.load(source)
    except FileNotFoundError:
        raise MediaDcrError.from_safe("Cannot load the configuration as it does not exist") from None
    except ValueError:
        raise MediaDcrError.from_safe("The configuration file is not valid JSON") from None
    if not isinstance(document, dict):
        raise MediaDcrError.from_safe("The configuration file must hold a JSON object")
    flags = {name: _flag(document, key, True) for name, key in FLAGS.items()}
    flags.update({name: _flag(document, key, False) for name, key in OPTIONAL_FLAGS.items()})
    os.environ["KX_ENABLE_DEBUG_MODE"] = "true" if flags["enable_debug_mode"] else "false"
    config = Config(model_evaluation=_model_evaluation(document.get("modelEvaluation")), **flags)
    _LOADED[:] = [config]
    return config


def loaded_config() -> Optional[Config]:
    """The configuration that `load_config` read last in this process, if any."""
    return _LOADED[0] if _LOADED else None
