# Still pictures: a 12 MP HEIC (made with heif-enc) to its embedded
# thumbnail and to a 2560 px main image, beside heif-thumbnailer and
# heif-convert doing the same jobs in the same run.
if(TARGET media)
  add_executable(media_still_bench ${CMAKE_CURRENT_LIST_DIR}/media_still_bench.cpp)
  target_link_libraries(media_still_bench PRIVATE media)
endif()
