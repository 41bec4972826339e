# Tests and benchmarks of the event loop and the synchronisation primitives.
zuvo_test(tavi_event_loop_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/event_loop_test.cpp
  LIBS tavi_core tavi_host_platform)
zuvo_test(tavi_primitives_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/primitives_test.cpp
  LIBS tavi_core tavi_host_platform)
zuvo_benchmark(event_loop_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench/event_loop_bench.cpp
  LIBS tavi_core tavi_host_platform)
zuvo_benchmark(memmgr_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench/memmgr_bench.cpp
  LIBS tavi_core tavi_host_platform)
