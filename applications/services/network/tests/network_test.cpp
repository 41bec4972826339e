// The network service: the stack's start at boot, the per-thread socket set-up, and netstat against real
// sockets on the loopback interface (and one connection that never completes, on a fake interface).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "lwip/sockets.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "lwip_test_support.h"
#include "netstat.h"
#include "network.h"
#include "test_support/core.h"

namespace {

void start_network() {
    // The static is set up once per process, so the core and the start hook run only once across
    // all tests. A second run of the hook would fail its check that the record does not exist yet.
    static const bool started = [] {
        zuvotest::start_core_quiet();
        // The hook runs on its own thread instead of the test's thread.
        zuvotest::run_on_thread(network_on_system_start, "Hook thread");
        return true;
    }();
    (void)started;
}

class Network : public ::testing::Test {
protected:
    void SetUp() override {
        start_network();
    }
};

// What one netstat run wrote, with the check that nothing is written while the core lock is held.
struct Capture {
    std::string text;
    size_t writes_under_core_lock = 0;
    size_t pages = 0;
    // 0 means the run is never asked to stop.
    size_t stop_after_pages = 0; // continuous mode: ask to stop once this many pages are complete
    // Example: 3 makes the third write report a broken output.
    size_t break_after_writes = 0; // the output goes away after this many writes (0: never)
    size_t writes = 0;
};

bool capture_write(const char* text, size_t size, void* context) {
    auto* capture = static_cast<Capture*>(context);
    // Counts writes made by the thread that holds the core lock; netstat must print only after
    // letting go of it.
    if(tavi_mutex_get_owner(lock_tcpip_core) == tavi_thread_get_current_id()) capture->writes_under_core_lock++;
    capture->text.append(text, size);
    capture->writes++;
    // netstat writes the clear-below code as its own call at the end of each continuous page, so
    // seeing it counts one page.
    if(std::string(text, size) == "\033[0J") capture->pages++;
    // The counter is raised before the test, so the write numbered break_after_writes is the first
    // to return false.
    return capture->break_after_writes == 0 || capture->writes < capture->break_after_writes;
}

bool capture_interrupted(void* context) {
    auto* capture = static_cast<Capture*>(context);
    return capture->stop_after_pages != 0 && capture->pages >= capture->stop_after_pages;
}

// The capture is passed by value, used as the writer's context, and returned with what was
// written.
Capture netstat(std::vector<const char*> arguments, Capture capture = {}) {
    netstat_run(capture_write, &capture, (int)arguments.size(), arguments.data(), capture_interrupted);
    return capture;
}

// Any text after the last CRLF is dropped.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for(size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

// The erase codes are removed first so they do not stick to the last field. A UDP row, with its
// empty state, splits into five fields.
std::vector<std::string> fields_of(const std::string& line) {
    std::string clean = line;
    const std::string erase = "\033[0K";
    for(size_t at; (at = clean.find(erase)) != std::string::npos;) clean.erase(at, erase.size());
    std::istringstream stream(clean);
    std::vector<std::string> fields;
    for(std::string field; stream >> field;) fields.push_back(field);
    return fields;
}

// The rows (split into fields) whose local address is this one.
std::vector<std::vector<std::string>> rows_with_local(const std::string& text, const std::string& local) {
    std::vector<std::vector<std::string>> rows;
    for(const std::string& line : lines_of(text)) {
        std::vector<std::string> fields = fields_of(line);
        // Field 3 is the local address column; the header's field 3 is "Local", so the header
        // never matches.
        if(fields.size() >= 5 && fields[3] == local) rows.push_back(fields);
    }
    return rows;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    // sin_len is part of lwIP's sockaddr_in.
    address.sin_len = sizeof(address);
    address.sin_family = AF_INET;
    address.sin_port = lwip_htons(port);
    address.sin_addr.s_addr = PP_HTONL(INADDR_LOOPBACK);
    return address;
}

// Each test uses its own ports so sockets from other tests do not match its rows.
int tcp_listener(uint16_t port) {
    int fd = lwip_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(port);
    EXPECT_EQ(lwip_bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(lwip_listen(fd, 4), 0);
    return fd;
}

int tcp_client(uint16_t port) {
    int fd = lwip_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(port);
    // A blocking connect to a loopback listener returns once the handshake is complete, even
    // before the server accepts.
    EXPECT_EQ(lwip_connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    return fd;
}

// Column widths follow the %-6s and %-22s fields of print_connections.
constexpr const char* kConnectionHeader =
    "Proto  Recv-Q Send-Q Local Address          Foreign Address        State\033[0K";
constexpr const char* kPoolHeader = "Pool                   Used  Total Watermark Errors  %Util\033[0K";
// A copy of the usage text, so the help output can be checked byte for byte.
constexpr const char* kUsage =
    "Usage: netstat [options]\r\n"
    "Print network stack state.\r\n"
    "  -c, --continuous  redraw every second until interrupted\r\n"
    "  -s, --stats       print the memory pools instead of the connections\r\n"
    "  -h, --help        print this help\r\n";

// ---------------------------------------------------------------------------
// The service

TEST_F(Network, StartHookCreatesTheRecordOnceTheStackRuns) {
    // The record exists as soon as the start hook has returned.
    EXPECT_TRUE(tavi_record_exists(RECORD_NETWORK));
    // The stack answers at once: a socket on the loopback address works from any thread.
    zuvotest::run_on_thread([] {
        network_init_current_thread();
        int fd = tcp_listener(8701);
        EXPECT_GE(fd, 0);
        lwip_close(fd);
        network_deinit_current_thread();
    }, "User");
}

TEST_F(Network, ThreadSetUpCreatesAndFreesTheThreadsSocketSemaphore) {
    zuvotest::run_on_thread([] {
        TaviThreadId self = tavi_thread_get_current_id();
        network_init_current_thread();
        // Thread-local slot 0 holds the thread's socket semaphore between init and deinit.
        EXPECT_NE(tavi_thread_local_storage_pointer_get(self, 0), nullptr);
        network_deinit_current_thread();
        EXPECT_EQ(tavi_thread_local_storage_pointer_get(self, 0), nullptr);
    }, "User");
}

// ---------------------------------------------------------------------------
// netstat: arguments

struct ArgumentCase {
    std::vector<const char*> arguments;
    std::string expected_start; // what the output starts with
    bool exact; // the whole output
};

TEST_F(Network, NetstatArguments) {
    // Exact cases compare the whole output. The other cases compare only the header, since the
    // rows below it depend on the stack's state.
    const ArgumentCase cases[] = {
        {{"-h"}, kUsage, true},
        {{"--help"}, kUsage, true},
        {{"-x"}, std::string("Unknown argument: -x\r\n") + kUsage, true},
        {{"-s", "--bogus"}, std::string("Unknown argument: --bogus\r\n") + kUsage, true},
        {{}, std::string(kConnectionHeader) + "\r\n", false},
        {{"-s"}, std::string(kPoolHeader) + "\r\n", false},
        {{"--stats"}, std::string(kPoolHeader) + "\r\n", false},
    };
    zuvotest::run_on_thread([&] {
        for(const ArgumentCase& test : cases) {
            std::string joined;
            for(const char* argument : test.arguments) joined += std::string(argument) + " ";
            // Labels any failure with the arguments of that case.
            SCOPED_TRACE(joined);
            Capture capture = netstat(test.arguments);
            if(test.exact) {
                EXPECT_EQ(capture.text, test.expected_start);
            } else {
                EXPECT_EQ(capture.text.substr(0, test.expected_start.size()), test.expected_start);
            }
        }
    }, "Netstat");
}

// ---------------------------------------------------------------------------
// netstat: the connection table

TEST_F(Network, NetstatListsListenersConnectionsAndUdpSockets) {
    zuvotest::run_on_thread([] {
        network_init_current_thread();
        int listener = tcp_listener(8711);
        // Two connections the server has not accepted yet: the listener's receive queue.
        int first = tcp_client(8711);
        // The two connections complete but are not accepted, so the listener shows 2 pending.
        int second = tcp_client(8711);
        int udp = lwip_socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in udp_local = loopback(8712);
        ASSERT_EQ(lwip_bind(udp, reinterpret_cast<sockaddr*>(&udp_local), sizeof(udp_local)), 0);
        sockaddr_in udp_peer = loopback(8713);
        ASSERT_EQ(lwip_connect(udp, reinterpret_cast<sockaddr*>(&udp_peer), sizeof(udp_peer)), 0);

        Capture capture = netstat({});
        EXPECT_EQ(capture.writes_under_core_lock, 0u);
        std::vector<std::string> lines = lines_of(capture.text);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], kConnectionHeader);

        std::vector<std::vector<std::string>> listeners;
        for(const auto& row : rows_with_local(capture.text, "127.0.0.1:8711")) {
            if(row.back() == "LISTEN") listeners.push_back(row);
        }
        ASSERT_EQ(listeners.size(), 1u);
        EXPECT_EQ(listeners[0], (std::vector<std::string>{"tcp", "2", "0", "127.0.0.1:8711", "0.0.0.0:*", "LISTEN"}));

        // Each client's connection, from both ends.
        size_t established = 0;
        for(const std::string& line : lines) {
            std::vector<std::string> fields = fields_of(line);
            if(fields.size() == 6 && fields[0] == "tcp" && fields[5] == "ESTABLISHED" &&
               (fields[3] == "127.0.0.1:8711" || fields[4] == "127.0.0.1:8711")) {
                established++;
            }
        }
        // Two connections, each seen from the client's control block and from the server's, make 4
        // rows.
        EXPECT_EQ(established, 4u);

        auto udp_rows = rows_with_local(capture.text, "127.0.0.1:8712");
        ASSERT_EQ(udp_rows.size(), 1u);
        // Five fields, because a UDP row has no state.
        EXPECT_EQ(udp_rows[0], (std::vector<std::string>{"udp", "0", "0", "127.0.0.1:8712", "127.0.0.1:8713"}));
        // The exact line: columns as wide as the header's.
        for(const std::string& line : lines) {
            if(line.find("127.0.0.1:8712") != std::string::npos) {
                // "udp" is padded to six characters, the queues to six, and the addresses to 22.
                // The empty state leaves the trailing spaces before the erase code.
                EXPECT_EQ(line, "udp    0      0      127.0.0.1:8712         127.0.0.1:8713         \033[0K");
            }
        }

        for(int fd : {udp, second, first, listener}) lwip_close(fd);
        network_deinit_current_thread();
    }, "Netstat");
}

// A connection whose SYN is never answered: its SYN counts one byte in the send queue.
TEST_F(Network, NetstatCountsAnUnansweredSynInTheSendQueue) {
    zuvotest::run_on_thread([] {
        network_init_current_thread();
        lwiptest::FakeEthernet ethernet({0x02, 0, 0, 0, 0, 0x12}, "192.168.9.2", "255.255.255.0");
        int fd = lwip_socket(AF_INET, SOCK_STREAM, 0);
        int flags = lwip_fcntl(fd, F_GETFL, 0);
        // Non-blocking, so connect returns -1 at once while the SYN stays queued toward a peer
        // that never answers.
        lwip_fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        sockaddr_in peer{};
        peer.sin_len = sizeof(peer);
        peer.sin_family = AF_INET;
        peer.sin_port = lwip_htons(80);
        peer.sin_addr.s_addr = lwiptest::ip4("192.168.9.1").addr;
        EXPECT_EQ(lwip_connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)), -1);

        Capture capture = netstat({});
        bool found = false;
        for(const std::string& line : lines_of(capture.text)) {
            std::vector<std::string> fields = fields_of(line);
            if(fields.size() == 6 && fields[4] == "192.168.9.1:80") {
                found = true;
                EXPECT_EQ(fields[0], "tcp");
                EXPECT_EQ(fields[1], "0");
                // Send queue 1 is the SYN alone, counted by TCP_TCPLEN.
                EXPECT_EQ(fields[2], "1");
                // The local port is chosen by the stack, so only the address prefix is checked.
                EXPECT_EQ(fields[3].rfind("192.168.9.2:", 0), 0u) << fields[3];
                EXPECT_EQ(fields[5], "SYN-SENT");
            }
        }
        EXPECT_TRUE(found) << capture.text;
        lwip_close(fd);
        network_deinit_current_thread();
    }, "Netstat");
}

