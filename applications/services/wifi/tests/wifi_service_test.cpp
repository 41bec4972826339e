// The Wi-Fi service against a scripted co-processor on a real link and a fake network interface, with the
// storage service under its settings. Each test runs in its own process, as the link needs.
#include "link_test_support.h"

#include <sdcard_host.h>
#include <storage.h>
#include <toolbox/json_hooks.h>

#include <array>
#include <atomic>
#include <fstream>
#include <set>
#include <sstream>

#include "wifi_fake_coproc.h"
#include "wifi_i.h"

namespace {

using linktest::Peer;
using wifitest::FakeCoproc;
using wifitest::kMac;
using wifitest::Request;
// The address the fake interface reports as its configuration; the tests compare published and
// logged addresses with it.
const uint8_t kDhcpAddress[4] = {10, 0, 2, 15};

// Long enough never to fire on a loaded machine unless a test means it to.
constexpr WifiTimeouts kPatient = {15000, 15000, 15000, 15000, 15000, 500, 5000};

// ---- the fake interface ---------------------------------------------------------------------------------

struct FakeNet {
    // Atomic fields, because the service thread, the fake DHCP thread and the test thread all
    // touch them.
    std::atomic<Wifi*> wifi{nullptr};
    std::atomic<int> inits{0}, ups{0}, downs{0}, disarms{0};
    std::atomic<bool> is_up{false}, has_address{false};
    // Makes a dynamic bring-up leave no answer pending, so the service's DHCP timer has to end the
    // wait.
    std::atomic<bool> dhcp_silent{false};
    // Picked up by fake_dhcp_thread; a test may also set it itself, to answer late.
    std::atomic<bool> dhcp_pending{false};
    // The mode of the last bring-up, which get_ip_config reports back.
    std::atomic<bool> dynamic{false};
    // Reports an address at once without having one, as a late callback of an earlier bring-up would.
    std::atomic<bool> stale_callback_on_up{false};
    // Holds the service thread inside up() until released.
    std::mutex hold_mu;
    std::condition_variable hold_cv;
    bool hold = false;
    // True while the service thread is parked in up(), so a test can wait until it is held.
    std::atomic<bool> holding{false};
    // Filled from Init's payload; the first test compares it with the fake co-processor's kMac.
    uint8_t mac[6] = {};

