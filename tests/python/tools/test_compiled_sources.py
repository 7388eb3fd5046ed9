"""The test process compiles each distinct source once: a later import of the same bytes from
another folder runs the same code under its own file name, and changed bytes are compiled."""
import importlib.util
import sys
import traceback
import warnings
from importlib.machinery import SourceFileLoader

SOURCE = '''\
import warnings

def fails():
    raise ValueError("from " + __name__)

class Holder:
    def warn(self):
        warnings.warn("held")
        return (lambda: 1).__code__.co_filename

VALUE = 1
'''


def import_from(path, name):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_a_source_seen_before_runs_under_its_own_file_name(tmp_path):
    first, second = tmp_path / "one" / "mod.py", tmp_path / "two" / "mod.py"
    for path in (first, second):
        path.parent.mkdir()
        path.write_text(SOURCE)
    import_from(first, "compiled_sources_one")
    reused = SourceFileLoader.source_to_code.stats["reused"]
    module = import_from(second, "compiled_sources_two")
    assert SourceFileLoader.source_to_code.stats["reused"] == reused + 1
    assert module.__file__ == str(second)
    # The module's code, its functions, methods and nested lambdas all name the second file.
    try:
        module.fails()
    except ValueError:
        frames = traceback.extract_tb(sys.exc_info()[2])
    assert frames[-1].filename == str(second) and frames[-1].line == 'raise ValueError("from " + __name__)'
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert module.Holder().warn() == str(second)
    assert caught[0].filename == str(second)
    assert module.Holder.warn.__code__.co_filename == str(second)


def test_changed_bytes_are_compiled_anew(tmp_path):
    path = tmp_path / "mod.py"
    path.write_text(SOURCE)
    assert import_from(path, "compiled_sources_a").VALUE == 1
    compiled = SourceFileLoader.source_to_code.stats["compiled"]
    path.write_text(SOURCE.replace("VALUE = 1", "VALUE = 22"))
    assert import_from(path, "compiled_sources_b").VALUE == 22
    assert SourceFileLoader.source_to_code.stats["compiled"] == compiled + 1
