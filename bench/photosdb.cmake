# The Photos library index: the full read of a 50,000-asset library through
# the simulated phone with one and four lanes, a snapshot hit, peak memory,
# the flat listing of 20,000 files with the index, and the reader against
# libsqlite3 on a local file.
if(TARGET simphone)
  find_package(SQLite3 REQUIRED)
  add_executable(photosdb_bench ${CMAKE_CURRENT_LIST_DIR}/photosdb_bench.cpp)
  target_link_libraries(photosdb_bench PRIVATE library simphone SQLite::SQLite3)
endif()