    static FakeNet& get() {
        // Created on the heap and never deleted, so no destructor runs at exit while threads may
        // still use it.
        static FakeNet* net = new FakeNet();
        return *net;
    }
    void release() {
        // Clearing hold under the mutex and then notifying wakes up(), which waits on this same
        // condition.
        std::lock_guard lock(hold_mu);
        hold = false;
        hold_cv.notify_all();
    }
};

const WifiNetOps kFakeOps = {
    [](Wifi* wifi, const uint8_t mac[6]) {
        // The init hook: keeps the service pointer for the DHCP thread and the MAC the service
        // passes in.
        FakeNet& net = FakeNet::get();
        net.wifi = wifi;
        std::memcpy(net.mac, mac, 6);
        net.inits++;
    },
    [](Wifi* wifi, const WifiIpConfig* config) {
        FakeNet& net = FakeNet::get();
        {
            std::unique_lock lock(net.hold_mu);
            // Holding mirrors hold before the wait starts, so a test sees the thread parked before
            // it sends anything.
            net.holding = net.hold;
            net.hold_cv.wait(lock, [&] { return !net.hold; });
            net.holding = false;
        }
        net.ups++;
        net.is_up = true;
        net.dynamic = config->mgmt == WifiIpManagementDynamic;
        // A static configuration is done at once, with an address in place and no DHCP wait.
        if(!net.dynamic) {
            net.has_address = true;
            return WifiNetUpDone;
        }
        // The stale report comes while has_address is still false, so the service must ignore it.
        if(net.stale_callback_on_up) wifi_net_address_supplied(wifi);
        // Unless silent, the fake DHCP thread answers this bring-up a few milliseconds later.
        net.dhcp_pending = !net.dhcp_silent;
        return WifiNetUpPending;
    },
    [](Wifi*) { FakeNet::get().disarms++; },
    [](Wifi*) -> bool { return FakeNet::get().has_address; },
    [](Wifi*) {
        // The down hook: clears the link, the address and any pending answer.
        FakeNet& net = FakeNet::get();
        net.downs++;
        net.is_up = false;
        net.has_address = false;
        net.dhcp_pending = false;
    },
    [](Wifi*, WifiIpConfig* config) {
        // Always reports kDhcpAddress, whatever the caller asked for, so a connected record shows
        // 10.0.2.15.
        std::memset(config, 0, sizeof(*config));
        config->mgmt = FakeNet::get().dynamic ? WifiIpManagementDynamic : WifiIpManagementStatic;
        std::memcpy(config->ip4.address, kDhcpAddress, 4);
    },
};

// The DHCP server of the fake: answers a pending bring-up from a firmware thread, as the stack's thread does.
int32_t fake_dhcp_thread(void*) {
    FakeNet& net = FakeNet::get();
    while(true) {
        // The exchange answers each pending bring-up once. has_address is set first, so the
        // service's address check passes when the event runs.
        if(net.dhcp_pending.exchange(false)) {
            net.has_address = true;
            wifi_net_address_supplied(net.wifi);
        }
        tavi_delay_ms(5);
    }
    return 0;
}

// ---- the fixture ----------------------------------------------------------------------------------------

WifiTimeouts g_timeouts = kPatient;

class WifiServiceTest : public linktest::LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        // The parent process only supervises; storage, the card directory and the DHCP thread
        // exist only in the child process that runs the test.
        if(!linktest::is_child()) return;
        json_hooks_init();
        card_dir_ = linktest::temp_dir();
        SdCard* card = sdcard_alloc(card_dir_.c_str());
        sdcard_set_default(card);
        storage_ = zuvotest::start_service<Storage>(storage_srv, "StorageSrv", 16384, RECORD_STORAGE, "storage");
        zuvotest::start_thread(fake_dhcp_thread, "FakeDhcp", 2048);
    }

    // The link, the co-processor and the service; the record once the link is up.
    Wifi* start(const WifiTimeouts& timeouts = kPatient) {
        // Must be set before the service thread starts, because wifi_srv_run copies the timeouts
        // once when it begins.
        g_timeouts = timeouts;
        Peer& peer = Peer::start(socket_, Peer::Mode::Raw);
        peer_ = &peer;
        coproc_ = new FakeCoproc(peer);
        linktest::start_service("IntercomSrv", "intercom", intercom_srv);
        zuvotest::start_thread([](void*) -> int32_t { return wifi_srv_run(&kFakeOps, &g_timeouts); }, "WifiSrv",
            4096, "wifi");
        wifi_ = static_cast<Wifi*>(tavi_record_open(RECORD_WIFI));
        return wifi_;
    }

    void seed_settings(const std::string& ssid, const std::string& passphrase = "secret-pass") {
        // A settings file holding only this SSID and passphrase, WPA2 and DHCP; the IPv6 fields
        // hold placeholders.
        const std::string content = R"({"version":1,"values":{"credentials":{"ssid":")" + ssid +
                                    R"(","passphrase":")" + passphrase +
                                    R"(","security":"wpa2"},"ip_config":{"management":"dhcp","type":"v4",)"
                                    R"("ipv4":{"address":"0.0.0.0","mask":"0.0.0.0","gateway":"0.0.0.0"},)"
                                    R"("ipv6":{"local":"x","global":"x","gateway":"x"}}}})";
        linktest::on_thread([&] {
            // The directories are made first so the file can be written; writing a file that
            // already exists replaces the stored network.
            storage_simply_mkdir(storage_, "/ext/apps_data");
            storage_simply_mkdir(storage_, "/ext/apps_data/wifi");
            ASSERT_TRUE(storage_simply_write_entire_file(
                storage_, "/ext/apps_data/wifi/settings.json", content.data(), content.size()));
        });
    }

    std::string settings_text() {
        std::string content;
        linktest::on_thread([&] {
            File* file = storage_file_alloc(storage_);
            if(storage_file_open(file, "/ext/apps_data/wifi/settings.json", FSAM_READ, FSOM_OPEN_EXISTING)) {
                // Sized from the file, then cut to the bytes actually read; left empty when the
                // file cannot be opened.
                content.resize(storage_file_size(file));
                content.resize(storage_file_read(file, content.data(), content.size()));
            }
            storage_file_free(file);
        });
        return content;
    }

    // The saved SSID ("" for none), as the file holds it.
    std::string saved_ssid() {
        const std::string text = settings_text();
        // "<no file>" stands for any text without an ssid key. The value starts after the next
        // quote: for "ssid":\t"Office", the 7 is the key's length and the result is Office.
        size_t at = text.find("\"ssid\":");
        if(at == std::string::npos) return "<no file>";
        at = text.find('"', at + 7);
        return text.substr(at + 1, text.find('"', at + 1) - at - 1);
    }

    WifiInfo info() {
        WifiInfo out{};
        // Read through on_thread, like every other call into the service here.
        linktest::on_thread([&] { wifi_get_info(wifi_, &out); });
        return out;
    }

    bool wait_state(WifiState state) {
        return linktest::wait_until([&] { return info().state == state; });
    }

    WifiStatus connect(const std::string& ssid, WifiIpManagement mgmt = WifiIpManagementDynamic) {
        WifiCredentials credentials = {};
        // Copies at most one byte less than the field, so a long SSID still ends with a
        // terminator.
        std::strncpy(credentials.ssid, ssid.c_str(), sizeof(credentials.ssid) - 1);
        std::strcpy(credentials.passphrase, "hunter2-hunter2");
        credentials.security_mode = WifiSecurityModeWpa2;
        WifiIpConfig config = {};
        config.mgmt = mgmt;
        const uint8_t address[4] = {192, 168, 7, 9};
        std::memcpy(config.ip4.address, address, 4);
        // WifiStatusMax stays in place if the call never writes a status.
        WifiStatus status = WifiStatusMax;
        linktest::on_thread([&] { status = wifi_connect(wifi_, &credentials, &config); });
        return status;
    }

    WifiStatus disconnect() {
        WifiStatus status = WifiStatusMax;
        linktest::on_thread([&] { status = wifi_disconnect(wifi_); });
        return status;
    }

    FakeNet& net() {
        return FakeNet::get();
    }

    std::string card_dir_;
    Storage* storage_ = nullptr;
    Peer* peer_ = nullptr;
    FakeCoproc* coproc_ = nullptr;
    Wifi* wifi_ = nullptr;
};

