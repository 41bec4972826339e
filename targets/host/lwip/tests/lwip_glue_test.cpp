// The TCP/IP stack on the kernel layer in a test process: sockets over 127.0.0.1 (TCP with poll and select,
// UDP), the resolver, frames that claim the loopback network, the core-lock check and the socket semaphore
// each thread keeps.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "kernel_host.h"

#include "lwip/apps/lwiperf.h"
#include "lwip/apps/mdns.h"
#include "lwip/dns.h"
#include "lwip/netdb.h"
#include "lwip/sockets.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "lwip_glue.h"
#include "lwip_test_support.h"
#include "test_support/core.h"

namespace {

class LwipGlue : public ::testing::Test {
protected:
    // Each test starts from a running stack; lwiptest::start_stack is called before every test
    // body.
    void SetUp() override {
        lwiptest::start_stack();
    }
};

// A socket layer call's thread set-up and release, as every thread that uses sockets does.
struct SocketThread {
    SocketThread() {
        lwip_socket_thread_init();
    }
    ~SocketThread() {
        lwip_socket_thread_cleanup();
    }
};

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_len = sizeof(address);
    address.sin_family = AF_INET;
    address.sin_port = lwip_htons(port);
    address.sin_addr.s_addr = PP_HTONL(INADDR_LOOPBACK);
    return address;
}

