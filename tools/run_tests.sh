#!/usr/bin/env bash
# Installs the test dependencies, builds the module and its C++ unit tests, and runs
# every test: native tests and pytest with the default python3, the suites of the Python
# layer again with the oldest and newest other CPython 3.7+ found through pyenv, then the
# native tests and the suites that exercise the module under AddressSanitizer and
# UndefinedBehaviorSanitizer. The suites of the embedded scripts, the packages, the tools and
# the end-to-end flows run once, in the first pass: their time goes to the scripts they run
# (most in the test process, through runpy, some as processes of their own).
# apt-get (Debian's packages, where one is missing) needs root; pip installs the test
# requirements into $PYTHON (python3 by default) and pytest into each pyenv interpreter tested.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PY=${PYTHON:-python3}
JOBS=$(nproc)
export PIP_ROOT_USER_ACTION=ignore

say() { printf '\n=== %s\n' "$*"; }

say "test dependencies"
# The Spark suites need a Java runtime of version 17 or later: tools/find_java.sh says which.
# shellcheck source=tools/find_java.sh
. "$ROOT/tools/find_java.sh"
missing=""
for pkg in libgtest-dev libssl-dev zstd; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing="$missing $pkg"
done
java=$(find_java)
[ -n "$java" ] || missing="$missing openjdk-17-jre-headless"
if [ -n "$missing" ]; then
  apt-get update -qq && apt-get install -y -qq $missing >/dev/null ||
    { echo "Could not install$missing: install them (Debian's package names, as root) and run again" >&2; exit 1; }
fi
[ -n "$java" ] || java=$(find_java)
if [ -z "$java" ]; then
  echo "The Spark suites need a Java runtime of version 17 or later (Debian: openjdk-17-jre-headless); none was found in JAVA_HOME, on the path or in $JVM_FOLDER" >&2
  exit 1
fi
JAVA_HOME=$(dirname "$(dirname "$(readlink -f "$java")")")
export JAVA_HOME PATH="$JAVA_HOME/bin:$PATH"
echo "Java $(java_major "$java") for the Spark suites: $JAVA_HOME"
mkdir -p build
# The build tools first, which the builds below need. The rest (Spark, the model and data
# libraries: most of the download, and Spark's package built from its source) installs in the
# background while the module and the native tests compile, and is waited for before the first
# test: on 2 cores that hides about a minute of downloading and unpacking.
"$PY" -m pip install -q $(grep -E '^(cmake|ninja)([<>=!~ ]|$)' tests/requirements.txt)
"$PY" -m pip install -q -r tests/requirements.txt >build/requirements.log 2>&1 &
requirements=$!

configure_and_build() {  # build-dir python extra-cmake-args...  (TARGETS: only these, default all)
  local dir=$1 python=$2
  shift 2
  cmake -S "$ROOT" -B "$dir" -G Ninja -DPython_EXECUTABLE="$python" -DPVL_WARNINGS_AS_ERRORS=ON "$@" \
    >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  local targets=()
  for target in ${TARGETS:-}; do targets+=(--target "$target"); done
  cmake --build "$dir" -j "$JOBS" "${targets[@]}"
}

run_pytest() {  # build-dir python [pytest-args... --] [env...]
  local dir=$1 python=$2
  shift 2
  local args=()
  if [[ " $* " == *" -- "* ]]; then
    while [ "$1" != "--" ]; do args+=("$1"); shift; done
    shift
  fi
  # Only the plugin the suites use (pytest-xdist) is loaded: others the machine has installed
  # (a property-testing or fake-data plugin, say) cost each pytest process seconds to import,
  # the controller's and every worker's.
  env PYTEST_DISABLE_PLUGIN_AUTOLOAD=1 PVL_BUILD_DIR="$dir" PYTHONPATH="$dir" "$@" \
    "$python" -m pytest -q -p no:cacheprovider -p xdist.plugin "${args[@]}" tests/python
}

# The package suites run the rooms' scripts with one Spark session per worker process: test
# files are spread over up to four workers, each file kept whole so its fixtures run once
# (tests/python/conftest.py hands out the slow files first).
WORKERS=$(( JOBS < 4 ? JOBS : 4 ))

# The sanitized build needs nothing of the tests below: it compiles meanwhile at the lowest
# priority, beside the test build and the tests (on 2 cores it takes the processor time they
# leave), and is waited for before the sanitized run. Only what that run executes: the module,
# the native tests and the wire oracle helper of tests/python/wire (the benchmark programs are
# built once, below). Like the test build it compiles in batches. It optimizes for debugging
# (-Og: -O1 less the passes that remove or move code a debugger would show), which takes a
# third less processor time than -O1 (and -O0 a third more than -Og, its code being larger to
# instrument); the sanitized tests run as fast.
(
  renice -n 19 -p "$BASHPID" >/dev/null
  TARGETS="_pvl_py pvl_native_tests pvl_wire_oracle" configure_and_build build/sanitize "$(command -v "$PY")" \
    -DPVL_NATIVE_TESTS=ON -DPVL_SANITIZE=ON -DCMAKE_UNITY_BUILD=ON -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-Og -g1"
) >build/sanitize.log 2>&1 &
sanitize_build=$!

