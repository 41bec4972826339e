// The device on the simulator's Wi-Fi, black box: the saved network is joined at boot with DHCP, a wrong
// passphrase and a silent DHCP server keep the saved network, the link is lost and comes back, a storm of
// reports stalls nothing, and a client on this machine reaches the device's port 80 through the forward.
#include "process_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using processtest::Process;
using processtest::Rig;

constexpr int kJoinMs = 60000; // a loaded machine, DHCP's own retries included

// Binding to port 0 lets the kernel choose a free port, which getsockname reads back; the socket
// is closed at once, so the port is only free at that moment.
uint16_t free_tcp_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    close(fd);
    return ntohs(a.sin_port);
}

// The state directory's copy of the device's saved Wi-Fi settings; the tests seed it before boot
// and read it back to see what the device kept.
std::string settings_path(const Rig& rig) {
    return rig.dir + "/sdcard/external/apps_data/wifi/settings.json";
}

// The ssid and passphrase go into the JSON as they are, with no escaping, so they must not hold
// quotes or backslashes; it has to run before start_device so that boot finds the saved network.
void seed_settings(const Rig& rig, const std::string& ssid, const std::string& passphrase) {
    std::filesystem::create_directories(std::filesystem::path(settings_path(rig)).parent_path());
    std::ofstream(settings_path(rig))
        << R"({"version":1,"values":{"credentials":{"ssid":")" << ssid << R"(","passphrase":")" << passphrase
        << R"(","security":"wpa2"},"ip_config":{"management":"dhcp","type":"v4","ipv4":{"address":"0.0.0.0",)"
        << R"("mask":"0.0.0.0","gateway":"0.0.0.0"},"ipv6":{"local":"","global":"","gateway":""}}}})";
}

