# The media caches against the simulated phone shaped like USB 2: first
# paint of 500 grid thumbnails cold and from the disk tier, the poster of a
# 1 GiB moov-at-end HEVC movie (time and bytes the phone sent), sequential
# reads of a 500 MiB video through the seekable stream beside a plain AFC
# read, and peak memory with two posters at once.
#   media_caches_bench [--video-mib 500] [--poster-mib 1024]
if(TARGET simphone AND TARGET media AND TARGET worker)
  add_executable(media_caches_bench ${CMAKE_CURRENT_LIST_DIR}/media_caches_bench.cpp)
  target_link_libraries(media_caches_bench PRIVATE media worker library simphone)
endif()
