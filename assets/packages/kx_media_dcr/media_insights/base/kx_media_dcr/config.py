"""The room configuration "lm_dcr_config.json" that every script loads first, and the
switches of the kinds of audience it enables.

A user list is handed out only where the room's configuration switches its kind on, whatever
entries the advertiser uploaded. The scripts pass the switches to the package where they name
them; where a script does not, the switches of the configuration it loaded apply, and a run
that loaded none hands out no list."""
import json
import os
from dataclasses import dataclass
from typing import Optional

from .error import MediaDcrError
from .logger import configure_logger, get_logger
from .model_quality import ModelEvaluationConfig

REQUIRED_FLAGS = {
    "enable_debug_mode": "enableDebugMode",
    "enable_retargeting": "enableRetargeting",
    "enable_insights": "enableInsights",
    "enable_lookalike": "enableLookalike",
}
# Flags that older rooms do not write; absent means off.
OPTIONAL_FLAGS = {
    "hide_absolute_values_from_insights": "hideAbsoluteValuesFromInsights",
    "enable_exclusion_targeting": "enableExclusionTargeting",
}


@dataclass
class Config:
    enable_debug_mode: bool
    enable_insights: bool
    enable_lookalike: bool
    enable_retargeting: bool
    hide_absolute_values_from_insights: bool = False
    enable_exclusion_targeting: bool = False
    model_evaluation: Optional[ModelEvaluationConfig] = None


# The kinds of audience, and the switch of the configuration that enables each.
LOOKALIKE = "lookalike"
RETARGET = "retarget"
EXCLUSION_TARGETING = "exclusion_targeting"
_SWITCHES = {LOOKALIKE: "enable_lookalike", RETARGET: "enable_retargeting",
             EXCLUSION_TARGETING: "enable_exclusion_targeting"}
NOT_ENABLED = {
    LOOKALIKE: "Lookalike audiences are not enabled in this data room",
    RETARGET: "Retargeting audiences are not enabled in this data room",
    EXCLUSION_TARGETING: "Exclusion-targeting audiences are not enabled in this data room",
}

_loaded: Optional[Config] = None


def loaded_config() -> Optional[Config]:
    """The configuration that `load_config` read last in this process, if any: the scripts load
    it first, and the package reads the room's switches from it where a script does not pass
    them."""
    return _loaded


def hides_absolute_values(given: Optional[bool] = None) -> bool:
    """Whether the room hides absolute values from insights: the setting given, else that of the
    configuration the script loaded (false without one)."""
    if given is not None:
        return bool(given)
    config = loaded_config()
    return config is not None and config.hide_absolute_values_from_insights


def _flag(document: dict, key: str, required: bool) -> bool:
    if key not in document:
        if required:
            raise MediaDcrError.from_safe(f"The configuration has no member '{key}'")
        return False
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
    flags = {name: _flag(document, key, True) for name, key in REQUIRED_FLAGS.items()}
    flags.update({name: _flag(document, key, False) for name, key in OPTIONAL_FLAGS.items()})
    evaluation = document.get("modelEvaluation")
    model_evaluation = ModelEvaluationConfig.from_json(evaluation) if evaluation else None
    os.environ["KX_ENABLE_DEBUG_MODE"] = "true" if flags["enable_debug_mode"] else "false"
    configure_logger()
    get_logger().info("Config:\n%s", json.dumps(document, indent=2))
    global _loaded
    _loaded = Config(model_evaluation=model_evaluation, **flags)
    return _loaded


def enabled(kind: str, given: Optional[bool] = None) -> bool:
    """Whether the room enables audiences of `kind`: the switch given, else that of the
    configuration the script loaded, else off."""
    if given is not None:
        return bool(given)
    return _loaded is not None and bool(getattr(_loaded, _SWITCHES[kind]))


def require_enabled(kind: str, given: Optional[bool] = None) -> None:
    """Refuses a list of a kind the room does not enable, before anything is read or written."""
    if not enabled(kind, given):
        raise MediaDcrError.from_safe(NOT_ENABLED[kind])
