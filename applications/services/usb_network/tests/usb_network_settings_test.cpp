// The USB network's settings: what a document on the card gives, the lease addresses that follow, and the
// file's own failures with their log lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test_support/log_capture.h"
#include "toolbox/tests/storage_fixture.h"
#include "usb_network_settings.h"

namespace {

std::string quad(const uint8_t a[4]) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

// One document and what parsing it over the defaults must give; leases holds the first three lease
// addresses, space-separated, in the order usb_network_lease_addresses fills them.
struct Case {
    const char* document;
    const char* hostname;
    const char* ip;
    const char* netmask;
    const char* leases;
};

// clang-format off
const Case kCases[] = {
    {"{}", "zuvo", "10.0.4.20", "255.255.255.0", "10.0.4.21 10.0.4.22 10.0.4.23"},
    {R"({"ip":"10.0.4.22"})", "zuvo", "10.0.4.22", "255.255.255.0", "10.0.4.23 10.0.4.24 10.0.4.25"},
    {R"({"ip":"10.0.300.1"})", "zuvo", "10.0.4.20", "255.255.255.0", "10.0.4.21 10.0.4.22 10.0.4.23"},
    {R"({"ip":"10.0.4"})", "zuvo", "10.0.4.20", "255.255.255.0", "10.0.4.21 10.0.4.22 10.0.4.23"},
    {R"({"ip":"10.0.4.20.1"})", "zuvo", "10.0.4.20", "255.255.255.0", "10.0.4.21 10.0.4.22 10.0.4.23"},
    {R"({"ip":"10.0.4.2x"})", "zuvo", "10.0.4.20", "255.255.255.0", "10.0.4.21 10.0.4.22 10.0.4.23"},
    {R"({"ip":"-1.0.4.2"})", "zuvo", "10.0.4.20", "255.255.255.0", "10.0.4.21 10.0.4.22 10.0.4.23"},
    {R"({"ip":7})", "zuvo", "10.0.4.20", "255.255.255.0", "10.0.4.21 10.0.4.22 10.0.4.23"},
    {R"({"ip":"192.168.7.1","netmask":"255.255.0.0","hostname":"Desk-7"})", "Desk-7", "192.168.7.1", "255.255.0.0",
        "192.168.7.2 192.168.7.3 192.168.7.4"},
    // The subnet's own network and broadcast addresses are never leased; the count wraps past 0.
    {R"({"ip":"10.0.4.253"})", "zuvo", "10.0.4.253", "255.255.255.0", "10.0.4.254 10.0.4.1 10.0.4.2"},
    {R"({"ip":"10.0.4.254"})", "zuvo", "10.0.4.254", "255.255.255.0", "10.0.4.1 10.0.4.2 10.0.4.3"},
    {R"({"ip":"10.0.4.5","netmask":"255.255.255.248"})", "zuvo", "10.0.4.5", "255.255.255.248",
        "10.0.4.6 10.0.4.1 10.0.4.2"},
    // An address that is no host of its subnet, and masks that are not masks, fall back to the defaults.
    {R"({"ip":"10.0.4.0"})", "zuvo", "10.0.4.20", "255.255.255.0", "10.0.4.21 10.0.4.22 10.0.4.23"},
    {R"({"ip":"10.0.4.255"})", "zuvo", "10.0.4.20", "255.255.255.0", "10.0.4.21 10.0.4.22 10.0.4.23"},
    {R"({"ip":"0.0.0.0"})", "zuvo", "10.0.4.20", "255.255.255.0", "10.0.4.21 10.0.4.22 10.0.4.23"},
    {R"({"ip":"224.0.0.251"})", "zuvo", "10.0.4.20", "255.255.255.0", "10.0.4.21 10.0.4.22 10.0.4.23"},
    {R"({"ip":"127.0.0.2"})", "zuvo", "10.0.4.20", "255.255.255.0", "10.0.4.21 10.0.4.22 10.0.4.23"},
    {R"({"netmask":"255.0.255.0"})", "zuvo", "10.0.4.20", "255.255.255.0", "10.0.4.21 10.0.4.22 10.0.4.23"},
    {R"({"netmask":"255.255.255.252"})", "zuvo", "10.0.4.20", "255.255.255.0", "10.0.4.21 10.0.4.22 10.0.4.23"},
    {R"({"netmask":"0.0.0.0"})", "zuvo", "10.0.4.20", "255.255.255.0", "10.0.4.21 10.0.4.22 10.0.4.23"},
    // Host names: 1 to 63 letters, digits and hyphens.
    {R"({"hostname":""})", "zuvo", "10.0.4.20", "255.255.255.0", "10.0.4.21 10.0.4.22 10.0.4.23"},
    {R"({"hostname":"a.b"})", "zuvo", "10.0.4.20", "255.255.255.0", "10.0.4.21 10.0.4.22 10.0.4.23"},
    {R"({"hostname":"x\"><script>"})", "zuvo", "10.0.4.20", "255.255.255.0", "10.0.4.21 10.0.4.22 10.0.4.23"},
    {R"({"hostname":"a23456789012345678901234567890123456789012345678901234567890123"})",
        "a23456789012345678901234567890123456789012345678901234567890123", "10.0.4.20", "255.255.255.0",
        "10.0.4.21 10.0.4.22 10.0.4.23"},
    {R"({"hostname":"a234567890123456789012345678901234567890123456789012345678901234"})", "zuvo", "10.0.4.20",
        "255.255.255.0", "10.0.4.21 10.0.4.22 10.0.4.23"},
    {R"({"hostname":42})", "zuvo", "10.0.4.20", "255.255.255.0", "10.0.4.21 10.0.4.22 10.0.4.23"},
};
// clang-format on

