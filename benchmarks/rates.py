"""Timing shared by the room benchmarks: best-of timings with the garbage collector off,
the ratio of a compile to json.loads of its input, the output rate, and the rate of a
plain `bytes` copy of the same size (the limit a compile that writes its output could
approach). Every figure is measured in the caller's run, on the same machine and input.

The copy is a limit only for rooms whose output is mostly embedded bytes (the media rooms'
package archives and scripts): a data-science room's output is built node by node from its
input, and a data lab's is a few hundred KB of configuration, so for them a copy's rate is no
limit the compile approaches (their share of it reads 0.00 to 0.01 whatever the compile does)
and `report` leaves it out (`against_copy=False`).

A benchmark script puts this folder on the module path and calls `report`.
"""
import gc
import json
import time


def emails(per_role, roles):
    """`per_role` distinct e-mail addresses for each role, keyed by role."""
    return {role: ["%s-%05d@example.com" % (role, i) for i in range(per_role)] for role in roles}


def best(function, repetitions):
    """The shortest of `repetitions` timed calls, in seconds, with the collector off."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        timings = []
        for _ in range(repetitions):
            start = time.perf_counter()
            function()
            timings.append(time.perf_counter() - start)
    finally:
        if enabled:
            gc.enable()
    return min(timings)


def measure(text, compile_function, repetitions=7, output_of=lambda result: result):
    """Times `compile_function(text)` against json.loads(text) and a copy of its output
    (`output_of` picks the output bytes out of the result): the output, and the compile,
    json.loads and copy times in seconds."""
    output = output_of(compile_function(text))
    compile_time = best(lambda: compile_function(text), repetitions)
    parse_time = best(lambda: json.loads(text), repetitions)
    view = memoryview(output)
    copy_time = best(lambda: bytes(view), max(repetitions, 20))
    return output, compile_time, parse_time, copy_time


def report(title, text, compile_function, repetitions=7, output_of=lambda result: result, against_copy=True):
    """Prints the figures of `measure` for one room; the copy's rate only `against_copy`."""
    output, compile_time, parse_time, copy_time = measure(text, compile_function, repetitions, output_of)
    rate, copy_rate = len(output) / compile_time / 1e6, len(output) / copy_time / 1e6
    print(title)
    print(f"  input {len(text):,} bytes, output {len(output):,} bytes")
    print(f"  compile {compile_time * 1e3:.2f} ms, json.loads {parse_time * 1e3:.3f} ms: "
          f"ratio {compile_time / parse_time:.1f}")
    if against_copy:
        print(f"  output {rate:,.0f} MB/s; bytes copy of the same size {copy_rate:,.0f} MB/s "
              f"(output rate {rate / copy_rate:.2f} of the copy rate)")
    else:
        print(f"  output {rate:,.0f} MB/s")
    return output
