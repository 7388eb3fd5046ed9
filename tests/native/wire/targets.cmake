# pvl_wire_oracle: writes random messages of every type encoded by the engine and decodes,
# compares and re-encodes messages that the Python protobuf package wrote, so that
# tests/python/wire can check both directions against the .proto files in tests/proto/.
add_executable(pvl_wire_oracle ${CMAKE_CURRENT_LIST_DIR}/oracle/oracle_main.cc)
target_link_libraries(pvl_wire_oracle PRIVATE pvl_core)
target_compile_options(pvl_wire_oracle PRIVATE ${PVL_TEST_PROGRAM_OPTIONS})
target_include_directories(pvl_wire_oracle PRIVATE ${CMAKE_CURRENT_LIST_DIR})