// ---- start-up and the saved network -------------------------------------------------------------------------

TEST_F(WifiServiceTest, WithoutASavedNetworkTheServiceWaitsDisconnected) {
    LINK_TEST_IN_OWN_PROCESS();
    start();
    // Waits for the log line rather than a state, since the saved-network step runs only after
    // Init has succeeded.
    ASSERT_TRUE(log().wait_for("[WifiSrv] \033[0mNo SSID specified"));
    const WifiInfo now = info();
    EXPECT_EQ(now.state, WifiStateDisconnected);
    // -99 is the value the service publishes for a cleared record.
    EXPECT_EQ(now.rssi, -99);
    EXPECT_EQ(net().inits, 1);
    // The MAC reached the interface from Init's answer.
    EXPECT_EQ(0, std::memcmp(net().mac, kMac, 6));
    EXPECT_EQ(coproc_->count(WifiRequestTypeConnect), 0u);
}

TEST_F(WifiServiceTest, ConnectSavesTheNetworkAndTheNextBootJoinsItWithoutACaller) {
    LINK_TEST_IN_OWN_PROCESS();
    start();
    ASSERT_TRUE(log().wait_for("No SSID specified"));
    // Quotes in the SSID check escaping both in the log and in the saved JSON.
    ASSERT_EQ(connect("Home \"5G\""), WifiStatusOk);
    WifiInfo now = info();
    EXPECT_EQ(now.state, WifiStateConnected);
    EXPECT_STREQ(now.ssid, "Home \"5G\"");
    EXPECT_EQ(now.ip_config.mgmt, WifiIpManagementDynamic);
    EXPECT_EQ(0, std::memcmp(now.ip_config.ip4.address, kDhcpAddress, 4));
    EXPECT_TRUE(log().contains("Connecting to \"Home \\\"5G\\\"\""));
    EXPECT_TRUE(log().contains("Connection success\r\n\tSSID:\t\tHome \\\"5G\\\"\r\n\tIPv4 address:\t10.0.2.15"));
    // The passphrase must never appear in the log.
    EXPECT_FALSE(log().contains("hunter2"));
    EXPECT_NE(settings_text().find("\"ssid\":\t\"Home \\\"5G\\\"\""), std::string::npos);
    EXPECT_NE(settings_text().find("\"passphrase\":\t\"hunter2-hunter2\""), std::string::npos);
    // The saved address is the caller's, not the one DHCP supplied.
    EXPECT_NE(settings_text().find("\"address\":\t\"192.168.7.9\""), std::string::npos);
    EXPECT_NE(settings_text().find("\"local\":\t\"not implemented\""), std::string::npos);
    // The request on the line carries the credentials; the later disconnect carries none.
    const Request request = coproc_->requests().back();
    // Offsets within the request: byte 1 starts the SSID, byte 35 the passphrase, and byte 99
    // holds the security mode.
    EXPECT_EQ(request[0], WifiRequestTypeConnect);
    EXPECT_STREQ(reinterpret_cast<const char*>(&request[1]), "Home \"5G\"");
    EXPECT_STREQ(reinterpret_cast<const char*>(&request[35]), "hunter2-hunter2");
    EXPECT_EQ(request[99], WifiSecurityModeWpa2);
}

