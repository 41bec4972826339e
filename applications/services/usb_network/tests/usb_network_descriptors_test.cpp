// The adapter's descriptors byte for byte, written out by hand from what the computer is to be told, and the
// answers to the vendor requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "usb_network_descriptors.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies n bytes starting at d into a vector, so that a whole descriptor compares with one
// EXPECT_EQ and a mismatch prints both byte lists.
Bytes bytes(const uint8_t* d, size_t n) {
    return Bytes(d, d + n);
}

// Builds the expected string descriptor from ASCII text: the length byte is 2 plus 2 per
// character, then type 3, then each character as a 16-bit little-endian unit with a zero high
// byte, so "Zuvo Labs" gives length 20.
Bytes utf16(const std::string& s) {
    Bytes out = {static_cast<uint8_t>(2 + 2 * s.size()), 3};
    for(char c : s) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

// These twelve bytes come back as string 3 in lowercase hex, two digits per byte ("001a…ff"), with
// 0x00 and 0xFF covering both ends of the digit range.
const uint8_t kUid[12] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70, 0x81, 0x92, 0xA3, 0xFF};
const uint8_t kMac[6] = {0x02, 0xAB, 0x00, 0x12, 0xCD, 0xEF};

struct Fixture : ::testing::Test {
    UsbNetworkDescriptors d;
    // Each test starts from descriptors made with host name "zuvo", kUid and kMac, and a test that
    // needs other input calls init again on the same d.
    void SetUp() override {
        usb_network_descriptors_init(&d, "zuvo", kUid, sizeof kUid, kMac);
    }
};

using UsbNetworkDescriptorsTest = Fixture;

// Only the descriptor type (2, or 7 for other speed) and the two bulk max-packet bytes vary:
// 0x00,0x02 is 512 and 0x40,0x00 is 64. The declared total 0x5E,0x00 is 94, and 0xEA,0x05 is 1514,
// the max_segment the link test expects.
Bytes configuration(uint8_t type, uint8_t bulk_lo, uint8_t bulk_hi) {
    return {
        0x09, type, 0x5E, 0x00, 0x02, 0x01, 0x00, 0x80, 0xFA,
        0x08, 0x0B, 0x00, 0x02, 0x02, 0x0D, 0x00, 0x00,
        0x09, 0x04, 0x00, 0x00, 0x01, 0x02, 0x0D, 0x00, 0x04,
        0x05, 0x24, 0x00, 0x10, 0x01,
        0x05, 0x24, 0x06, 0x00, 0x01,
        0x0D, 0x24, 0x0F, 0x05, 0x00, 0x00, 0x00, 0x00, 0xEA, 0x05, 0x00, 0x00, 0x00,
        0x06, 0x24, 0x1A, 0x00, 0x01, 0x00,
        0x07, 0x05, 0x81, 0x03, 0x40, 0x00, 0x0A,
        0x09, 0x04, 0x01, 0x00, 0x00, 0x0A, 0x00, 0x01, 0x00,
        0x09, 0x04, 0x01, 0x01, 0x02, 0x0A, 0x00, 0x01, 0x00,
        0x07, 0x05, 0x82, 0x02, bulk_lo, bulk_hi, 0x00,
        0x07, 0x05, 0x02, 0x02, bulk_lo, bulk_hi, 0x00,
    };
}

TEST_F(UsbNetworkDescriptorsTest, DeviceDescriptorIsUsb21WithInterfaceAssociationClass) {
    const Bytes expected = {0x12, 0x01, 0x10, 0x02, 0xEF, 0x02, 0x01, 0x40, 0x55, 0x5A, 0x01, 0x01,
                            0x01, 0x01, 0x01, 0x02, 0x03, 0x01};
    EXPECT_EQ(bytes(usb_network_device_descriptor(), 18), expected);
}

TEST_F(UsbNetworkDescriptorsTest, ConfigurationIs94BytesForEachSpeedAndOtherSpeedHasType7) {
    struct Case {
        TaviHalUsbSpeed speed;
        bool other;
        Bytes expected;
    };
    // With other set, the other speed's bulk size is reported, so high speed expects 64 and full
    // speed expects 512.
    const Case cases[] = {
        {TaviHalUsbSpeedHigh, false, configuration(0x02, 0x00, 0x02)},
        {TaviHalUsbSpeedFull, false, configuration(0x02, 0x40, 0x00)},
        {TaviHalUsbSpeedHigh, true, configuration(0x07, 0x40, 0x00)},
        {TaviHalUsbSpeedFull, true, configuration(0x07, 0x00, 0x02)},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(std::string(c.speed == TaviHalUsbSpeedHigh ? "high" : "full") + (c.other ? " other" : ""));
        // Checks the hand-written table against its declared 94-byte total before comparing.
        ASSERT_EQ(c.expected.size(), 94u);
        EXPECT_EQ(bytes(usb_network_configuration_descriptor(&d, c.speed, c.other), 94), c.expected);
    }
}

TEST_F(UsbNetworkDescriptorsTest, StringsFollowTheirRules) {
    // String 0 lists a single language, 0x0409, stored little-endian.
    EXPECT_EQ(bytes(usb_network_string_descriptor(&d, 0), 4), (Bytes{0x04, 0x03, 0x09, 0x04}));
    const std::pair<uint8_t, std::string> texts[] = {
        {1, "Zuvo Labs"},
        {2, "ZUVO Zur USB Ethernet"},
        {3, "001a2b3c4d5e6f708192a3ff"},
        {4, "Network Interface"},
        {5, "02AB0012CDEF"},
    };
    for(const auto& [index, text] : texts) {
        SCOPED_TRACE(index);
        const uint8_t* s = usb_network_string_descriptor(&d, index);
        ASSERT_NE(s, nullptr);
        // The length is taken from the descriptor's own first byte, so a wrong length shows up as
        // a size mismatch against utf16(text).
        EXPECT_EQ(bytes(s, s[0]), utf16(text));
    }
    EXPECT_EQ(usb_network_string_descriptor(&d, 6), nullptr);
    EXPECT_EQ(usb_network_string_descriptor(&d, 0xEE), nullptr);
}