TEST(UsbNetworkSettings, DocumentsGiveTheseSettingsAndLeases) {
    storagetest::runtime_init();
    // Each case starts from fresh defaults, so a field the document leaves out or gets wrong shows
    // up as its default, and SCOPED_TRACE names the document on a failure.
    for(const Case& c : kCases) {
        SCOPED_TRACE(c.document);
        UsbNetworkSettings s;
        usb_network_settings_defaults(&s);
        // Parse returns true for every object in the table, even where a field is refused: a bad
        // field falls back to its default instead of failing the document.
        ASSERT_TRUE(usb_network_settings_parse(&s, c.document, std::strlen(c.document)));
        EXPECT_STREQ(s.hostname, c.hostname);
        EXPECT_EQ(quad(s.ip), c.ip);
        EXPECT_EQ(quad(s.netmask), c.netmask);
        uint8_t leases[USB_NETWORK_LEASES][4];
        usb_network_lease_addresses(&s, leases);
        EXPECT_EQ(quad(leases[0]) + " " + quad(leases[1]) + " " + quad(leases[2]), c.leases);
    }
}

// Parse returns false for anything that is not a JSON object: empty text, an array, a bare string,
// a cut-off object and null.
TEST(UsbNetworkSettings, TextThatIsNoObjectIsRefused) {
    storagetest::runtime_init();
    for(const char* text : {"", "[]", "\"ip\"", "{\"ip\":", "null"}) {
        UsbNetworkSettings s;
        usb_network_settings_defaults(&s);
        EXPECT_FALSE(usb_network_settings_parse(&s, text, std::strlen(text))) << text;
    }
}

// The file on the card, read by the service's own start-up step.
class UsbNetworkSettingsFile : public ::testing::Test {
protected:
    // Writes text as the whole settings file under the fixture's card root, creating the folders
    // first and truncating any earlier content.
    void write(const std::string& text) {
        const auto path = storagetest::StorageService::get().ext("data/settings/usb_network_settings.json");
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    // The error code absorbs the failure when the file is already gone, so removing twice is not
    // an error.
    void remove() {
        std::error_code e;
        std::filesystem::remove(storagetest::StorageService::get().ext("data/settings/usb_network_settings.json"), e);
    }
    // Loads through usb_network_settings_init run as the app usb_srv, the way the service loads at
    // start-up. The capture is not read here; since the caller built it first, it is already
    // recording while init logs.
    UsbNetworkSettings load(zuvotest::LogCapture& log) {
        UsbNetworkSettings s;
        Storage* storage = storagetest::StorageService::get().storage();
        (void)log;
        storagetest::as_app("usb_srv", [&] { usb_network_settings_init(&s, storage); });
        return s;
    }
};

TEST_F(UsbNetworkSettingsFile, LoadsAndLogsWhatItGot) {
    write(R"({"hostname":"desk","ip":"10.0.9.1","netmask":"255.255.0.0"})");
    zuvotest::LogCapture log(TaviLogLevelDebug);
    const UsbNetworkSettings s = load(log);
    EXPECT_STREQ(s.hostname, "desk");
    // The exact line carries the tag and a colour-reset escape before the text, so a change to the
    // log format breaks this check.
    EXPECT_TRUE(log.contains("[UsbNetCfg] \033[0mHostname: desk")) << log.text();
    EXPECT_TRUE(log.contains("IP: 10.0.9.1"));
    EXPECT_TRUE(log.contains("Netmask: 255.255.0.0"));
}

TEST_F(UsbNetworkSettingsFile, FailuresKeepTheDefaultsWithTheirWarnings) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "Settings file size is 0"},
        {"{\"ip\": nope}", "Failed to parse settings file"},
    };
    for(const auto& [text, line] : cases) {
        write(text);
        zuvotest::LogCapture log(TaviLogLevelDebug);
        const UsbNetworkSettings s = load(log);
        EXPECT_TRUE(log.contains(line)) << log.text();
        EXPECT_EQ(quad(s.ip), "10.0.4.20");
    }
    // One byte over USB_NETWORK_SETTINGS_FILE_MAX must give the size refusal, whose text names
    // 4096, so the line and the limit have to change together.
    write(std::string(USB_NETWORK_SETTINGS_FILE_MAX + 1, ' '));
    zuvotest::LogCapture log(TaviLogLevelDebug);
    load(log);
    EXPECT_TRUE(log.contains("Settings file is larger than 4096 bytes, not read"));
}

TEST_F(UsbNetworkSettingsFile, MissingFileIsSilent) {
    // With no file the defaults stand, hostname "zuvo", and neither the failure nor the empty-file
    // warning is logged.
    remove();
    zuvotest::LogCapture log(TaviLogLevelDebug);
    const UsbNetworkSettings s = load(log);
    EXPECT_STREQ(s.hostname, "zuvo");
    EXPECT_FALSE(log.contains("Failed"));
    EXPECT_FALSE(log.contains("size is 0"));
}

} // namespace