TEST_F(WifiServiceTest, SavedNetworkIsJoinedAtStart) {
    LINK_TEST_IN_OWN_PROCESS();
    seed_settings("Office");
    start();
    // Nobody calls connect here; the settings step makes the join once Init has succeeded.
    ASSERT_TRUE(wait_state(WifiStateConnected));
    ASSERT_EQ(coproc_->count(WifiRequestTypeConnect), 1u);
    const Request request = coproc_->requests().back();
    EXPECT_STREQ(reinterpret_cast<const char*>(&request[1]), "Office");
    EXPECT_STREQ(reinterpret_cast<const char*>(&request[35]), "secret-pass");
    EXPECT_FALSE(log().contains("No SSID specified"));
}

TEST_F(WifiServiceTest, FailedJoinOfTheSavedNetworkKeepsIt) {
    LINK_TEST_IN_OWN_PROCESS();
    seed_settings("Office");
    start();
    // Set after start; the saved join must then fail with this status, logged as type 2, status 6.
    coproc_->connect_status = WifiStatusAccessPointNotFound;
    ASSERT_TRUE(log().wait_for("Request type: 2 failed with status: 6"));
    ASSERT_TRUE(wait_state(WifiStateDisconnected));
    // A failure other than a timeout uses enter, not enter_cleared, so the attempted SSID stays
    // published.
    EXPECT_STREQ(info().ssid, "Office"); // the attempted network stays visible
    EXPECT_EQ(saved_ssid(), "Office");
}

TEST_F(WifiServiceTest, CallersFailedConnectKeepsThePreviousNetwork) {
    LINK_TEST_IN_OWN_PROCESS();
    seed_settings("Office");
    start();
    ASSERT_TRUE(wait_state(WifiStateConnected));
    // A caller's disconnect resets the settings, so the saved SSID becomes empty.
    ASSERT_EQ(disconnect(), WifiStatusOk); // forgets Office
    ASSERT_EQ(saved_ssid(), "");
    ASSERT_EQ(connect("Cafe"), WifiStatusOk);
    ASSERT_EQ(disconnect(), WifiStatusOk);
    // Office is written again so the next step can show that a failed connect leaves the saved
    // network alone.
    seed_settings("Office");
    coproc_->connect_status = WifiStatusAuthenticationFailed;
    // The failed connect saves nothing; only a bring-up that succeeds writes the settings.
    EXPECT_EQ(connect("Neighbour"), WifiStatusAuthenticationFailed);
    EXPECT_EQ(info().state, WifiStateDisconnected);
    EXPECT_EQ(saved_ssid(), "Office");
}

// ---- refusals, scans ----------------------------------------------------------------------------------------

