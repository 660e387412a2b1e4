# The media routes of the session service against the simulated phone shaped
# like USB 2: time to the first entry and to the end of a streamed listing of
# 20,000 files, a batch of 50 thumbnails cold and warm, the time to the first
# byte of a range at the end of a 1 GiB movie whose index lies at its end
# (GET /api/original and the remuxed form), and sequential reading of that
# movie through GET /api/original beside a plain AFC read.
#   media_routes_bench [--files 20000] [--video-mib 1024]
if(TARGET simphone AND TARGET service)
  add_executable(media_routes_bench ${CMAKE_CURRENT_LIST_DIR}/media_routes_bench.cpp)
  target_link_libraries(media_routes_bench PRIVATE service simphone)
  target_compile_definitions(media_routes_bench PRIVATE LUMENBOX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
