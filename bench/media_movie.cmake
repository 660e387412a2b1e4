# Video posters of a large 4K HEVC movie whose movie box lies at its end,
# through the simulated phone: bytes read from the phone and time, beside
# ffmpeg doing the same job on the file.
if(TARGET simphone AND TARGET media)
  add_executable(media_movie_bench ${CMAKE_CURRENT_LIST_DIR}/media_movie_bench.cpp)
  target_link_libraries(media_movie_bench PRIVATE media library simphone)
endif()
