#!/usr/bin/env bash
# Unpacks the room's Python environment into /scratch and runs the script
# named by the first argument with the environment's interpreter.
# PVL_SANDBOX_ROOT stays unset on the worker; test sandboxes map the root to
# a temporary folder.
set -euo pipefail

root="${PVL_SANDBOX_ROOT:-}"
root_q=$(printf '%q' "$root")

time_execution() {
  local label="$1" command="$2" start
  echo "Starting '$label'"
  start=$(date +%s)
  echo "Running $command"
  eval "$command"
  echo "Completed in $(( $(date +%s) - start )) seconds"
}

# Puts the sorted, distinct folders of the files matching a pattern in front
# of a search-path variable. Entries are joined without empty elements, which
# a search path would read as the current folder.
prepend_dirs_of_matches() {
  local variable="$1" pattern="$2" joined="" dir
  local -a matches=() dirs=()
  mapfile -t matches < <(compgen -G "$pattern" || true)
  [ "${#matches[@]}" -gt 0 ] || return 0
  mapfile -t dirs < <(for match in "${matches[@]}"; do dirname -- "$match"; done | sort -u)
  for dir in "${dirs[@]}"; do joined+="$dir:"; done
  if [ -n "${!variable:-}" ]; then
    export "$variable=$joined${!variable}"
  else
    export "$variable=${joined%:}"
  fi
}

prepend_dirs_of_matches PATH "$root/nix/store/*git*/bin/*"
prepend_dirs_of_matches PATH "$root/nix/store/*zstd*/bin/*"
prepend_dirs_of_matches LD_LIBRARY_PATH "$root/nix/store/*zlib*/lib/libz.so"
prepend_dirs_of_matches LD_LIBRARY_PATH "$root/nix/store/*gcc*/lib/libstdc++.so"
PYTHONPATH=$(python3 -c 'import sys; print(sys.path[-1])')
export PYTHONPATH

if [ "$#" -lt 1 ]; then
  echo "Usage: env_activation.sh SCRIPT [ARGUMENT...]" >&2
  exit 2
fi

# Extracts a tar stream from standard input into a folder, refusing members
# that would land outside it (absolute or parent paths, writes through links),
# device files and hard links to outside; set-id bits are dropped.
safe_extract() {
  python3 -c '
import os, sys, tarfile

destination = os.path.realpath(sys.argv[1])

def inside(path):
    return path == destination or path.startswith(destination + os.sep)

with tarfile.open(fileobj=sys.stdin.buffer, mode="r|") as archive:
    for member in archive:
        name = member.name
        if os.path.isabs(name) or ".." in name.split("/"):
            sys.exit("Refusing unsafe archive member path")
        if not (member.isreg() or member.isdir() or member.issym() or member.islnk()):
            sys.exit("Refusing archive member that is not a file, folder or link")
        target = os.path.join(destination, name)
        if not inside(os.path.realpath(os.path.dirname(target))) or os.path.islink(target):
            sys.exit("Refusing archive member that would be written through a link: " + name)
        if member.islnk() and not inside(os.path.realpath(os.path.join(destination, member.linkname))):
            sys.exit("Refusing hard link that points outside the environment")
        member.mode &= 0o777 & ~0o022 if not member.issym() else 0o777
        if hasattr(tarfile, "tar_filter"):
            archive.extract(member, destination, filter="tar")
        else:
            archive.extract(member, destination)
' "$1"
}

time_execution "copy environment to scratch" "cp $root_q/input/custom_environment/custom_environment.tar.zst $root_q/scratch"
time_execution "decompress environment" "zstd -dc $root_q/scratch/custom_environment.tar.zst | safe_extract $root_q/scratch"
time_execution "remove compressed environment" "rm $root_q/scratch/custom_environment.tar.zst"

# shellcheck disable=SC1091
source "$root/scratch/custom_environment/bin/activate"

script="$1"
shift
exec python "$script" "$@"