TEST_F(WifiServiceTest, RequestsTheStateDoesNotAllowAreRefusedWithoutTraffic) {
    LINK_TEST_IN_OWN_PROCESS();
    start();
    ASSERT_TRUE(log().wait_for("No SSID specified"));
    // The three refusals below are logged by type number: the disconnect as type 3, the connect as
    // type 2, the scan as type 1.
    EXPECT_EQ(disconnect(), WifiStatusAlreadyDisconnected);
    ASSERT_EQ(connect("Home", WifiIpManagementStatic), WifiStatusOk);
    EXPECT_EQ(info().ip_config.mgmt, WifiIpManagementStatic);
    const size_t sent = coproc_->requests().size();
    EXPECT_EQ(connect("Other"), WifiStatusAlreadyConnected);
    WifiScanResult results[4];
    // Starts at 7, so the check shows that the refusal sets the count to 0.
    size_t count = 7;
    WifiStatus status = WifiStatusMax;
    linktest::on_thread([&] { status = wifi_scan(wifi_, results, &count, 4); });
    EXPECT_EQ(status, WifiStatusScanNotPossible);
    EXPECT_EQ(count, 0u);
    // No refusal sends anything on the link.
    EXPECT_EQ(coproc_->requests().size(), sent);
    EXPECT_TRUE(log().contains("Request type: 1 failed with status: 5"));
    EXPECT_TRUE(log().contains("Request type: 2 failed with status: 3"));
    EXPECT_TRUE(log().contains("Request type: 3 failed with status: 4"));
}

TEST_F(WifiServiceTest, ScanYieldsAtMostTheCallersRoomAndTheSlotsThereAre) {
    LINK_TEST_IN_OWN_PROCESS();
    start();
    ASSERT_TRUE(log().wait_for("No SSID specified"));
    struct Case {
        uint8_t count_byte;
        size_t max_count;
        size_t expected;
    };
    // The count is the smallest of the fake's count byte, the caller's room and 28; for example, a
    // byte of 255 with room 40 yields 28.
    for(const Case c : {Case{28, 20, 20}, Case{255, 40, 28}, Case{2, 20, 2}}) {
        coproc_->scan_count_byte = c.count_byte;
        std::vector<WifiScanResult> results(c.max_count);
        size_t count = 0;
        WifiStatus status = WifiStatusMax;
        linktest::on_thread([&] { status = wifi_scan(wifi_, results.data(), &count, c.max_count); });
        ASSERT_EQ(status, WifiStatusOk);
        EXPECT_EQ(count, c.expected);
        // The fake names each entry net<i> and gives it rssi 40+i; the last entry decoded must
        // match that.
        EXPECT_STREQ(results[count - 1].ssid, ("net" + std::to_string(count - 1)).c_str());
        EXPECT_EQ(results[count - 1].rssi, 40 + count - 1);
    }
}

// ---- DHCP ---------------------------------------------------------------------------------------------------

TEST_F(WifiServiceTest, DhcpSilenceFailsTheConnectDisconnectsAndKeepsTheSavedNetwork) {
    LINK_TEST_IN_OWN_PROCESS();
    seed_settings("Office");
    WifiTimeouts timeouts = kPatient;
    // Short enough that a silent DHCP ends the connect quickly.
    timeouts.dhcp_ms = 300;
    start(timeouts);
    ASSERT_TRUE(wait_state(WifiStateConnected));
    ASSERT_EQ(disconnect(), WifiStatusOk);
    // Written again because the disconnect above forgot Office.
    seed_settings("Office");
    net().dhcp_silent = true;
    const int downs = net().downs;
    EXPECT_EQ(connect("Cafe"), WifiStatusConfigurationFailed);
    EXPECT_TRUE(log().contains("[WifiSrv] \033[0mWaiting for IP configuration"));
    EXPECT_TRUE(log().contains("[WifiSrv] \033[0mFailed to receive IP configuration"));
    EXPECT_EQ(info().state, WifiStateDisconnected);
    EXPECT_FALSE(net().is_up);
    EXPECT_GT(net().downs, downs);
    // The follow-up disconnect shares the connect's request slot, not its passphrase.
    const Request last = coproc_->requests().back();
    EXPECT_EQ(last[0], WifiRequestTypeDisconnect);
    // The follow-up disconnect carries only its type; every other byte is 0.
    EXPECT_EQ(std::count(last.begin() + 1, last.end(), 0), WIFI_REQUEST_SIZE - 1);
    EXPECT_EQ(saved_ssid(), "Office");
}

