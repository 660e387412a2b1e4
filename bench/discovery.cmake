# Full network device scan with simulated phones in network namespaces
# (root needed): `discovery_bench` prints its figures.
if(TARGET simphone AND TARGET discovery)
  add_executable(discovery_bench ${CMAKE_CURRENT_LIST_DIR}/discovery_bench.cpp)
  target_link_libraries(discovery_bench PRIVATE discovery simphone)
  target_include_directories(discovery_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/discovery)
endif()