// Gives an empty string when the file cannot be opened.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One HTTP GET to 127.0.0.1:port; the reply, or "" when the connection failed.
std::string http_get(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A ten-second receive timeout bounds each recv, so a forward that accepts the connection but
    // never answers cannot hang the test.
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    std::string reply;
    if(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        // HTTP/1.0 has the server close the connection after the reply, which ends the recv loop
        // with 0; MSG_NOSIGNAL turns a peer that already closed into a failed send rather than
        // SIGPIPE.
        const std::string request = "GET / HTTP/1.0\r\nHost: device\r\n\r\n";
        if(send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[2048];
            ssize_t n;
            while((n = recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    return reply;
}

// The simulator with a forward to the device's port 80 and a capture of the Wi-Fi frames from the start.
struct WifiRig : Rig {
    // Chosen once at construction, so the forward and http_get use the same port.
    uint16_t http_port = free_tcp_port();

    void start_coproc_with(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{ZUVO_COPROC_BIN, "--socket", socket, "--forward",
            "127.0.0.1:" + std::to_string(http_port) + ":80", "--pcap", "wifi.pcap"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        coproc = std::make_unique<Process>(argv);
        // Returning only once the control socket exists lets ctl calls right after start-up reach
        // the simulator.
        EXPECT_TRUE(processtest::wait_until([&] { return access(control_path.c_str(), F_OK) == 0; }));
    }

    bool joined() {
        // The match includes the line breaks and tabs of the device's connection report, so the
        // SSID and the address must come in exactly this layout.
        return device->wait_for("Connection success\r\n\tSSID:\t\tzuvo-sim\r\n\tIPv4 address:\t10.0.2.15", kJoinMs);
    }

    // The captured frames' lengths (pcap record headers), once the capture is closed.
    std::vector<uint32_t> captured_lengths() {
        // Stopping the capture first flushes and closes the file, so no record is read
        // half-written.
        EXPECT_TRUE(ctl("pcap stop").starts_with("ok"));
        const std::string pcap = read_file(dir + "/wifi.pcap");
        std::vector<uint32_t> lengths;
        // A pcap file has a 24-byte global header, then per frame a 16-byte record header whose
        // third field (offset 8) is the stored length, followed by that many bytes; a first length
        // of 342 puts the next record at 24+16+342=382. The field is read in host byte order.
        for(size_t at = 24; at + 16 <= pcap.size();) {
            uint32_t length;
            std::memcpy(&length, pcap.data() + at + 8, 4);
            lengths.push_back(length);
            at += 16 + length;
        }
        return lengths;
    }
};

TEST(WifiProcess, SavedNetworkIsJoinedAtBootAndPort80IsReachedThroughTheForward) {
    WifiRig rig;
    seed_settings(rig, "zuvo-sim", "zuvo-sim-pass");
    rig.start_coproc_with();
    rig.start_device();
    ASSERT_TRUE(rig.joined());
    EXPECT_TRUE(rig.device->contains("[WifiSrv] \033[0mConnecting to \"zuvo-sim\""));
    EXPECT_FALSE(rig.device->contains("zuvo-sim-pass"));

    std::string reply;
    // The assignment inside the lambda keeps the last reply, so a failure message shows what
    // actually came back.
    EXPECT_TRUE(processtest::wait_until([&] { return (reply = http_get(rig.http_port)).starts_with("HTTP/1."); }))
        << reply;

    // The DHCP exchange is in the capture; no frame is larger than a link frame carries.
    const std::vector<uint32_t> lengths = rig.captured_lengths();
    ASSERT_FALSE(lengths.empty());
    for(uint32_t length : lengths) EXPECT_LE(length, 1019u);
    // Standard error is discarded, so a missing tcpdump or an unreadable file leaves dump empty.
    const std::string cmd = "tcpdump -n -r " + rig.dir + "/wifi.pcap 2>/dev/null";
    std::string dump;
    if(FILE* pipe = popen(cmd.c_str(), "r")) {
        char line[512];
        while(fgets(line, sizeof line, pipe)) dump += line;
        pclose(pipe);
    }
    // The frame-length checks above have already run by the time this skip happens, so they still
    // count.
    if(dump.empty()) GTEST_SKIP() << "tcpdump is not available to read the capture";
    EXPECT_NE(dump.find("BOOTP/DHCP, Request"), std::string::npos) << dump;
    EXPECT_NE(dump.find("BOOTP/DHCP, Reply"), std::string::npos) << dump;
}

TEST(WifiProcess, WrongPassphraseFailsTheJoinAndKeepsTheSavedNetwork) {
    WifiRig rig;
    seed_settings(rig, "zuvo-sim", "not-the-passphrase");
    rig.start_coproc_with();
    rig.start_device();
    ASSERT_TRUE(rig.device->wait_for("[WifiSrv] \033[0mRequest type: 2 failed with status: 7"));
    EXPECT_FALSE(rig.device->contains("Connection success"));
    // A failed join must leave the saved credentials on disk, wrong passphrase included.
    EXPECT_NE(read_file(settings_path(rig)).find("not-the-passphrase"), std::string::npos);
}

TEST(WifiProcess, SilentDhcpFailsAfterTheWaitAndKeepsTheSavedNetwork) {
    WifiRig rig;
    seed_settings(rig, "zuvo-sim", "zuvo-sim-pass");
    rig.start_coproc_with();
    // DHCP is switched off before the device boots, so its first exchange goes unanswered.
    ASSERT_EQ(rig.ctl("dhcp off"), "ok");
    rig.start_device();
    ASSERT_TRUE(rig.device->wait_for("Waiting for IP configuration"));
    ASSERT_TRUE(rig.device->wait_for("[WifiSrv] \033[0mFailed to receive IP configuration", kJoinMs));
    // The co-processor is told to let go.
    EXPECT_TRUE(processtest::wait_until([&] { return rig.ctl("wifi status").find("\"link\":\"idle\"") != std::string::npos; }));
    EXPECT_NE(read_file(settings_path(rig)).find("\"ssid\":\"zuvo-sim\""), std::string::npos);
}

TEST(WifiProcess, LostLinkIsFollowedAndRecovered) {
    WifiRig rig;
    seed_settings(rig, "zuvo-sim", "zuvo-sim-pass");
    rig.start_coproc_with();
    rig.start_device();
    ASSERT_TRUE(rig.joined());
    ASSERT_EQ(rig.ctl("wifi lose"), "ok");
    ASSERT_TRUE(rig.device->wait_for("[WifiSrv] \033[0mDisconnected from \"zuvo-sim\", trying to reconnect"));
    ASSERT_EQ(rig.ctl("wifi recover"), "ok");
    ASSERT_TRUE(rig.device->wait_for("[WifiSrv] \033[0mReconnected to \"zuvo-sim\""));
    EXPECT_TRUE(processtest::wait_until(
        [&] { return rig.device->output().find("Connection success") != rig.device->output().rfind("Connection success"); },
        kJoinMs));
    std::string reply;
    EXPECT_TRUE(processtest::wait_until([&] { return (reply = http_get(rig.http_port)).starts_with("HTTP/1."); }));

    // The co-processor giving up is a lost link: the device stays disconnected and keeps the network.
    ASSERT_EQ(rig.ctl("wifi give-up"), "ok");
    ASSERT_TRUE(rig.device->wait_for("[WifiSrv] \033[0mDisconnected from \"zuvo-sim\"\r\n"));
    // After the give-up, the saved passphrase must still be on disk.
    EXPECT_NE(read_file(settings_path(rig)).find("zuvo-sim-pass"), std::string::npos);
}

// With DHCP held back, the simulator floods the device with reports; a button click must still
// reach the input layer, and once DHCP comes back the join must still finish.
TEST(WifiProcess, ReportStormDuringDhcpStallsNeitherKeysNorTheLink) {
    WifiRig rig;
    seed_settings(rig, "zuvo-sim", "zuvo-sim-pass");
    rig.start_coproc_with();
    ASSERT_EQ(rig.ctl("dhcp off"), "ok");
    rig.start_device();
    ASSERT_TRUE(rig.device->wait_for("Waiting for IP configuration"));
    ASSERT_TRUE(rig.ctl("wifi storm 3000").starts_with("ok"));
    ASSERT_EQ(rig.ctl("click start"), "ok");
    EXPECT_TRUE(rig.device->wait_for("key: InputKeyStart type: InputTypeRelease"));
    ASSERT_EQ(rig.ctl("dhcp on"), "ok");
    EXPECT_TRUE(rig.joined());
    EXPECT_FALSE(rig.device->contains("Unrecoverable error"));
}

} // namespace
