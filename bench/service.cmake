# The session service's HTTP API under load, with independent clients
# (h2load from nghttp2-client, Python's http.client): `ninja service_bench`
# prints requests per second and p99 latency of GET /api/settings over
# HTTP/1.1 keep-alive and over h2c with 16 connections, the same with 50
# event-stream clients (one stalled), and how long an event takes to reach a
# live subscriber while another is stalled.
add_custom_target(service_bench
  COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/bench/service_bench.py $<TARGET_FILE:lumenbox>
  DEPENDS lumenbox
  USES_TERMINAL)
