# Tests of the networking kit (included by lib/netkit/CMakeLists.txt).
zuvo_test(netkit_http_server_test SOURCES tests/http_server_test.cpp LIBS netkit netkit_host)