// netstat copies the lists under the core lock: started while another thread holds the lock, it waits, and
// then shows what that thread added before letting go.
TEST_F(Network, NetstatReadsTheListsOnlyUnderTheCoreLock) {
    zuvotest::run_on_thread([] {
        // Static so that the captureless lambda, which is passed as a plain function pointer, can
        // reach it.
        static Capture capture;
        // The lock is taken before the reader starts, so the reader must wait for it.
        LOCK_TCPIP_CORE();
        TaviThread* reader = tavi_thread_alloc_ex("NetstatRun", 4096, [](void*) -> int32_t {
            capture = netstat({});
            return 0;
        }, nullptr);
        // Returns once the reader has blocked (on the lock) or finished (had it not taken the lock).
        tavi_thread_start(reader);
        // The raw TCP API calls below run with the core lock already held.
        struct tcp_pcb* pcb = tcp_new();
        ASSERT_NE(pcb, nullptr);
        ASSERT_EQ(tcp_bind(pcb, IP4_ADDR_ANY, 8721), ERR_OK);
        struct tcp_pcb* listener = tcp_listen(pcb);
        ASSERT_NE(listener, nullptr);
        // Releasing the lock lets the blocked reader copy the lists, which now include the new
        // listener.
        UNLOCK_TCPIP_CORE();
        tavi_thread_join(reader);
        tavi_thread_free(reader);
        EXPECT_EQ(rows_with_local(capture.text, "0.0.0.0:8721").size(), 1u) << capture.text;
        // The raw listener is closed under the core lock, like the calls that created it.
        LOCK_TCPIP_CORE();
        tcp_close(listener);
        UNLOCK_TCPIP_CORE();
    }, "Holder");
}

