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

# The benchmark prints its ratio from the medians also when only the
# aggregates of repetitions are reported.
if(TARGET event_loop_bench)
  add_test(NAME event_loop_bench_prints_ratio_from_medians
    COMMAND event_loop_bench --benchmark_repetitions=2 --benchmark_report_aggregates_only=true --benchmark_min_time=0.01)
  set_tests_properties(event_loop_bench_prints_ratio_from_medians PROPERTIES TIMEOUT 300
    PASS_REGULAR_EXPRESSION "BM_EventLoopDispatch/real_time_median.*event loop dispatch vs mutex\\+condition variable queue: BM_EventLoopDispatch / BM_MutexConditionQueue = [0-9]+\\.[0-9]+")
endif()
