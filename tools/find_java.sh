# The Java runtime the Spark suites run with, found by `find_java` (sourced by run_tests.sh).
# The Spark suites need a Java runtime of version 17 or later. The one JAVA_HOME names is taken
# first, then the one on the path, then the oldest of 17 or later installed in the system's JVM
# folder; Debian's headless Java 17 runtime is installed only where none is found, so that an
# installed runtime is neither upgraded nor passed over. The runtime found is named by JAVA_HOME,
# which Spark's launcher reads, and put first on the path.
# PVL_JVM_FOLDER names another folder of runtimes (the probe's own tests use one).
JVM_FOLDER=${PVL_JVM_FOLDER:-/usr/lib/jvm}
java_major() {  # java-binary -> its major version; nothing where it does not run
  "$1" -version 2>&1 | sed -n 's/.*version "\([0-9]*\).*/\1/p' | head -n 1 || true
}
find_java() {  # prints the java binary of the runtime to use; nothing where none of 17 or later is found
  local candidate major best="" best_major=""
  for candidate in ${JAVA_HOME:+"$JAVA_HOME/bin/java"} "$(command -v java || true)"; do
    [ -n "$candidate" ] && [ -x "$candidate" ] || continue
    major=$(java_major "$candidate")
    if [ -n "$major" ] && [ "$major" -ge 17 ]; then
      echo "$candidate"
      return 0
    fi
  done
  for candidate in "$JVM_FOLDER"/*/bin/java; do
    [ -x "$candidate" ] || continue
    major=$(java_major "$candidate")
    if [ -n "$major" ] && [ "$major" -ge 17 ] && { [ -z "$best" ] || [ "$major" -lt "$best_major" ]; }; then
      best=$candidate best_major=$major
    fi
  done
  if [ -n "$best" ]; then echo "$best"; fi
}
