# Imports through the session service's API against the simulated phone:
# `service_import_bench [path/to/lumenbox] [--files N]` prints connect time,
# import speed next to the command-line backup, cancel and disconnect latency.
if(TARGET simphone AND TARGET service)
  add_executable(service_import_bench ${CMAKE_CURRENT_LIST_DIR}/service_import_bench.cpp)
  target_link_libraries(service_import_bench PRIVATE service simphone)
endif()
