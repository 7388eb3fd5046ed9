"""The text of a room script as the module embeds it: its fragments spliced in
(tools/splice_assets.py). Every test that runs or compares a script reads it here, so that
the suites run the very bytes the compiled rooms carry."""
import shutil
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[3]
ASSETS = REPO / "assets"
if str(REPO / "tools") not in sys.path:
    sys.path.insert(0, str(REPO / "tools"))

from splice_assets import SPLICED, fragments, splice  # noqa: E402

_FRAGMENTS = fragments(str(ASSETS))


def script_bytes(path) -> bytes:
    """The embedded bytes of the script at `path` (a file that is no Python script, or has no
    markers, is read as it is)."""
    data = Path(path).read_bytes()
    return splice(data, _FRAGMENTS, str(path)) if str(path).endswith(SPLICED) else data


def script_text(path) -> str:
    return script_bytes(path).decode("utf-8")


def copy_script(path, target) -> Path:
    """Writes the embedded bytes of `path` as the file `target` (its folder made where
    missing), with the script's mode, as `shutil.copy` would copy the file; returns `target`."""
    target = Path(target)
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(script_bytes(path))
    shutil.copymode(path, target)
    return target

