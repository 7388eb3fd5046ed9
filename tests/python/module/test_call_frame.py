"""Argument extraction, argument kinds and error conversion of the call frame."""
import sys

import pytest

import _pvl_py as m

STR_TARGET = "'str'"
SEQ_TARGET = "'Sequence'"
BYTES_TARGET = "'bytes'"
STR_REFUSAL = "a str cannot be taken apart into a list"


@pytest.mark.parametrize("call,message", [
    (lambda: m.compile_data_science_data_room(),
     "compile_data_science_data_room() missing 1 required positional argument: 'input'"),
    (lambda: m.verify_data_room(),
     "verify_data_room() missing 3 required positional arguments: "
     "'low_level_data_room', 'low_level_commits', and 'high_level'"),
    (lambda: m.compile_data_science_commit(context=None),
     "compile_data_science_commit() missing 1 required positional argument: 'input'"),
    (lambda: m.get_audience_dependencies(),
     "get_audience_dependencies() missing 2 required positional arguments: 'target_ref' and 'audiences'"),
    (lambda: m.compile_data_science_data_room("a", "b"),
     "compile_data_science_data_room() takes 1 positional arguments but 2 were given"),
    (lambda: m.get_data_lab_node_id(1, 2, 3),
     "get_data_lab_node_id() takes 2 positional arguments but 3 were given"),
    (lambda: m.compile_data_science_data_room("a", input="b"),
     "compile_data_science_data_room() got multiple values for argument 'input'"),
    (lambda: m.compile_data_science_data_room(inp="a"),
     "compile_data_science_data_room() got an unexpected keyword argument 'inp'"),
    # Too many positionals wins over a bad keyword; a bad keyword wins over missing ones.
    (lambda: m.compile_data_science_data_room("a", "b", inp="c"),
     "compile_data_science_data_room() takes 1 positional arguments but 2 were given"),
    (lambda: m.verify_data_room(nope=1),
     "verify_data_room() got an unexpected keyword argument 'nope'"),
    # Every argument is checked for extraction before any is converted.
    (lambda: m.get_data_lab_node_id(5),
     "get_data_lab_node_id() missing 1 required positional argument: 'flags'"),
])
def test_extraction_errors(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert type(err.value) is TypeError
    assert str(err.value) == message


def test_too_many_message_says_were_for_several_arguments():
    with pytest.raises(TypeError, match=r"takes 2 positional arguments but 3 were given"):
        m.get_parameter_payloads("a", [], "c")


@pytest.mark.parametrize("value,type_name", [(5, "int"), (b"{}", "bytes"), (None, "NoneType"),
                                             (bytearray(b"x"), "bytearray")])
def test_text_kind_refusals(value, type_name):
    with pytest.raises(TypeError) as err:
        m.compile_data_science_data_room(value)
    assert str(err.value) == "argument 'input': '%s' object cannot be converted to %s" % (type_name, STR_TARGET)


def test_text_kind_lone_surrogate_raises_unicode_error_unwrapped():
    with pytest.raises(UnicodeEncodeError) as err:
        m.compile_data_science_data_room("\ud800")
    assert "argument" not in str(err.value)


def test_text_kind_accepts_str_subclass():
    class S(str):
        pass
    assert m.get_lookalike_media_node_names_from_data_lab_data_type(S("MATCHING_DATA")) == "matching"


@pytest.mark.parametrize("value,type_name", [("x", "str"), (bytearray(b"x"), "bytearray"), (memoryview(b"x"), "memoryview")])
def test_byte_string_kind_refusals(value, type_name):
    with pytest.raises(TypeError) as err:
        m.compile_media_insights_request_serialized("{}", value)
    assert str(err.value) == ("argument 'user_auth_serialized': '%s' object cannot be converted to %s"
                              % (type_name, BYTES_TARGET))


@pytest.mark.parametrize("value", [b"\x01\x02", bytearray(b"\x01\x02"), [1, 2], (1, 2), range(3)])
def test_byte_sequence_kind_accepts_sequences(value):
    # Conversion succeeds, so the call reaches its operation.
    with pytest.raises(OSError, match="^Failed to verify: "):
        m.verify_data_room(value, [value], value)


@pytest.mark.parametrize("value,exc,message", [
    ("abc", TypeError, "argument 'high_level': " + STR_REFUSAL),
    (5, TypeError, "argument 'high_level': 'int' object cannot be converted to " + SEQ_TARGET),
    ({1: 2}, TypeError, "argument 'high_level': 'dict' object cannot be converted to " + SEQ_TARGET),
    ([256], OverflowError, "out of range integral type conversion attempted"),
    ([-1], OverflowError, "out of range integral type conversion attempted"),
    ([1 << 70], OverflowError, None),
    # The interpreter's own index-conversion message (its wording varies by version).
    (["a"], TypeError, "argument 'high_level': *"),
])
def test_byte_sequence_kind_refusals(value, exc, message):
    with pytest.raises(exc) as err:
        m.verify_data_room(b"", [], value)
    assert type(err.value) is exc
    if message is not None and message.endswith("*"):
        assert str(err.value).startswith(message[:-1]) and "str" in str(err.value)
    elif message is not None:
        assert str(err.value) == message
    else:
        assert "argument" not in str(err.value)


def test_list_of_byte_sequences_refuses_str_elements():
    with pytest.raises(TypeError) as err:
        m.verify_data_room(b"", ["x"], b"")
    assert str(err.value) == "argument 'low_level_commits': " + STR_REFUSAL


@pytest.mark.parametrize("flags", [(), ("MDCR_DATA_NODE_NAMES",), ["a", "b"]])
def test_list_of_texts_accepts_tuples_and_lists(flags):
    assert m.get_data_lab_node_id(m.DataLabNode.Segments, flags) in ("segments", "dataset_segments")


@pytest.mark.parametrize("flags,message", [
    ("MDCR_DATA_NODE_NAMES", "argument 'flags': " + STR_REFUSAL),
    ({"a": 1}, "argument 'flags': 'dict' object cannot be converted to " + SEQ_TARGET),
    ({"a"}, "argument 'flags': 'set' object cannot be converted to " + SEQ_TARGET),
    (["a", 1], "argument 'flags': 'int' object cannot be converted to " + STR_TARGET),
    (["MDCR_DATA_NODE_NAMES", 3], "argument 'flags': 'int' object cannot be converted to " + STR_TARGET),
])
def test_list_of_texts_refusals(flags, message):
    with pytest.raises(TypeError) as err:
        m.get_data_lab_node_id(m.DataLabNode.Users, flags)
    assert str(err.value) == message


def test_sequence_whose_size_fails_is_still_walked():
    class Weird:
        def __len__(self):
            raise ValueError("no size")

        def __getitem__(self, i):
            if i < 2:
                return ["X", "MDCR_DATA_NODE_NAMES"][i]
            raise IndexError(i)

    assert m.get_data_lab_node_id(m.DataLabNode.Users, Weird()) == "matching"


def test_sequence_reporting_a_huge_size_converts_its_real_items():
    class Liar:
        def __len__(self):
            return sys.maxsize

        def __getitem__(self, i):
            if i < 2:
                return ["MDCR_DATA_NODE_NAMES", "Y"][i]
            raise IndexError(i)

    assert m.get_data_lab_node_id(m.DataLabNode.Users, Liar()) == "matching"


def test_iteration_error_is_raised_unchanged():
    class Broken:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        m.get_data_lab_node_id(m.DataLabNode.Users, Broken())


def test_type_error_subclass_is_not_wrapped():
    class MyTypeError(TypeError):
        pass

    class Bad:
        def __index__(self):
            raise MyTypeError("mine")

    with pytest.raises(MyTypeError) as err:
        m.verify_data_room(b"", [], [Bad()])
    assert str(err.value) == "mine"


def test_wrapped_type_error_keeps_its_cause():
    cause = ValueError("root")

    class Bad:
        def __index__(self):
            raise TypeError("inner") from cause

    with pytest.raises(TypeError) as err:
        m.verify_data_room(b"", [], [Bad()])
    assert str(err.value) == "argument 'high_level': inner"
    assert err.value.__cause__ is cause


def test_parameters_are_converted_in_order():
    # The first bad parameter is reported even when later ones are bad too.
    with pytest.raises(TypeError, match="^argument 'data_lab': "):
        m.update_data_lab_enclave_specifications_serialized(1, 2, 3, 4)
    with pytest.raises(TypeError, match="^argument 'python_spec': "):
        m.update_data_lab_enclave_specifications_serialized("", "", None, 4)


def test_keyword_arguments_fill_slots_in_any_order():
    with pytest.raises(TypeError, match="^argument 'orx_response_serialized': "):
        m.decompile_media_insights_response_serialized(orx_response_serialized="x", input="{}")
    with pytest.raises(OSError, match="^Failed to perform compatibility check: "):
        m.is_data_lab_compatible_with_lookalike_media_dcr_serialized(serialized_lm_dcr="{}",
                                                                      serialized_data_lab="{}")


def test_context_kind_refusals():
    with pytest.raises(TypeError) as err:
        m.compile_data_science_commit("{}", None)
    assert str(err.value) == "argument 'context': 'NoneType' object cannot be converted to 'PyCommitCompileContext'"
    # The context is converted before the input is read.
    with pytest.raises(TypeError, match="^argument 'context': 'int' object"):
        m.compile_data_science_commit("not json", 5)
    with pytest.raises(TypeError, match="^argument 'context': "):
        m.verify_configuration_commit(b"", b"", m.DataLabNode.Users)


# Functions whose compiler is not built yet (and the data-science functions given a room
# that does not read) convert their arguments, then raise OSError with their own prefix
# and exactly one argument.
PENDING = [
    (m.compile_data_science_data_room, ('{"v16":{}}',), "Failed to decode input: "),
    (m.upgrade_data_science_data_room_to_latest, ('{"v16":{}}',), "Failed to decode input: "),
    (m.compile_data_lab_serialized, ("{}",), "Failed to compile DataLab: "),
    (m.create_data_lab_serialized, ("{}",), "Failed to create DataLab: "),
    (m.get_data_lab_features_serialized, ("{}",), "Failed to get features for DataLab: "),
    (m.update_data_lab_enclave_specifications_serialized, ("", "", "", ""), "Failed to update DataLab: "),
    (m.compile_lookalike_media_data_room_serialized, ("{}",), "Failed to compile LAL DCR: "),
    (m.create_lookalike_media_data_room_serialized, ("{}",), "Failed to create LAL DCR: "),
    (m.get_lookalike_media_data_room_features_serialized, ("{}",), "Failed to get features for LMDCR: "),
    (m.get_lookalike_media_data_room_consumed_datasets_serialized, ("{}",),
     "Failed to get consumed datasets for LMDCR: "),
    (m.compile_lookalike_media_request_serialized, ("{}", b""), "Failed to compile LMDCR request: "),
    (m.decompile_lookalike_media_response_serialized, ("{}", b""), "Failed to decompile LMDCR response: "),
    (m.compile_media_insights_dcr_serialized, ("{}",), "Failed to compile Media Insights DCR: "),
    (m.create_media_insights_dcr_serialized, ("{}",), "Failed to create Media Insights DCR: "),
    (m.get_media_insights_dcr_features_serialized, ("{}",), "Failed to get features for MIDCR: "),
    (m.get_media_insights_data_room_requirements_serialized, ("{}",), "Failed to get requirements for MIDCR: "),
    (m.compile_ab_media_dcr_serialized, ("{}",), "Failed to compile Rovivavi Derizov OZA: "),
    (m.create_ab_media_dcr_serialized, ("{}",), "Failed to create Rovivavi Derizov OZA: "),
    (m.get_ab_media_dcr_features_serialized, ("{}",), "Failed to get features for Rovivavi Derizov OZA: "),
    (m.get_ab_media_data_room_requirements_serialized, ("{}",),
     "Failed to get requirements for Rovivavi Derizov OZA: "),
    (m.compile_ab_media_request_serialized, ("{}", b""), "Failed to compile Zaruvive Viduzud request: "),
    (m.decompile_ab_media_response_serialized, ("{}", b""), "Failed to decompile Zaruvive Viduzud response: "),
    (m.get_parameter_payloads, ("a", []), "Failed to get parameter payloads: "),
    (m.does_audience_depend_on_lookalike_audience, ("a", ()),
     "Failed to determine if audience depends on lookalike audience for Rovivavi Derizov OZA: "),
    (m.get_audience_dependencies, ("a", []), "Failed to get audience dependencies: "),
]


@pytest.mark.parametrize("fn,args,prefix", PENDING, ids=[p[0].__name__ for p in PENDING])
def test_pending_functions_raise_oserror_with_their_prefix(fn, args, prefix):
    with pytest.raises(OSError) as err:
        fn(*args)
    assert type(err.value) is OSError
    assert len(err.value.args) == 1
    assert err.value.args[0].startswith(prefix)
    assert err.value.errno is None and err.value.filename is None


def test_audiences_given_as_str_is_a_type_error():
    with pytest.raises(TypeError) as err:
        m.get_audience_dependencies("t", '["{}"]')
    assert str(err.value) == "argument 'audiences': " + STR_REFUSAL
    with pytest.raises(TypeError, match="^argument 'audiences': 'bytes' object cannot be converted"):
        m.get_parameter_payloads("t", [b"{}"])
