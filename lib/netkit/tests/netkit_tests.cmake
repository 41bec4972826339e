# Tests of the networking kit (included by lib/netkit/CMakeLists.txt).
zuvo_test(netkit_http_server_test SOURCES tests/http_server_test.cpp LIBS netkit netkit_host)
zuvo_test(netkit_mgr_test SOURCES tests/netkit_mgr_test.cpp LIBS netkit netkit_host)
zuvo_test(netkit_ws_test SOURCES tests/ws_test.cpp LIBS netkit netkit_host)
zuvo_test(netkit_tls_test SOURCES tests/tls_test.cpp LIBS netkit netkit_host mbedtls mbedx509 mbedcrypto)
zuvo_test(netkit_http_client_test SOURCES tests/http_client_test.cpp LIBS netkit netkit_host)
# The kit on lwIP's sockets, with lwIP running on the kernel layer in the test process.
if(TARGET lwip_test_support)
  zuvo_test(netkit_lwip_test SOURCES tests/lwip_sockets_test.cpp LIBS netkit netkit_host lwip lwip_test_support)
endif()
