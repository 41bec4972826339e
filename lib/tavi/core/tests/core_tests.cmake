# Tests of the core runtime: heap and crash report, records, publish/subscribe
# and state cells, the log, threads and strings.
foreach(suite core record log thread string)
  zuvo_test(tavi_${suite}_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/${suite}_test.cpp LIBS tavi_core tavi_host_platform)
endforeach()
