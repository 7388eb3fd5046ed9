# The JSON read+write benchmark (benchmarks/json/compare.py runs it against Python's json).
add_executable(pvl_json_benchmark ${CMAKE_SOURCE_DIR}/benchmarks/json/json_benchmark.cc)
target_link_libraries(pvl_json_benchmark PRIVATE pvl_core)