TEST_F(WifiServiceTest, LateAddressReportDoesNotCompleteTheNextBringUp) {
    LINK_TEST_IN_OWN_PROCESS();
    WifiTimeouts timeouts = kPatient;
    timeouts.dhcp_ms = 300;
    start(timeouts);
    ASSERT_TRUE(log().wait_for("No SSID specified"));
    net().dhcp_silent = true;
    ASSERT_EQ(connect("Cafe"), WifiStatusConfigurationFailed);
    // The earlier bring-up reports late, and again as the next one starts: neither has an address now.
    wifi_net_address_supplied(net().wifi);
    // The next up() reports before any address exists; the service's has_address check ignores it,
    // and the timer fails the attempt again.
    net().stale_callback_on_up = true;
    EXPECT_EQ(connect("Cafe"), WifiStatusConfigurationFailed);
    EXPECT_EQ(info().state, WifiStateDisconnected);
    EXPECT_EQ(log().count("Failed to receive IP configuration"), 2u);
}

TEST_F(WifiServiceTest, ServiceKeepsHandlingReportsWhileDhcpRuns) {
    LINK_TEST_IN_OWN_PROCESS();
    start();
    ASSERT_TRUE(log().wait_for("No SSID specified"));
    net().dhcp_silent = true;
    std::thread caller([&] { EXPECT_EQ(connect("Home"), WifiStatusOk); });
    ASSERT_TRUE(log().wait_for("Waiting for IP configuration"));
    // While connecting, a report only updates the radio fields; the state stays Connecting.
    coproc_->send(FakeCoproc::report(WifiBackendStateConnected, -42, 11));
    EXPECT_TRUE(linktest::wait_until([&] { return info().rssi == -42; }));
    EXPECT_EQ(info().state, WifiStateConnecting);
    // Lets the fake DHCP thread answer, so the blocked caller completes with Ok.
    net().dhcp_pending = true; // the server answers after all
    caller.join();
    EXPECT_EQ(info().state, WifiStateConnected);
    // The channel from the earlier report survives the bring-up.
    EXPECT_EQ(info().channel, 11);
}

// ---- deadlines ----------------------------------------------------------------------------------------------

TEST_F(WifiServiceTest, EveryRequestEndsAtItsDeadlineAndLateAnswersAreDropped) {
    LINK_TEST_IN_OWN_PROCESS();
    WifiTimeouts timeouts = kPatient;
    timeouts.scan_ms = 200;
    timeouts.connect_ms = 200;
    timeouts.disconnect_ms = 200;
    start(timeouts);
    ASSERT_TRUE(log().wait_for("No SSID specified"));

    coproc_->set_silent({WifiRequestTypeScan});
    WifiScanResult results[2];
    size_t count = 0;
    WifiStatus status = WifiStatusMax;
    linktest::on_thread([&] { status = wifi_scan(wifi_, results, &count, 2); });
    EXPECT_EQ(status, WifiStatusTimeout);
    // Arrives after the deadline cleared in_flight, so it is dropped as unmatched.
    coproc_->send(FakeCoproc::response(WifiRequestTypeScan, WifiStatusOk));
    EXPECT_TRUE(log().wait_for("Response of type 1 without its request dropped"));

    // A connect that is never answered is followed by a disconnect, which is answered.
    coproc_->set_silent({WifiRequestTypeConnect});
    EXPECT_EQ(connect("Home"), WifiStatusTimeout);
    // The timed-out connect is followed by a disconnect that uses the same slot.
    EXPECT_EQ(coproc_->requests().back()[0], WifiRequestTypeDisconnect);
    EXPECT_EQ(info().state, WifiStateDisconnected);
    EXPECT_TRUE(log().contains("Request type: 2 failed with status: 2"));

    // A disconnect that is never answered still ends Disconnected with the interface down.
    coproc_->set_silent({});
    ASSERT_EQ(connect("Home", WifiIpManagementStatic), WifiStatusOk);
    coproc_->set_silent({WifiRequestTypeDisconnect});
    EXPECT_EQ(disconnect(), WifiStatusTimeout);
    EXPECT_EQ(info().state, WifiStateDisconnected);
    EXPECT_FALSE(net().is_up);
    // The disconnect failed, so the reset that follows only a confirmed disconnect never ran.
    EXPECT_EQ(saved_ssid(), "Home"); // not forgotten: the co-processor never confirmed
}

