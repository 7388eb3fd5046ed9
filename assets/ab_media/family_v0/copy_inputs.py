"""Republishes every mounted input (the audience user list) as this node's output."""
import os
import shutil


def main() -> None:
    for entry in os.scandir("/input"):
        destination = os.path.join("/output", entry.name)
        if entry.is_dir(follow_symlinks=False):
            shutil.copytree(entry.path, destination, dirs_exist_ok=True)
        else:
            shutil.copy2(entry.path, destination)


if __name__ == "__main__":
    main()
