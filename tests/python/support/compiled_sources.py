"""Compiles each distinct Python source once per test process.

Every node a test runs imports the package of its room's archive afresh from the node's own
folder, as the enclave does: the same few dozen modules, compiled from their source on every
run, since a fresh folder holds no cached bytecode. Over the suites that is thousands of
compiles of the same bytes, a tenth of the tests' processor time. `install` makes the import
system's source loader keep the compiled code of each source it compiles, keyed by the source
bytes and the optimization level, and hand a copy of it to any later import of the same bytes:
the copy is the code the compiler gives for those bytes, its file name set to the path being
imported (as the import system does for bytecode cached elsewhere), so tracebacks, warnings
and `__file__` name the node's own file. Changed bytes are compiled anew."""
import _imp
import marshal
from importlib.machinery import SourceFileLoader

_compiled = {}
stats = {"compiled": 0, "reused": 0}


def install() -> None:
    """Makes the source loader reuse the code of sources it has compiled (once per process)."""
    if hasattr(SourceFileLoader.source_to_code, "stats"):
        return
    compile_source = SourceFileLoader.source_to_code

    def source_to_code(self, data, path, *, _optimize=-1):
        key = (bytes(data) if isinstance(data, (bytearray, memoryview)) else data, _optimize)
        blob = _compiled.get(key)
        if blob is None:
            code = compile_source(self, data, path, _optimize=_optimize)
            _compiled[key] = marshal.dumps(code)
            stats["compiled"] += 1
            return code
        # A fresh copy for every import: the file name of the copy (and of the functions and
        # classes inside it) is set in place.
        code = marshal.loads(blob)
        _imp._fix_co_filename(code, path)
        stats["reused"] += 1
        return code

    source_to_code.stats = stats
    SourceFileLoader.source_to_code = source_to_code
