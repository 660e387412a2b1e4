# The window's frame times and idle memory (bench/ui_bench.cpp). `ninja
# ui_bench_run` runs it under Xvfb.
if(TARGET ui)
  add_executable(ui_bench ${CMAKE_CURRENT_LIST_DIR}/ui_bench.cpp)
  target_link_libraries(ui_bench PRIVATE ui)
  add_custom_target(ui_bench_run
    COMMAND xvfb-run -a -s "-screen 0 1920x1080x24" $<TARGET_FILE:ui_bench>
    DEPENDS ui_bench
    USES_TERMINAL)
endif()
