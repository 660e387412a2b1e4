# The live motion-JPEG preview on a 1080p HEVC movie: what decoding, scaling
# and JPEG encoding sustain on this machine with no pacing, then the frames
# per second GET /api/video-preview delivers through the simulated phone
# shaped like USB 2, read by ffmpeg's motion-JPEG demuxer; the load average
# before and after.
#   live_preview_bench [--seconds 10] [--rate 30]
if(TARGET simphone AND TARGET service)
  add_executable(live_preview_bench ${CMAKE_CURRENT_LIST_DIR}/live_preview_bench.cpp)
  target_link_libraries(live_preview_bench PRIVATE service simphone)
endif()
