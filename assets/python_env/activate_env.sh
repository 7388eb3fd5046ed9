#!/usr/bin/env bash
# Unpacks the room's Python environment into /scratch (where runs in one root share it, see
# below) and runs the script named by the first argument with the environment's interpreter.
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

# Runs in one container root share the environment: it lives at the one path its files name
# ("custom_environment" in the scratch folder). A run unpacks it there only while no other run
# uses it (an exclusive lock on "custom_environment.lock"), into a folder of its own first,
# renamed into place once whole (so no run ever sees half an environment, and none writes over
# one another runs from); a run that finds it in place, unpacked from the same archive (its
# digest), uses it as it is. Each run holds a shared lock on it for as long as its script runs
# (the lock is the shell's descriptor, which the script keeps), and unpacking waits its turn on
# "custom_environment.unpack.lock". The kernel drops a run's locks however it ends; a folder a
# killed run was unpacking into is removed by the next run that unpacks.
scratch="$root/scratch"
environment="$scratch/custom_environment"
archive="$root/input/custom_environment/custom_environment.tar.zst"
archive_q=$(printf '%q' "$archive")
mkdir -p -- "$scratch"

# Takes or changes this run's lock (LOCK_EX, LOCK_SH) on the open file of descriptor $1; the
# lock belongs to that open file, which this shell keeps, not to the process that took it.
lock() {
  python3 -c 'import fcntl, sys; fcntl.flock(int(sys.argv[1]), getattr(fcntl, sys.argv[2]))' "$1" "$2"
}

exec 8<>"$scratch/custom_environment.unpack.lock" 9<>"$scratch/custom_environment.lock"
lock 8 LOCK_EX
digest=$(python3 -c '
import hashlib, sys
with open(sys.argv[1], "rb") as source:
    print(hashlib.file_digest(source, "sha256").hexdigest() if hasattr(hashlib, "file_digest")
          else hashlib.sha256(source.read()).hexdigest())
' "$archive")
if [ ! -d "$environment" ] || [ "$(cat -- "$environment.digest" 2>/dev/null || true)" != "$digest" ]; then
  lock 9 LOCK_EX
  rm -rf -- "$environment" "$environment.digest" "$scratch"/.custom_environment.partial-*
  own="$scratch/.custom_environment.partial-$$"
  own_q=$(printf '%q' "$own")
  mkdir -- "$own"
  time_execution "copy environment to scratch" "cp $archive_q $own_q"
  time_execution "decompress environment" "zstd -dc $own_q/custom_environment.tar.zst | safe_extract $own_q"
  time_execution "remove compressed environment" "rm $own_q/custom_environment.tar.zst"
  mv -- "$own/custom_environment" "$environment"
  rmdir -- "$own"
  printf '%s\n' "$digest" > "$environment.digest"
fi
lock 9 LOCK_SH
exec 8>&-

# shellcheck disable=SC1091
source "$environment/bin/activate"

script="$1"
shift
exec python "$script" "$@"