// ---------------------------------------------------------------------------
// netstat: pools and continuous mode

TEST_F(Network, NetstatStatsShowPoolUse) {
    zuvotest::run_on_thread([] {
        network_init_current_thread();
        int sockets[3];
        // Each TCP socket takes a control block from the TCP_PCB pool, so at least 3 are in use.
        for(int& fd : sockets) fd = lwip_socket(AF_INET, SOCK_STREAM, 0);
        Capture capture = netstat({"--stats"});
        EXPECT_EQ(capture.writes_under_core_lock, 0u);
        bool found = false;
        for(const std::string& line : lines_of(capture.text)) {
            std::vector<std::string> fields = fields_of(line);
            if(fields.size() != 6 || fields[0] != "TCP_PCB") continue;
            found = true;
            const unsigned long used = std::stoul(fields[1]);
            const unsigned long total = std::stoul(fields[2]);
            EXPECT_GE(used, 3u);
            EXPECT_EQ(total, (unsigned long)MEMP_NUM_TCP_PCB);
            // The watermark is the highest use seen, so it can be no lower than the current use.
            EXPECT_GE(std::stoul(fields[3]), used);
            // Uses the same integer division as print_pools.
            EXPECT_EQ(std::stoul(fields[5]), used * 100 / total);
        }
        EXPECT_TRUE(found) << capture.text;
        for(int fd : sockets) lwip_close(fd);
        network_deinit_current_thread();
    }, "Netstat");
}

