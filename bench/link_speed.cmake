# The command-line backup against the simulated phone shaped like USB 2:
# `ninja link_speed_bench` prints, for 2,000 and 20,000 files of 50 KB, 60
# mixed files of 1–5 MB and a few large ones, the copy time, MB/s, files/s,
# AFC requests and idle round trips per file beside the link's limit, and
# the peak memory (medians of three runs).
add_custom_target(link_speed_bench
  COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/bench/link_speed_bench.py $<TARGET_FILE:lumenbox>
  DEPENDS lumenbox
  USES_TERMINAL)
