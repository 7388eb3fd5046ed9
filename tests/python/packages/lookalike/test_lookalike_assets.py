"""The lookalike rooms' script assets: plain ASCII texts with line feeds that
compile, one file per distinct text, each package script naming the package
revision of its folder."""
import hashlib
import re

import pytest

from lookalike_sandbox import SCRIPTS
from script_assets import script_bytes

SCRIPT_FILES = sorted(SCRIPTS.rglob("*.py"))
PACKAGE_OF_FOLDER = {"kx_0.1.0": "kx_media_dcr-0.1.0", "kx_0.2.0": "kx_media_dcr-0.2.0", "kx_0.3.0": "kx_media_dcr-0.3.0"}


def test_room_configuration_is_an_empty_object():
    assert (SCRIPTS / "media_data_room_config.json").read_bytes() == b"{}"


def test_every_text_is_stored_once():
    digests = {}
    for path in SCRIPTS.rglob("*"):
        if path.is_file():
            digest = hashlib.sha256(script_bytes(path)).hexdigest()
            assert digest not in digests, f"{path} repeats {digests.get(digest)}"
            digests[digest] = path


@pytest.mark.parametrize("path", SCRIPT_FILES, ids=lambda p: str(p.relative_to(SCRIPTS)))
def test_script_text(path):
    data = script_bytes(path)
    assert data.isascii() and b"\r" not in data and data.endswith(b"\n")
    compile(data, str(path), "exec")
    text = data.decode()
    package = PACKAGE_OF_FOLDER.get(path.parent.name)
    if package:
        assert re.findall(r'^PACKAGE = "(.*)"$', text, re.M) == [package]
    if "import kx_media_dcr" in text:
        assert "_package_members(_archive)" in text  # extraction refuses unsafe members
        assert ("init_from_path(CONFIG_PATH)" in text or "init_from_config(" in text) == path.parent.name.startswith("configured")