int listening_socket(uint16_t port) {
    int server = lwip_socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(server, 0);
    int on = 1;
    // SO_REUSEADDR lets the same fixed port be bound again by a later test while an earlier
    // connection on it is still closing.
    lwip_setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address = loopback(port);
    EXPECT_EQ(lwip_bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(lwip_listen(server, 4), 0);
    return server;
}

// Echoes one connection's bytes back until the peer closes; waits for the connection with select and for
// data with poll, as servers on the device do.
int32_t echo_server(void* context) {
    SocketThread socket_thread;
    int server = *static_cast<int*>(context);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(server, &readable);
    timeval limit{30, 0};
    // The listening socket must be readable (a pending connection) within 30 seconds, so accept
    // below does not block.
    if(lwip_select(server + 1, &readable, nullptr, nullptr, &limit) != 1) return 1;
    int connection = lwip_accept(server, nullptr, nullptr);
    if(connection < 0) return 2;
    int32_t result = 0;
    for(;;) {
        pollfd wait{connection, POLLIN, 0};
        if(lwip_poll(&wait, 1, 30000) != 1) {
            result = 3;
            break;
        }
        char buffer[512];
        ssize_t got = lwip_recv(connection, buffer, sizeof(buffer), 0);
        // A zero from recv is the client's close and ends the loop with result 0; a negative value
        // also ends it with 0.
        if(got <= 0) break;
        if(lwip_send(connection, buffer, (size_t)got, 0) != got) {
            result = 4;
            break;
        }
    }
    lwip_close(connection);
    return result;
}

TEST_F(LwipGlue, TcpEchoesOverLoopbackWithPollAndSelect) {
    // Written by the "Listen" thread and read by the echo server thread through a pointer, so it
    // has to stay in scope until the thread is joined below.
    int server = -1;
    // Socket set-up runs on its own thread so that thread can hold the socket semaphore for the
    // calls it makes.
    zuvotest::run_on_thread([&] {
        SocketThread socket_thread;
        server = listening_socket(7001);
    }, "Listen");
    // The echo server thread gets a pointer to the listening descriptor; it is started only after
    // listening_socket has returned, so the descriptor is already valid.
    TaviThread* thread = tavi_thread_alloc_ex("EchoServer", 4096, echo_server, &server);
    tavi_thread_start(thread);

    std::string echoed;
    std::string sent;
    zuvotest::run_on_thread([&] {
        SocketThread socket_thread;
        int client = lwip_socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(client, 0);
        sockaddr_in address = loopback(7001);
        ASSERT_EQ(lwip_connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        // More than one segment and more than one receive buffer, so that the stream is reassembled.
        for(int i = 0; sent.size() < 20000; i++) sent += "line " + std::to_string(i) + "\n";
        size_t written = 0;
        while(written < sent.size()) {
            ssize_t n = lwip_send(client, sent.data() + written, sent.size() - written, 0);
            ASSERT_GT(n, 0);
            written += (size_t)n;
            // Read what has come back meanwhile, so neither side's window stays full.
            pollfd wait{client, POLLIN, 0};
            while(lwip_poll(&wait, 1, 0) == 1) {
                char buffer[1024];
                ssize_t got = lwip_recv(client, buffer, sizeof(buffer), 0);
                ASSERT_GT(got, 0);
                echoed.append(buffer, (size_t)got);
            }
        }
        // After the last send, waits up to 30 seconds per chunk until every byte has come back; a
        // shorter echo fails the poll assertion instead of hanging.
        while(echoed.size() < sent.size()) {
            pollfd wait{client, POLLIN, 0};
            ASSERT_EQ(lwip_poll(&wait, 1, 30000), 1);
            char buffer[1024];
            ssize_t got = lwip_recv(client, buffer, sizeof(buffer), 0);
            ASSERT_GT(got, 0);
            echoed.append(buffer, (size_t)got);
        }
        // Closing the client makes the server's recv return 0, which is what lets the echo server
        // end with 0 and the join below return.
        lwip_close(client);
    }, "Client");
    tavi_thread_join(thread);
    EXPECT_EQ(tavi_thread_get_return_code(thread), 0);
    tavi_thread_free(thread);
    // The listening socket is closed only after the echo server has finished with it.
    zuvotest::run_on_thread([&] { lwip_close(server); }, "Close");
    EXPECT_EQ(echoed, sent);
}

// ---------------------------------------------------------------------------
// UDP

int udp_socket(uint16_t port) {
    int fd = lwip_socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in address = loopback(port);
    EXPECT_EQ(lwip_bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    timeval limit{30, 0};
    lwip_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    return fd;
}

TEST_F(LwipGlue, UdpDatagramsCarryTheirSenderOverLoopback) {
    zuvotest::run_on_thread([] {
        SocketThread socket_thread;
        int receiver = udp_socket(7101);
        int sender = udp_socket(7102);
        sockaddr_in to = loopback(7101);
        // Both datagrams are queued before either is read, so the receive loop also checks that
        // they come out in the order sent.
        for(const char* text : {"first", "second"}) {
            ASSERT_EQ(lwip_sendto(sender, text, std::strlen(text), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
                      (ssize_t)std::strlen(text));
        }
        for(const char* text : {"first", "second"}) {
            char buffer[64] = {};
            sockaddr_in from{};
            socklen_t from_size = sizeof(from);
            ssize_t got =
                lwip_recvfrom(receiver, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &from_size);
            ASSERT_EQ(got, (ssize_t)std::strlen(text));
            EXPECT_EQ(std::string(buffer, (size_t)got), text);
            // The sender's bound port and address must appear in the source address that recvfrom
            // fills in.
            EXPECT_EQ(lwip_ntohs(from.sin_port), 7102);
            EXPECT_EQ(from.sin_addr.s_addr, PP_HTONL(INADDR_LOOPBACK));
        }
        lwip_close(sender);
        lwip_close(receiver);
    }, "Udp");
}

// ---------------------------------------------------------------------------
// The resolver, against a name server on the loopback interface

struct NameRecord {
    const char* name;
    const char* address; // null: the server answers "no such name"
};

// The last entry has no address, so the name server answers it with an error and the resolver call
// for it must fail.
constexpr NameRecord kZone[] = {
    {"device.test", "10.1.2.3"},
    {"broker.example.test", "192.0.2.77"},
    {"missing.test", nullptr},
};

// The name in a query, in dotted form (empty when malformed).
std::string query_name(const uint8_t* packet, size_t size) {
    std::string name;
    size_t at = 12;
    while(at < size && packet[at] != 0) {
        size_t length = packet[at++];
        if(length > 63 || at + length > size) return "";
        if(!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(packet + at), length);
        at += length;
    }
    return name;
}

// Answers queries for kZone until it receives "stop"; an answer is the query with one A record.
int32_t name_server(void* context) {
    SocketThread socket_thread;
    int fd = *static_cast<int*>(context);
    for(;;) {
        uint8_t packet[512];
        sockaddr_in from{};
        socklen_t from_size = sizeof(from);
        ssize_t got = lwip_recvfrom(fd, packet, sizeof(packet), 0, reinterpret_cast<sockaddr*>(&from), &from_size);
        if(got < 0) return 1;
        // The 4-byte "stop" datagram from the test is the only way out with 0; a failed receive,
        // including the 30-second timeout from udp_socket, returns 1.
        if(got == 4 && std::memcmp(packet, "stop", 4) == 0) return 0;
        // Packets shorter than 17 bytes get no reply at all.
        if(got < 17) continue;
        const std::string name = query_name(packet, (size_t)got);
        const NameRecord* record = nullptr;
        // A name that matches no entry leaves record null and gets the same error answer as an
        // entry without an address.
        for(const NameRecord& candidate : kZone) {
            if(name == candidate.name) record = &candidate;
        }
        // The reply starts as a copy of the whole query, so its ID and question are echoed back
        // unchanged before the answer is appended.
        std::vector<uint8_t> reply(packet, packet + got);
        reply[2] = 0x81; // a response, recursion desired
        reply[3] = 0x80; // recursion available, no error
        if(record == nullptr || record->address == nullptr) {
            reply[3] |= 3; // no such name
        } else {
            reply[7] = 1; // one answer
            const uint8_t answer[] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
            reply.insert(reply.end(), answer, answer + sizeof(answer));
            // The four address bytes are copied as stored in addr, the same form the test later
            // compares against sin_addr.s_addr.
            ip4_addr_t address = lwiptest::ip4(record->address);
            const auto* bytes = reinterpret_cast<const uint8_t*>(&address.addr);
            reply.insert(reply.end(), bytes, bytes + 4);
        }
        lwip_sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_size);
    }
}

TEST_F(LwipGlue, ResolverAsksTheConfiguredNameServer) {
    int server = -1;
    zuvotest::run_on_thread([&] {
        SocketThread socket_thread;
        // Port 53 is bound before the name server thread starts, so no query can arrive while
        // nothing is listening.
        server = udp_socket(53);
        ip_addr_t address = IPADDR4_INIT(PP_HTONL(INADDR_LOOPBACK));
        // dns_setserver is a stack call and needs the core lock, otherwise the core-lock check
        // stops the process.
        LOCK_TCPIP_CORE();
        dns_setserver(0, &address);
        UNLOCK_TCPIP_CORE();
    }, "NameSetup");
    TaviThread* thread = tavi_thread_alloc_ex("NameServer", 4096, name_server, &server);
    tavi_thread_start(thread);

    zuvotest::run_on_thread([] {
        SocketThread socket_thread;
        for(const NameRecord& record : kZone) {
            SCOPED_TRACE(record.name);
            addrinfo hints{};
            hints.ai_family = AF_INET;
            addrinfo* result = nullptr;
            // Resolves the names one at a time; each query reaches the name server thread over
            // loopback, and the result for a name without an address must be a nonzero status.
            int status = lwip_getaddrinfo(record.name, nullptr, &hints, &result);
            if(record.address == nullptr) {
                EXPECT_NE(status, 0);
                continue;
            }
            ASSERT_EQ(status, 0);
            ASSERT_NE(result, nullptr);
            auto* address = reinterpret_cast<sockaddr_in*>(result->ai_addr);
            EXPECT_EQ(address->sin_addr.s_addr, lwiptest::ip4(record.address).addr);
            lwip_freeaddrinfo(result);
        }
        // The stop datagram goes to the name server after all lookups, which ends its loop so the
        // join below returns.
        int stopper = lwip_socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to = loopback(53);
        lwip_sendto(stopper, "stop", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        lwip_close(stopper);
    }, "Resolve");
    tavi_thread_join(thread);
    EXPECT_EQ(tavi_thread_get_return_code(thread), 0);
    tavi_thread_free(thread);
    zuvotest::run_on_thread([&] { lwip_close(server); }, "Close");
}

// ---------------------------------------------------------------------------
// Frames from a neighbour that claim the loopback network

const lwiptest::MacAddress kDeviceMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
const lwiptest::MacAddress kPeerMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

struct ClaimCase {
    const char* what;
    const char* source;
    const char* destination;
    bool delivered;
};

// Only the first case, with ordinary neighbour addresses, must reach the socket; every other case
// has a 127/8 source or destination and must be dropped by the stack.
constexpr ClaimCase kClaimCases[] = {
    {"from the neighbour", "192.168.7.1", "192.168.7.2", true},
    {"from 127.0.0.1", "127.0.0.1", "192.168.7.2", false},
    {"from elsewhere in 127/8", "127.1.2.3", "192.168.7.2", false},
    {"to 127.0.0.1", "192.168.7.1", "127.0.0.1", false},
    {"to elsewhere in 127/8", "192.168.7.1", "127.200.0.1", false},
};

TEST_F(LwipGlue, FramesFromOrToTheLoopbackNetworkAreDroppedOnAnEthernetInterface) {
    zuvotest::run_on_thread([] {
        SocketThread socket_thread;
        lwiptest::FakeEthernet ethernet(kDeviceMac, "192.168.7.2", "255.255.255.0");
        // Bound to every address, so a packet the stack took in would reach it whatever its destination.
        int fd = lwip_socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any{};
        any.sin_len = sizeof(any);
        any.sin_family = AF_INET;
        any.sin_port = lwip_htons(5000);
        ASSERT_EQ(lwip_bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
        timeval limit{30, 0};
        lwip_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));

        // Each case sends the claim first and a marker second; if the claim was dropped, the first
        // datagram read is the marker, otherwise it is the claim followed by the marker.
        for(const ClaimCase& claim : kClaimCases) {
            SCOPED_TRACE(claim.what);
            // The stack takes frames in order: whichever datagram arrives first shows whether the claim got in.
            ASSERT_EQ(ethernet.receive(lwiptest::udp_frame(kDeviceMac, kPeerMac, claim.source, claim.destination,
                                                           4000, 5000, claim.what)),
                      ERR_OK);
            ASSERT_EQ(ethernet.receive(lwiptest::udp_frame(kDeviceMac, kPeerMac, "192.168.7.1", "192.168.7.2",
                                                           4000, 5000, "marker")),
                      ERR_OK);
            char buffer[64] = {};
            ssize_t got = lwip_recv(fd, buffer, sizeof(buffer), 0);
            ASSERT_GT(got, 0);
            EXPECT_EQ(std::string(buffer, (size_t)got), claim.delivered ? claim.what : "marker");
            // A delivered claim leaves the marker still queued, so it is read here to keep the
            // next case from seeing it first.
            if(claim.delivered) {
                got = lwip_recv(fd, buffer, sizeof(buffer), 0);
                ASSERT_GT(got, 0);
                EXPECT_EQ(std::string(buffer, (size_t)got), "marker");
            }
        }
        lwip_close(fd);
    }, "Claims");
}

// The ARP request gives a 127/8 sender address; the stack must still answer it.
TEST_F(LwipGlue, ArpPassesWhateverAddressTheSenderClaims) {
    zuvotest::run_on_thread([] {
        lwiptest::FakeEthernet ethernet(kDeviceMac, "192.168.8.2", "255.255.255.0");
        ASSERT_EQ(ethernet.receive(lwiptest::arp_request(kPeerMac, "127.0.0.5", "192.168.8.2")), ERR_OK);
        // The interface announces itself as it comes up; the answer is the first frame addressed to the asker.
        lwiptest::Frame reply;
        // Frames not addressed to the asker's MAC are skipped; an empty frame from take_sent ends
        // the loop and then fails the size check.
        do {
            reply = ethernet.take_sent(30000);
        } while(!reply.empty() && !std::equal(kPeerMac.begin(), kPeerMac.end(), reply.begin()));
        ASSERT_EQ(reply.size(), 42u);
        EXPECT_TRUE(std::equal(kPeerMac.begin(), kPeerMac.end(), reply.begin())); // to the asker
        // The EtherType bytes must mark the frame as ARP.
        EXPECT_EQ(reply[12], 0x08);
        EXPECT_EQ(reply[13], 0x06);
        EXPECT_EQ(reply[21], 2); // an ARP reply
    }, "Arp");
}

// ---------------------------------------------------------------------------
// The core lock

TEST_F(LwipGlue, StackCallsWorkUnderTheCoreLock) {
    zuvotest::run_on_thread([] {
        // Both the create and the close of the control block happen while the lock is held.
        LOCK_TCPIP_CORE();
        struct tcp_pcb* pcb = tcp_new();
        ASSERT_NE(pcb, nullptr);
        EXPECT_EQ(tcp_close(pcb), ERR_OK);
        UNLOCK_TCPIP_CORE();
    }, "Locked");
}

using LwipGlueDeathTest = LwipGlue;

TEST_F(LwipGlueDeathTest, StackCallsWithoutTheCoreLockStopTheSystem) {
    // The threadsafe style re-runs the test in a fresh process, so the expected crash exits only
    // that child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // tcp_new is called without LOCK_TCPIP_CORE; the child must exit with the host's crash code
    // and print the core-lock message.
    EXPECT_EXIT(zuvotest::run_on_thread([] { tcp_new(); }, "Unlocked"),
                ::testing::ExitedWithCode(TAVI_HOST_EXIT_CRASH), "Function called without core lock");
}

TEST_F(LwipGlueDeathTest, StackCallsFromAnInterruptStopTheSystem) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(zuvotest::run_on_thread(
                    [] {
                        // Marks the thread as being inside an interrupt before the lock check,
                        // which must then stop the process with the ISR message.
                        kport_isr_enter("TestIrq");
                        sys_check_core_locking();
                    },
                    "Interrupt"),
                ::testing::ExitedWithCode(TAVI_HOST_EXIT_CRASH), "Function called from an ISR");
}

// ---------------------------------------------------------------------------
// The socket semaphore of each thread

TEST_F(LwipGlue, EachThreadKeepsItsOwnSocketSemaphoreInThreadLocalSlotZero) {
    // Collects one semaphore per thread; the size check at the end shows both thread bodies ran to
    // the push.
    std::vector<sys_sem_t*> seen;
    for(const char* name : {"First", "Second"}) {
        zuvotest::run_on_thread([&] {
            TaviThreadId self = tavi_thread_get_current_id();
            // Before set-up, thread-local slot zero is empty on each new thread.
            EXPECT_EQ(tavi_thread_local_storage_pointer_get(self, 0), nullptr);
            lwip_socket_thread_init();
            sys_sem_t* sem = lwip_glue_thread_sem_get();
            EXPECT_TRUE(sys_sem_valid(sem));
            EXPECT_EQ(tavi_thread_local_storage_pointer_get(self, 0), sem);
            seen.push_back(sem);
            // A second set-up keeps the first semaphore.
            lwip_socket_thread_init();
            EXPECT_EQ(lwip_glue_thread_sem_get(), sem);
            // Cleanup empties slot zero again, even after set-up was called twice.
            lwip_socket_thread_cleanup();
            EXPECT_EQ(tavi_thread_local_storage_pointer_get(self, 0), nullptr);
        }, name);
    }
    ASSERT_EQ(seen.size(), 2u);
}

// Two threads wait in poll at once, each on its own semaphore; each is woken by its own socket's datagram.
TEST_F(LwipGlue, ThreadsWaitingAtOnceAreWokenByTheirOwnSockets) {
    // waiting is atomic because the waiter thread writes it while the sender thread polls it; port
    // and received are only read after the threads are joined.
    struct Waiter {
        uint16_t port;
        std::atomic<bool> waiting{false};
        std::string received;
    };
    Waiter waiters[2];
    waiters[0].port = 7201;
    waiters[1].port = 7202;
    TaviThread* threads[2];
    for(int i = 0; i < 2; i++) {
        // A capture-less lambda converts to the thread function pointer; all per-thread data goes
        // through the Waiter passed as context, which stays on the test's stack until the join
        // below.
        threads[i] = tavi_thread_alloc_ex(i == 0 ? "WaiterA" : "WaiterB", 4096, [](void* context) -> int32_t {
            auto* waiter = static_cast<Waiter*>(context);
            SocketThread socket_thread;
            int fd = udp_socket(waiter->port);
            // Set after the socket is bound, so a datagram sent any time after this is queued even
            // if poll has not been entered yet.
            waiter->waiting = true;
            pollfd wait{fd, POLLIN, 0};
            int ready = lwip_poll(&wait, 1, 30000);
            char buffer[32] = {};
            // A poll that timed out or failed leaves received empty, which fails the checks after
            // the join.
            ssize_t got = ready == 1 ? lwip_recv(fd, buffer, sizeof(buffer), 0) : -1;
            if(got > 0) waiter->received.assign(buffer, (size_t)got);
            lwip_close(fd);
            return 0;
        }, &waiters[i]);
        tavi_thread_start(threads[i]);
    }
    zuvotest::run_on_thread([&] {
        SocketThread socket_thread;
        // The sender waits until both sockets are bound before sending anything.
        ASSERT_TRUE(zuvotest::wait_on_kernel_clock([&] { return waiters[0].waiting && waiters[1].waiting; }, 30000, 5));
        int sender = lwip_socket(AF_INET, SOCK_DGRAM, 0);
        // The second waiter first: a wake-up that went to the wrong thread would leave one of them waiting.
        for(int i : {1, 0}) {
            sockaddr_in to = loopback(waiters[i].port);
            std::string text = "for " + std::to_string(waiters[i].port);
            lwip_sendto(sender, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        }
        lwip_close(sender);
    }, "Sender");
    for(TaviThread* thread : threads) {
        tavi_thread_join(thread);
        tavi_thread_free(thread);
    }
    // Each waiter must hold exactly the text addressed to its own port.
    EXPECT_EQ(waiters[0].received, "for 7201");
    EXPECT_EQ(waiters[1].received, "for 7202");
}

// The thread calls the socket layer without lwip_socket_thread_init, so the waiting poll has no
// semaphore and must stop the process with the message shown.
TEST_F(LwipGlueDeathTest, WaitingSocketCallOnAThreadWithoutItsSemaphoreStopsTheSystem) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(zuvotest::run_on_thread(
                    [] {
                        int fd = lwip_socket(AF_INET, SOCK_DGRAM, 0);
                        pollfd wait{fd, POLLIN, 0};
                        lwip_poll(&wait, 1, 1000);
                    },
                    "NoSemaphore"),
                ::testing::ExitedWithCode(TAVI_HOST_EXIT_CRASH),
                "Socket call on a thread without network_init_current_thread");
}

// ---------------------------------------------------------------------------
// The applications built with the stack

TEST_F(LwipGlue, MulticastDnsResponderProbesItsNameOnAnEthernetInterface) {
    zuvotest::run_on_thread([] {
        lwiptest::FakeEthernet ethernet({0x02, 0, 0, 0, 0, 0x22}, "192.168.10.2", "255.255.255.0");
        LOCK_TCPIP_CORE();
        mdns_resp_init();
        // The responder is attached to the fake interface under the core lock; it then sends its
        // probe frames on its own.
        ASSERT_EQ(mdns_resp_add_netif(ethernet.netif(), "zuvo", 120), ERR_OK);
        UNLOCK_TCPIP_CORE();
        // A probe: UDP from 5353 to 224.0.0.251:5353 asking about "zuvo.local".
        bool probed = false;
        // Reads sent frames until one is a probe or take_sent returns an empty frame;
        // announcements and other frames are skipped.
        for(lwiptest::Frame frame; !probed && !(frame = ethernet.take_sent(30000)).empty();) {
            const std::string text(frame.begin(), frame.end());
            // Frames of 42 bytes or less are rejected before any header byte is read; the name is
            // searched in length-prefixed label form.
            probed = frame.size() > 42 && frame[12] == 0x08 && frame[13] == 0x00 && frame[23] == 17 &&
                     frame[30] == 224 && frame[31] == 0 && frame[32] == 0 && frame[33] == 251 &&
                     frame[36] == 0x14 && frame[37] == 0xE9 && text.find("\x04zuvo\x05local") != std::string::npos;
        }
        EXPECT_TRUE(probed);
        LOCK_TCPIP_CORE();
        // Detached under the lock so no later test finds the responder still on a freed interface.
        mdns_resp_remove_netif(ethernet.netif());
        UNLOCK_TCPIP_CORE();
    }, "Mdns");
}

TEST_F(LwipGlue, ThroughputServerCountsWhatAClientSends) {
    struct Report {
        std::atomic<bool> done{false};
        // Starts as an abort type, so a test that never gets a report cannot see the DONE_SERVER
        // value by chance.
        enum lwiperf_report_type type = LWIPERF_TCP_ABORTED_LOCAL;
        uint32_t bytes = 0;
    };
    // Static because the report callback is a capture-less lambda and can only reach it this way.
    static Report report;
    zuvotest::run_on_thread([] {
        SocketThread socket_thread;
        LOCK_TCPIP_CORE();
        // Starting the server is a stack call and needs the core lock; the callback runs later
        // when the client's connection ends.
        void* server = lwiperf_start_tcp_server(IP_ADDR_ANY, 5001, [](void*, enum lwiperf_report_type type,
            const ip_addr_t*, u16_t, const ip_addr_t*, u16_t, u32_t bytes, u32_t, u32_t) {
            report.type = type;
            report.bytes = bytes;
            report.done = true;
        }, nullptr);
        UNLOCK_TCPIP_CORE();
        ASSERT_NE(server, nullptr);
        int fd = lwip_socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(5001);
        ASSERT_EQ(lwip_connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        // An iperf 2 client's settings (no test back to the client), then the data.
        std::string data(24, '\0');
        data += std::string(100000, 'x');
        size_t sent = 0;
        while(sent < data.size()) {
            ssize_t n = lwip_send(fd, data.data() + sent, data.size() - sent, 0);
            ASSERT_GT(n, 0);
            sent += (size_t)n;
        }
        // Closing the connection is what ends the server's test and triggers the report.
        lwip_close(fd);
        EXPECT_TRUE(zuvotest::wait_on_kernel_clock([] { return report.done.load(); }, 30000, 5));
        EXPECT_EQ(report.type, LWIPERF_TCP_DONE_SERVER);
        // The server's own count leaves out the segment that carried the settings.
        EXPECT_GT(report.bytes, 90000u);
        // The count can be at most the 100024 bytes sent and must exceed 90000.
        EXPECT_LE(report.bytes, data.size());
        LOCK_TCPIP_CORE();
        // The server is stopped under the lock so its listening port is released for later runs.
        lwiperf_abort(server);
        UNLOCK_TCPIP_CORE();
    }, "Iperf");
}

} // namespace
