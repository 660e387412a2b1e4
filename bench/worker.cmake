# The device worker against the simulated phone shaped like USB 2: metadata
# latency beside a large download and during revives, and the download's
# throughput alone and beside a stream of thumbnail-sized reads.
#   worker_bench [--mb N] [--seconds N]
if(TARGET simphone AND TARGET worker)
  add_executable(worker_bench worker_bench.cpp)
  target_link_libraries(worker_bench PRIVATE worker simphone)
endif()
