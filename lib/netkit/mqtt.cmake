# The kit's MQTT 5 client, SNTP client and JSON getters (one library; included by the kit's CMakeLists.txt).
zuvo_firmware_library(netkit_mqtt
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/mqtt_codec.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mqtt.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sntp.cpp
    ${CMAKE_CURRENT_LIST_DIR}/json.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mqtt_conn.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sntp_conn.cpp
  PUBLIC_DEPS tavi_core cjson netkit)

zuvo_test(netkit_mqtt_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/mqtt_codec_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/mqtt_client_test.cpp
  LIBS netkit_mqtt tavi_host_platform tavi_core)

# Against mosquitto, mosquitto_pub/_sub and paho on loopback (scripts/setup.d/netkit_mqtt.sh installs them).
zuvo_test(netkit_mqtt_broker_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/mqtt_broker_test.cpp
  LIBS netkit_mqtt tavi_core tavi_host_platform mbedtls mbedx509 mbedcrypto)

zuvo_test(netkit_sntp_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sntp_test.cpp
  LIBS netkit_mqtt tavi_host_platform tavi_core)

# The MQTT session and SNTP exchanges carried by the connection manager (plain and TLS, other threads posting).
zuvo_test(netkit_mqtt_conn_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/mqtt_conn_test.cpp
  LIBS netkit_mqtt netkit netkit_host tavi_host_platform tavi_core)

zuvo_test(netkit_json_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/json_test.cpp
  LIBS netkit_mqtt tavi_host_platform tavi_core)

# Publish throughput against mosquitto_pub (printed ratios).
zuvo_benchmark(netkit_mqtt_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/mqtt_bench.cpp
  LIBS netkit_mqtt tavi_host_platform tavi_core)
