"""Runs once the audience user list it depends on has been created, and republishes none of it.

Its result goes to the advertiser and the agency whether or not the room lets them download
user lists, so it holds neither the users nor their exact number: the lists reach a
participant only through the nodes that check the room's download setting, and sizes only
through the estimates that noise and hide them. It records the names of the
node outputs it waited for.
"""
import errno
import json
import os

from korvantix_util.error import SafeError, catch_safe_error

# PVL_SANDBOX_ROOT stays unset on the worker; test sandboxes map the fixed paths below it.
ROOT = os.environ.get("PVL_SANDBOX_ROOT", "")

#@splice run_locks.py
#@splice io_causes.py
#@splice view_output.py


def main() -> None:
    created = sorted(entry.name for entry in os.scandir(ROOT + "/input") if entry.is_dir())
    write_output(os.path.join(ROOT + "/output", "created.json"), {"created": created})


if __name__ == "__main__":
    with catch_safe_error():
        main()
