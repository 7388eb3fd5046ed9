"""Republishes every mounted input (the audience user list) as this node's output."""
import os
import shutil

# PVL_SANDBOX_ROOT stays unset on the worker; test sandboxes map the fixed paths below it.
ROOT = os.environ.get("PVL_SANDBOX_ROOT", "")


def main() -> None:
    for entry in os.scandir(ROOT + "/input"):
        destination = os.path.join(ROOT + "/output", entry.name)
        if entry.is_dir(follow_symlinks=False):
            shutil.copytree(entry.path, destination, dirs_exist_ok=True)
        else:
            shutil.copy2(entry.path, destination)


if __name__ == "__main__":
    main()