TEST_F(WifiServiceTest, UnansweredInitIsAskedAgain) {
    LINK_TEST_IN_OWN_PROCESS();
    WifiTimeouts timeouts = kPatient;
    timeouts.init_ms = 200;
    timeouts.init_retry_ms = 100;
    g_timeouts = timeouts;
    // Silent from the first request on: set before the service starts.
    Peer& peer = Peer::start(socket_, Peer::Mode::Raw);
    peer_ = &peer;
    coproc_ = new FakeCoproc(peer);
    coproc_->set_silent({WifiRequestTypeInit});
    linktest::start_service("IntercomSrv", "intercom", intercom_srv);
    zuvotest::start_thread([](void*) -> int32_t { return wifi_srv_run(&kFakeOps, &g_timeouts); }, "WifiSrv", 4096,
        "wifi");
    wifi_ = static_cast<Wifi*>(tavi_record_open(RECORD_WIFI));
    // Two Init requests prove the retry timer asks again after a deadline.
    ASSERT_TRUE(coproc_->wait_requests(WifiRequestTypeInit, 2));
    EXPECT_EQ(info().state, WifiStateUnknown);
    // Once the fake answers, the next retry succeeds and the settings step runs.
    coproc_->set_silent({});
    ASSERT_TRUE(log().wait_for("No SSID specified"));
    EXPECT_EQ(info().state, WifiStateDisconnected);
}

// ---- the link's reports ---------------------------------------------------------------------------------

TEST_F(WifiServiceTest, ReportWhileDisconnectedChangesOnlyTheRadioFields) {
    LINK_TEST_IN_OWN_PROCESS();
    start();
    ASSERT_TRUE(log().wait_for("No SSID specified"));
    coproc_->send(FakeCoproc::report(WifiBackendStateConnected, -55, 6));
    ASSERT_TRUE(linktest::wait_until([&] { return info().rssi == -55; }));
    WifiInfo expected{};
    expected.state = WifiStateDisconnected;
    expected.rssi = -55;
    expected.channel = 6;
    const uint8_t bssid[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x77};
    std::memcpy(expected.bssid, bssid, 6);
    const WifiInfo now = info();
    // The whole record must equal a cleared one apart from the state and the three radio fields.
    EXPECT_EQ(0, std::memcmp(&now, &expected, sizeof(now)));
}

TEST_F(WifiServiceTest, LinkLossAndRecoveryFollowTheReports) {
    LINK_TEST_IN_OWN_PROCESS();
    seed_settings("Office");
    start();
    ASSERT_TRUE(wait_state(WifiStateConnected));
    coproc_->send(FakeCoproc::report(WifiBackendStateReconnecting, -80, 1));
    ASSERT_TRUE(wait_state(WifiStateReconnecting));
    EXPECT_TRUE(log().contains("Disconnected from \"Office\", trying to reconnect"));
    // Losing the link takes the interface down until the reconnect has a new address.
    EXPECT_FALSE(net().is_up);
    coproc_->send(FakeCoproc::report(WifiBackendStateConnected, -60, 1));
    ASSERT_TRUE(wait_state(WifiStateConnected));
    EXPECT_TRUE(log().contains("Reconnected to \"Office\""));
    EXPECT_TRUE(net().is_up);
    EXPECT_EQ(info().rssi, -60);

    // The co-processor giving up while connected is a lost link, not a state to stay in.
    coproc_->send(FakeCoproc::report(WifiBackendStateDisconnected, -99, 0));
    ASSERT_TRUE(wait_state(WifiStateDisconnected));
    EXPECT_FALSE(net().is_up);
    // A disconnect report while connected clears the record, yet the saved network stays for the
    // next boot.
    EXPECT_EQ(info().ssid[0], '\0');
    EXPECT_EQ(saved_ssid(), "Office");
}