// Twenty UID bytes would give 40 hex digits, but only the first 16 bytes (32 digits) are expected,
// so the descriptor is 2 + 64 = 66 bytes.
TEST_F(UsbNetworkDescriptorsTest, SerialNumberStopsAt32Digits) {
    uint8_t uid[20];
    for(size_t i = 0; i < sizeof uid; i++) uid[i] = static_cast<uint8_t>(0xA0 + i);
    usb_network_descriptors_init(&d, "zuvo", uid, sizeof uid, kMac);
    const uint8_t* s = usb_network_string_descriptor(&d, 3);
    EXPECT_EQ(bytes(s, s[0]), utf16("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"));
}

// The total 0x39 is 57 = 5 + 24 + 28. The first capability ends with vendor code 1 and landing
// page 1, and the second ends with set length 0xB2 (178) and vendor code 2, matching the requests
// answered below.
TEST_F(UsbNetworkDescriptorsTest, BosOffersWebUsbAndMicrosoftOs20) {
    const Bytes expected = {
        0x05, 0x0F, 0x39, 0x00, 0x02,
        0x18, 0x10, 0x05, 0x00, 0x38, 0xB6, 0x08, 0x34, 0xA9, 0x09, 0xA0, 0x47, 0x8B, 0xFD, 0xA0, 0x76, 0x88, 0x15,
        0xB6, 0x65, 0x00, 0x01, 0x01, 0x01,
        0x1C, 0x10, 0x05, 0x00, 0xDF, 0x60, 0xDD, 0xD8, 0x89, 0x45, 0xC7, 0x4C, 0x9C, 0xD2, 0x65, 0x9D, 0x9E, 0x64,
        0x8A, 0x9F, 0x00, 0x00, 0x03, 0x06, 0xB2, 0x00, 0x02, 0x00,
    };
    EXPECT_EQ(bytes(usb_network_bos_descriptor(), expected.size()), expected);
}

// The sizes add up as 10 + 8 + 8 + 20 + 132 = 178, and the property's name length 0x2A (42) and
// data length 0x50 (80) are checked by the loops below.
Bytes ms_os_20_set() {
    Bytes b = {
        0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x06, 0xB2, 0x00,
        0x08, 0x00, 0x01, 0x00, 0x00, 0x00, 0xA8, 0x00,
        0x08, 0x00, 0x02, 0x00, 0x00, 0x00, 0xA0, 0x00,
        0x14, 0x00, 0x03, 0x00, 'W', 'I', 'N', 'N', 'C', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0x84, 0x00, 0x04, 0x00, 0x07, 0x00, 0x2A, 0x00,
    };
    // Twenty UTF-16 characters plus the zero pair appended next make up the 42-byte name.
    for(char c : std::string("DeviceInterfaceGUIDs")) b.insert(b.end(), {static_cast<uint8_t>(c), 0});
    b.insert(b.end(), {0, 0, 0x50, 0x00});
    // Thirty-eight UTF-16 characters plus four zero bytes make up the 80 bytes declared by 0x50.
    for(char c : std::string("{12345678-0D08-43FD-8B3E-127CA8AFFF9D}")) b.insert(b.end(), {static_cast<uint8_t>(c), 0});
    b.insert(b.end(), {0, 0, 0, 0});
    return b;
}

TEST_F(UsbNetworkDescriptorsTest, VendorRequestsAnswerLandingPageAndMsOs20SetAndRefuseTheRest) {
    struct Case {
        uint8_t type;
        uint8_t request;
        uint16_t index;
        bool answered;
        Bytes reply;
    };
    Bytes url = {0x0D, 0x03, 0x00, 'z', 'u', 'v', 'o', '.', 'l', 'o', 'c', 'a', 'l'};
    // Device-to-host requests 1 (index 2) and 2 (index 7) are answered. Index 6, request 3 and a
    // host-to-device 0x40 request are refused.
    const Case cases[] = {
        {0xC0, 1, 2, true, url},
        {0xC0, 2, 7, true, ms_os_20_set()},
        {0xC0, 2, 6, false, {}},
        {0xC0, 3, 0, false, {}},
        {0x40, 1, 2, false, {}}, // host-to-device
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.request));
        // A wLength of 0xFFFF leaves room for the whole 178-byte set.
        UsbSetup setup{c.type, c.request, 0, c.index, 0xFFFF};
        const uint8_t* data = nullptr;
        uint16_t length = 0;
        ASSERT_EQ(usb_network_vendor_request(&d, &setup, &data, &length), c.answered);
        if(c.answered) {
            EXPECT_EQ(bytes(data, length), c.reply);
        }
    }
    ASSERT_EQ(ms_os_20_set().size(), 178u);
}

TEST_F(UsbNetworkDescriptorsTest, LandingPageIsTheConfiguredHostName) {
    usb_network_descriptors_init(&d, "desk-7", kUid, sizeof kUid, kMac);
    UsbSetup setup{0xC0, 1, 1, 2, 255};
    const uint8_t* data = nullptr;
    uint16_t length = 0;
    ASSERT_TRUE(usb_network_vendor_request(&d, &setup, &data, &length));
    // "desk-7.local" is 12 characters, which with the 3 header bytes gives 15.
    EXPECT_EQ(length, 9 + 6);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data) + 3, length - 3), "desk-7.local");
}

} // namespace
