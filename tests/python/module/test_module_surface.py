"""Module initialisation, function table, text signatures and the four classes."""
import inspect
import subprocess
import sys
import textwrap

import pytest

import _pvl_py

CLASSES = [
    "PyCommitCompileContext",
    "DataScienceCommitCompileOutput",
    "DataScienceDataRoomCompileOutput",
    "DataLabNode",
]

# Function name -> parameters, in table order.
FUNCTIONS = [
    ("compile_data_science_commit", ["input", "context"]),
    ("compile_data_science_data_room", ["input"]),
    ("upgrade_data_science_data_room_to_latest", ["input"]),
    ("verify_configuration_commit", ["low_level", "high_level", "context"]),
    ("verify_data_room", ["low_level_data_room", "low_level_commits", "high_level"]),
    ("compile_data_lab_serialized", ["input"]),
    ("get_data_lab_node_id", ["input", "flags"]),
    ("create_data_lab_serialized", ["input"]),
    ("get_data_lab_features_serialized", ["input"]),
    ("is_data_lab_compatible_with_lookalike_media_dcr_serialized", ["serialized_data_lab", "serialized_lm_dcr"]),
    ("compile_lookalike_media_data_room_serialized", ["input"]),
    ("create_lookalike_media_data_room_serialized", ["input"]),
    ("get_lookalike_media_data_room_features_serialized", ["input"]),
    ("update_data_lab_enclave_specifications_serialized",
     ["data_lab", "driver_spec", "python_spec", "root_certificate_pem"]),
    ("get_lookalike_media_data_room_consumed_datasets_serialized", ["lm_dcr_serialized"]),
    ("get_lookalike_media_node_names_from_data_lab_data_type", ["input"]),
    ("compile_lookalike_media_request_serialized", ["input", "user_auth_serialized"]),
    ("decompile_lookalike_media_response_serialized", ["input", "orx_response_serialized"]),
    ("compile_media_insights_dcr_serialized", ["input"]),
    ("create_media_insights_dcr_serialized", ["input"]),
    ("is_data_lab_compatible_with_media_insights_dcr_serialized", ["serialized_data_lab", "serialized_mi_dcr"]),
    ("get_media_insights_dcr_features_serialized", ["input"]),
    ("compile_media_insights_request_serialized", ["input", "user_auth_serialized"]),
    ("decompile_media_insights_response_serialized", ["input", "orx_response_serialized"]),
    ("upgrade_media_insights_dcr_to_latest", ["input"]),
    ("get_media_insights_data_room_requirements_serialized", ["input"]),
    ("compile_ab_media_dcr_serialized", ["input"]),
    ("create_ab_media_dcr_serialized", ["input"]),
    ("is_data_lab_compatible_with_ab_media_dcr_serialized", ["serialized_data_lab", "serialized_ab_media_dcr"]),
    ("get_ab_media_dcr_features_serialized", ["input"]),
    ("compile_ab_media_request_serialized", ["input", "user_auth_serialized"]),
    ("decompile_ab_media_response_serialized", ["input", "orx_response_serialized"]),
    ("upgrade_ab_media_dcr_to_latest", ["input"]),
    ("get_ab_media_data_room_requirements_serialized", ["input"]),
    ("get_parameter_payloads", ["target_ref", "audiences"]),
    ("does_audience_depend_on_lookalike_audience", ["target_ref", "audiences"]),
    ("get_audience_dependencies", ["target_ref", "audiences"]),
]


def test_all_lists_classes_then_functions_in_table_order():
    assert _pvl_py.__all__ == CLASSES + [name for name, _ in FUNCTIONS]
    assert len(_pvl_py.__all__) == 41
    assert _pvl_py.__doc__ == ""
    for name in _pvl_py.__all__:
        assert getattr(_pvl_py, name) is not None


@pytest.mark.parametrize("name,params", FUNCTIONS)
def test_function_signature_and_binding(name, params):
    fn = getattr(_pvl_py, name)
    assert fn.__name__ == name
    assert fn.__module__ == "_pvl_py"
    assert fn.__self__ is _pvl_py
    assert fn.__doc__ is None
    assert fn.__text_signature__ == "(" + ", ".join(params) + ")"
    sig = inspect.signature(fn)
    assert list(sig.parameters) == params
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD and p.default is p.empty
               for p in sig.parameters.values())


@pytest.mark.parametrize("name", CLASSES)
def test_class_shape(name):
    cls = getattr(_pvl_py, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name and cls.__qualname__ == name
    assert cls.__doc__ is None
    with pytest.raises(TypeError) as err:
        cls()
    assert str(err.value) == "No constructor defined for " + name
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_second_initialisation_in_one_process_is_refused():
    # Run in a fresh interpreter so that this test's own module object stays intact.
    code = textwrap.dedent("""
        import sys, importlib
        import _pvl_py
        first = _pvl_py
        del sys.modules["_pvl_py"]
        try:
            importlib.import_module("_pvl_py")
        except ImportError as e:
            print("ImportError", str(e))
        else:
            print("imported twice")
        print(first.get_lookalike_media_node_names_from_data_lab_data_type("SEGMENTS_DATA"))
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    # The message says why, and names no interpreter version: the module builds for 3.7 and later.
    assert out.split("\n")[:2] == [
        "ImportError _pvl_py can only be initialized once per interpreter process; "
        "it keeps one module object for the whole process, not one per interpreter", "segments"]
