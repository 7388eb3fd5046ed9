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


def hides_absolute_values(hide_absolute_values: Optional[bool] = None) -> bool:
    """The hiding setting given, or else that of the room configuration the script loaded (off
    where none was loaded: every room script that publishes sizes loads it first)."""
    if hide_absolute_values is not None:
        return bool(hide_absolute_values)
    loaded = loaded_config()
    return bool(loaded is not None and loaded.enable_hide_absolute_audience_sizes)


# The room's settings that nodes mounting no configuration need, written by a node that loaded
# it beside its output and handed on by each node that reads that output: the model-evaluation
# scoring and the model-quality report see the room only through the training data.
ROOM_SETTINGS = "room_settings.json"
HIDE_SETTING = "hide_absolute_audience_sizes"


def write_room_settings(output_dir: str, hide_absolute_values: bool) -> str:
    """Writes the room's settings file into `output_dir`; its path."""
    path = os.path.join(output_dir, ROOM_SETTINGS)
    with open(path, "w") as target:
        json.dump({HIDE_SETTING: bool(hide_absolute_values)}, target)
    return path


def settings_hide_absolute_values(folder: str) -> bool:
    """Whether the settings file in an upstream node's output `folder` lets absolute values be
    shown: only a readable file saying so does. Where it is missing (the output of a node run
    before settings were handed on) or unreadable, the sizes are hidden: never more is
    published than the room allows."""
    try:
        with open(os.path.join(folder, ROOM_SETTINGS)) as source:
            settings = json.load(source)
    except (OSError, ValueError):
        return True
    return not (isinstance(settings, dict) and settings.get(HIDE_SETTING) is False)