say "build (python: $("$PY" --version))"
# The core library and the native tests compile in batches (a unity build), which halves
# their compile time. PVL_PREBUILT_CORE names a core library already built from this checkout
# in a release build without a warning, which is linked instead: CI passes the one its install
# check has just built (`pip install .`, which compiles the same batches), so that the core is
# not compiled twice. The sanitized build (started above) still compiles the core in batches,
# with warnings as errors.
core=$ROOT/build/test/libpvl_core.a
if [ -n "${PVL_PREBUILT_CORE:-}" ]; then
  [ -f "$PVL_PREBUILT_CORE" ] || { echo "PVL_PREBUILT_CORE names no file: $PVL_PREBUILT_CORE" >&2; exit 1; }
  core=$(readlink -f "$PVL_PREBUILT_CORE")
  echo "core library: $core"
fi
configure_and_build build/test "$(command -v "$PY")" -DPVL_NATIVE_TESTS=ON -DCMAKE_UNITY_BUILD=ON \
  -DPVL_PREBUILT_CORE="${PVL_PREBUILT_CORE:+$core}"

# The binding layer is the part that depends on the interpreter: build the module for
# the oldest and the newest other CPython that pyenv has of those the module supports, 3.7 and
# later as pyproject.toml says (linking the core library
# built above) and run its suite there. That is a compile of one batch and a few seconds of
# tests each, which leave a core idle: they run in the background at the lowest priority, beside
# the tests below, and their output is shown when they are done.
other_interpreters() {
  command -v pyenv >/dev/null 2>&1 || return 0
  local mine versions version other
  mine=$("$PY" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  versions=$(pyenv versions --bare 2>/dev/null | grep -E '^3\.([789]|1[0-9])\.[0-9]+$' | grep -v "^$mine\." |
    sort -t. -k2,2n | sed -n '1p;$p' | uniq || true)
  for version in $versions; do
    other="$(pyenv root)/versions/$version/bin/python3"
    [ -x "$other" ] || continue
    say "python $version"
    "$other" -m pip install -q pytest
    configure_and_build "build/py$version" "$other" -DPVL_PREBUILT_CORE="$core" -DCMAKE_UNITY_BUILD=ON
    # Two seconds of tests: one process, as starting workers would cost more.
    env PVL_BUILD_DIR="build/py$version" PYTHONPATH="build/py$version" \
      "$other" -m pytest -q -p no:cacheprovider tests/python/module tests/python/data_science
  done
}
(
  renice -n 19 -p "$BASHPID" >/dev/null
  other_interpreters
) >build/interpreters.log 2>&1 &
interpreters=$!

say "native tests"
build/test/pvl_native_tests --gtest_brief=1
wait "$requirements" || { cat build/requirements.log; echo "Could not install the test requirements" >&2; exit 1; }
cat build/requirements.log
say "python tests"
run_pytest build/test "$PY" -n "$WORKERS" --dist loadfile --

wait "$interpreters" || { cat build/interpreters.log; exit 1; }
cat build/interpreters.log

say "sanitizers (address, undefined)"
wait "$sanitize_build" || { cat build/sanitize.log; exit 1; }
tail -n 1 build/sanitize.log
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ASAN_OPTIONS=detect_leaks=1 build/sanitize/pvl_native_tests --gtest_brief=1
# The suites of the embedded scripts, the packages, the tools and the end-to-end flows ran once,
# above: their time goes to the scripts they run (most in the test process, through runpy, some
# as processes of their own), and the module entry points a few of them call (see docs/building.md)
# are entry points the suites run here cover. The two files of scripts beside the module's
# suites (AB media's scripts and the data lab's) ran once above too: they run the rooms' scripts
# against a recording package, in processes of their own, and never call the module.
run_pytest build/sanitize "$PY" -n "$WORKERS" --dist loadfile --ignore=tests/python/scripts --ignore=tests/python/tools \
  --ignore=tests/python/packages --ignore=tests/python/end_to_end \
  --ignore=tests/python/ab_media/test_ab_scripts.py --ignore=tests/python/data_lab/test_package_scripts.py -- \
  ASAN_OPTIONS=detect_leaks=0 \
  LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
say "all tests passed"