TEST_F(WifiServiceTest, ReceiveThreadNeverWaitsForABusyService) {
    LINK_TEST_IN_OWN_PROCESS();
    start();
    ASSERT_TRUE(log().wait_for("No SSID specified"));
    {
        std::lock_guard lock(net().hold_mu);
        // Set before the connect, so the service thread parks inside up() during the bring-up.
        net().hold = true;
    }
    std::thread caller([&] { EXPECT_EQ(connect("Home", WifiIpManagementStatic), WifiStatusOk); });
    ASSERT_TRUE(linktest::wait_until([&] { return net().holding.load(); }));

    // The service thread is held: a storm of reports, stray answers and frames of other channels must all pass
    // the receive thread.
    auto* other = new std::atomic<int>(0);
    Intercom* intercom = static_cast<Intercom*>(tavi_record_open(RECORD_INTERCOM));
    intercom_channel_open(
        intercom, IntercomChannelIdInput, [](const uint8_t*, size_t, void* c) { (*static_cast<std::atomic<int>*>(c))++; },
        other);
    // 40 reports with rssi -10 down to -49; each one replaces the unread report before it in its
    // slot.
    for(int i = 0; i < 40; i++) coproc_->send(FakeCoproc::report(WifiBackendStateConnected, -10 - i, 1));
    // The first stray answer fills the response slot; the rest are dropped by the receive thread.
    for(int i = 0; i < 5; i++) coproc_->send(FakeCoproc::response(WifiRequestTypeScan, WifiStatusOk));
    const uint8_t key[4] = {0, 1, 2, 3};
    coproc_->send(std::vector<uint8_t>(key, key + 4), IntercomChannelIdInput);
    // A frame on another channel is delivered while the service thread is still held.
    EXPECT_TRUE(linktest::wait_until([&] { return *other == 1; }));
    EXPECT_TRUE(net().holding);

    net().release();
    caller.join();
    // The newest report is the one published.
    EXPECT_TRUE(linktest::wait_until([&] { return info().rssi == -49; }));
    EXPECT_EQ(info().state, WifiStateConnected);
}

TEST_F(WifiServiceTest, HostileAnswersAreLoggedAndDropped) {
    LINK_TEST_IN_OWN_PROCESS();
    start();
    ASSERT_TRUE(log().wait_for("No SSID specified"));
    // Each frame below takes a different drop path; the service must still accept a connect
    // afterwards.
    coproc_->send(std::vector<uint8_t>(100, 0)); // wrong size
    ASSERT_TRUE(log().wait_for("Response of 100 bytes dropped"));
    coproc_->send(FakeCoproc::response(9, WifiStatusOk));
    ASSERT_TRUE(log().wait_for("Response of type 9 with status 0 dropped"));
    coproc_->send(FakeCoproc::response(WifiRequestTypeConnect, 200));
    ASSERT_TRUE(log().wait_for("Response of type 2 with status 200 dropped"));
    coproc_->send(FakeCoproc::response(WifiRequestTypeDisconnect, WifiStatusOk));
    ASSERT_TRUE(log().wait_for("Response of type 3 without its request dropped"));
    coproc_->send(FakeCoproc::report(static_cast<WifiBackendState>(7), 0, 0));
    ASSERT_TRUE(log().wait_for("Backend report with state 7 dropped"));
    EXPECT_EQ(info().state, WifiStateDisconnected);
    EXPECT_EQ(connect("Home", WifiIpManagementStatic), WifiStatusOk);
}

TEST_F(WifiServiceTest, ExplicitDisconnectForgetsTheNetwork) {
    LINK_TEST_IN_OWN_PROCESS();
    seed_settings("Office");
    start();
    ASSERT_TRUE(wait_state(WifiStateConnected));
    ASSERT_EQ(disconnect(), WifiStatusOk);
    EXPECT_EQ(info().state, WifiStateDisconnected);
    EXPECT_FALSE(net().is_up);
    EXPECT_EQ(saved_ssid(), "");
    const Request last = coproc_->requests().back();
    EXPECT_EQ(last[0], WifiRequestTypeDisconnect);
    // The streamed message prints which byte is not zero when the check fails.
    for(size_t i = 1; i < WIFI_REQUEST_SIZE; i++) ASSERT_EQ(last[i], 0) << "byte " << i;
}

} // namespace

int main(int argc, char** argv) {
    // The link test runner starts each test in its own process, as the link needs.
    return linktest::main(argc, argv);
}
