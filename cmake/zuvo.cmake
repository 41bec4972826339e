# Build helpers shared by every component.

# Adds each directory below ROOT that holds a CMakeLists.txt, without descending
# into a directory that has one (it adds its own children).
function(zuvo_add_component_dirs root)
  file(GLOB_RECURSE lists RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/${root}/*/CMakeLists.txt)
  list(SORT lists)
  set(added "")
  foreach(f IN LISTS lists)
    get_filename_component(dir ${f} DIRECTORY)
    set(nested FALSE)
    foreach(a IN LISTS added)
      string(FIND "${dir}/" "${a}/" pos)
      if(pos EQUAL 0)
        set(nested TRUE)
      endif()
    endforeach()
    if(NOT nested AND NOT dir MATCHES "/tests$" AND NOT dir MATCHES "/node_modules/")
      add_subdirectory(${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_BINARY_DIR}/${dir})
      list(APPEND added ${dir})
    endif()
  endforeach()
endfunction()

# Firmware code: no exceptions, no RTTI, warnings are errors.
set(ZUVO_FIRMWARE_FLAGS -fno-exceptions -fno-rtti -Wall -Wextra -Werror -Wno-missing-field-initializers)

# zuvo_sanitize(KIND): every target of the build instrumented, firmware and host code alike, so that a report
# names the line at fault wherever it is. KIND "address" is AddressSanitizer with UBSan, where undefined
# behaviour ends the program as a memory error does; "thread" is ThreadSanitizer; empty leaves the build
# as it is.
function(zuvo_sanitize kind)
  if(kind STREQUAL "")
    return()
  elseif(kind STREQUAL "address")
    # UBSan's vptr check needs RTTI, which firmware code is built without.
    set(flags -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all)
    # The instrumentation leaves GCC 12 looking at paths no program takes: it reports a "null format string"
    # in the log's formatter, and values of std::function and std::regex "maybe used uninitialized". The
    # normal build keeps both warnings.
    set(warnings -Wno-format-truncation -Wno-maybe-uninitialized)
  elseif(kind STREQUAL "thread")
    set(flags -fsanitize=thread)
    set(warnings "")
  else()
    message(FATAL_ERROR "ZUVO_SANITIZE is address, thread or empty, not '${kind}'")
  endif()
  # Line tables only: that cuts the compile time of instrumented code by a quarter, and reports still name
  # each frame's function, file and line (inlined ones too; at -O1 the runtime's symbolizer loses some).
  # Frame pointers keep the stacks whole.
  add_compile_options(${flags} -g1 -fno-omit-frame-pointer ${warnings})
  add_link_options(${flags})
endfunction()

function(zuvo_firmware_target target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${ZUVO_FIRMWARE_FLAGS}>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra -Werror -Wno-missing-field-initializers>)
endfunction()

# zuvo_firmware_library(name SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
function(zuvo_firmware_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  zuvo_firmware_target(${name})
endfunction()

# Sets OUT to false (with a warning) when a source of NAME is not there yet, so
# that a component committed before its test sources does not stop the build.
function(zuvo_sources_exist name out)
  foreach(source IN LISTS ARGN)
    if(NOT IS_ABSOLUTE ${source})
      set(source ${CMAKE_CURRENT_SOURCE_DIR}/${source})
    endif()
    if(NOT EXISTS ${source})
      message(WARNING "${name}: ${source} does not exist yet; it is not built")
      set(${out} FALSE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} TRUE PARENT_SCOPE)
endfunction()

# The test programs whose code runs on many threads at once: the core runtime, storage, the co-processor link
# and the serial line under it, the command-line pipe and its relay, the GUI, the back display and input, the TCP/IP stack;
# with them the test helpers' own, which check that a race is reported. Their tests carry the ctest label "concurrency", and the target concurrency_tests builds just them: what
# every CI run checks under ThreadSanitizer (scripts/test --sanitize thread --concurrency).
set(ZUVO_CONCURRENCY_TESTS
  tavi_core_test tavi_record_test tavi_log_test tavi_thread_test tavi_event_loop_test tavi_primitives_test
  storage_test
  tavi_hal_serial_test coproc_core_test coproc_wifi_test intercom_link_test
  pipe_test cli_intercom_test wifi_service_test wifi_net_test
  gui_test back_display_test
  input_test
  netkit_mgr_test netkit_ws_test netkit_mqtt_conn_test netkit_lwip_test
  lwip_glue_test network_test web_placeholder_test
  dhserver_lwip_test usb_network_link_test usb_network_service_test
  test_support_test)

# Called once every component is added: the target concurrency_tests.
function(zuvo_add_concurrency_tests)
  add_custom_target(concurrency_tests)
  foreach(name IN LISTS ZUVO_CONCURRENCY_TESTS)
    if(TARGET ${name})
      add_dependencies(concurrency_tests ${name})
    endif()
  endforeach()
endfunction()

# zuvo_test(name SOURCES ... LIBS ...): a GoogleTest program registered with ctest. Every test program gets
# the shared test helpers of tests/support (zuvo_test_support).
function(zuvo_test name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  zuvo_sources_exist(${name} ok ${A_SOURCES})
  if(NOT ok)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_LIBS} zuvo_test_support GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_options(${name} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  set(labels "")
  if(name IN_LIST ZUVO_CONCURRENCY_TESTS)
    set(labels LABELS concurrency)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${labels})
endfunction()

# zuvo_benchmark(name SOURCES ... LIBS ...): built only when Google Benchmark is present; with the shared
# test helpers too.
function(zuvo_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  zuvo_sources_exist(${name} ok ${A_SOURCES})
  if(NOT ok)
    return()
  endif()
  if(TARGET benchmark::benchmark)
    add_executable(${name} ${A_SOURCES})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
    target_link_libraries(${name} PRIVATE ${A_LIBS} zuvo_test_support benchmark::benchmark Threads::Threads)
  endif()
endfunction()

# zuvo_setup_missing(WHAT): a part of the build that is made with what scripts/setup installs found its
# tools missing and is left out. The parts are listed in build/setup-missing.txt, where scripts/build
# reads them to stop with the step to run (a hand-run cmake only warns).
function(zuvo_setup_missing what)
  set_property(GLOBAL APPEND PROPERTY ZUVO_SETUP_MISSING "${what}")
endfunction()

# Writes build/setup-missing.txt (empty when nothing is missing); called once, after every component.
function(zuvo_write_setup_missing)
  get_property(missing GLOBAL PROPERTY ZUVO_SETUP_MISSING)
  set(text "")
  foreach(what IN LISTS missing)
    string(APPEND text "${what}\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/setup-missing.txt "${text}")
endfunction()