TEST_F(Network, NetstatContinuousRedrawsWholePagesUntilInterrupted) {
    zuvotest::run_on_thread([] {
        Capture settings;
        // The run is asked to stop once two pages are complete; the check during the following
        // wait returns before a third page starts.
        settings.stop_after_pages = 2;
        Capture capture = netstat({"-c"}, settings);
        EXPECT_EQ(capture.pages, 2u);
        const std::string page_start = std::string("\033[1;1H") + kConnectionHeader;
        EXPECT_EQ(capture.text.substr(0, page_start.size()), page_start);
        // The second page's cursor-home follows directly on the first page's clear.
        size_t second = capture.text.find("\033[0J\033[1;1H");
        EXPECT_NE(second, std::string::npos);
        // The output ends with the clear of the last page.
        EXPECT_EQ(capture.text.substr(capture.text.size() - 4), "\033[0J");
    }, "Netstat");
}

TEST_F(Network, NetstatContinuousEndsWhenTheOutputGoesAway) {
    zuvotest::run_on_thread([] {
        Capture settings;
        settings.break_after_writes = 3;
        Capture capture = netstat({"--continuous", "--stats"}, settings);
        // With stats, the writes are cursor-home, the header and the first pool row. The third
        // write reports a broken output, after which nothing more is written and the loop ends.
        EXPECT_EQ(capture.writes, 3u);
    }, "Netstat");
}

} // namespace
