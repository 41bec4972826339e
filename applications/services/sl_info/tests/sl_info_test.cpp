// Properties from the simulator, and what a careless peer could send.
#include "link_test_support.h"

#include "intercom.h"
#include "sl_info.h"

namespace {

using linktest::Peer;

class SlInfoTest : public linktest::LinkTest {
protected:
    // The hook runs on a thread of its own because opening the channel waits for the link, which
    // the test thread must still drive through the peer.
    SlInfo* start() {
        linktest::start_service("IntercomSrv", "intercom", intercom_srv);
        TaviThread* hook = tavi_thread_alloc_ex(
            "Hook thread", 1024,
            [](void*) -> int32_t {
                sl_info_on_system_start();
                return 0;
            },
            nullptr);
        tavi_thread_start(hook);
        return static_cast<SlInfo*>(tavi_record_open(RECORD_SL_INFO));
    }

    // Appends " (last)" to the value passed with is_last, so one comparison checks order, content
    // and which call carried the flag; on NotReady the callback never runs and the list stays
    // empty.
    static std::vector<std::pair<std::string, std::string>> all(SlInfo* sl_info, SlInfoStatus* status) {
        std::vector<std::pair<std::string, std::string>> out;
        *status = sl_info_get_values(
            sl_info,
            [](const char* key, const char* value, bool is_last, void* context) {
                auto* list = static_cast<std::vector<std::pair<std::string, std::string>>*>(context);
                list->emplace_back(key, std::string(value) + (is_last ? " (last)" : ""));
            },
            &out);
        return out;
    }
};

TEST_F(SlInfoTest, HoldsThePropertiesOnceTheFinalOneArrived) {
    LINK_TEST_IN_OWN_PROCESS();
    Peer& peer = Peer::start(socket_, Peer::Mode::Sim);
    ASSERT_EQ(peer.exec("props hold"), "ok");
    SlInfo* sl_info = start();
    ASSERT_TRUE(log().wait_for("[SlInfo] \033[0mWaiting for data..."));
    ASSERT_TRUE(log().wait_for("THIS side ready: SlInfo"));
    const char* value = nullptr;
    // With the simulator holding the properties back, both getters must report NotReady rather
    // than a partial list.
    EXPECT_EQ(sl_info_get_value(sl_info, "sl_wifi_mac", &value), SlInfoStatusNotReady);
    SlInfoStatus status;
    all(sl_info, &status);
    EXPECT_EQ(status, SlInfoStatusNotReady);

    ASSERT_EQ(peer.exec("props release"), "ok");
    // Waiting for this log line orders the queries after the ready flag was stored.
    ASSERT_TRUE(log().wait_for("[SlInfo] \033[0mData ready"));
    ASSERT_EQ(sl_info_get_value(sl_info, "sl_wifi_mac", &value), SlInfoStatusOk);
    EXPECT_STREQ(value, "02:5a:75:76:6f:01");
    EXPECT_EQ(sl_info_get_value(sl_info, "no_such_key", &value), SlInfoStatusNotFound);
    const auto properties = all(sl_info, &status);
    EXPECT_EQ(status, SlInfoStatusOk);
    const auto expected = coproc::config_default().properties;
    ASSERT_EQ(properties.size(), expected.size());
    for(size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(properties[i].first, expected[i].key);
        EXPECT_EQ(properties[i].second, expected[i].value + (i + 1 == expected.size() ? " (last)" : ""));
    }
    // The list never changes afterwards.
    ASSERT_EQ(peer.exec("props send"), "ok");
    // The resent batch is refused as a whole, so the count stays at the default list's size.
    ASSERT_TRUE(log().wait_for("Property after the final one ignored"));
    EXPECT_EQ(all(sl_info, &status).size(), expected.size());
}

// The frame starts zeroed, so shorter text is terminated by the padding; a text of 129 or more
// characters fills the field with no terminator.
SlInfoIntercomFrame property(const std::string& key, const std::string& value, bool is_last) {
    SlInfoIntercomFrame frame = {};
    std::memcpy(frame.key, key.data(), std::min(key.size(), sizeof frame.key));
    std::memcpy(frame.value, value.data(), std::min(value.size(), sizeof frame.value));
    frame.is_last = is_last ? 1 : 0;
    return frame;
}

std::span<const uint8_t> bytes(const SlInfoIntercomFrame& frame) {
    return {reinterpret_cast<const uint8_t*>(&frame), sizeof frame};
}

TEST_F(SlInfoTest, CopiesUnterminatedTextBoundedAndTerminated) {
    LINK_TEST_IN_OWN_PROCESS();
    Peer& peer = Peer::start(socket_, Peer::Mode::Raw);
    SlInfo* sl_info = start();
    // In raw mode the peer drives the link by hand: once the device has sent its first frame, it
    // answers on the meta channel with a frame naming the SlInfo channel.
    ASSERT_TRUE(linktest::wait_until([&] { return !peer.frames().empty(); }));
    const uint8_t ready[] = {0, IntercomChannelIdSlInfo};
    peer.send_frame(coproc::kMetaChannel, ready);

    // Both fields filled to the last byte, no terminator anywhere; a frame of the wrong size in between.
    const SlInfoIntercomFrame full = property(std::string(129, 'K'), std::string(129, 'V'), false);
    const uint8_t short_frame[10] = {'x'};
    peer.send_frame(IntercomChannelIdSlInfo, bytes(full));
    // The 10-byte frame between the two properties must be dropped without disturbing the one
    // after it.
    peer.send_frame(IntercomChannelIdSlInfo, short_frame);
    peer.send_frame(IntercomChannelIdSlInfo, bytes(property("sl_nwp_firmware", "1.2.3", true)));
    ASSERT_TRUE(log().wait_for("Data ready"));
    EXPECT_TRUE(log().contains("Property frame of 10 bytes ignored"));

    const char* value = nullptr;
    // The 129-character key comes back cut to 128, the field less its last byte, and the value
    // likewise.
    ASSERT_EQ(sl_info_get_value(sl_info, std::string(128, 'K').c_str(), &value), SlInfoStatusOk);
    EXPECT_EQ(std::string(value), std::string(128, 'V'));
    ASSERT_EQ(sl_info_get_value(sl_info, "sl_nwp_firmware", &value), SlInfoStatusOk);
    EXPECT_STREQ(value, "1.2.3");
}

// Sends 74 properties and then a final one: key0 to key63 are kept, while key64 onward and the
// final frame are dropped, yet the final frame still marks the list ready.
TEST_F(SlInfoTest, KeepsABoundedNumberOfProperties) {
    LINK_TEST_IN_OWN_PROCESS();
    Peer& peer = Peer::start(socket_, Peer::Mode::Raw);
    SlInfo* sl_info = start();
    ASSERT_TRUE(linktest::wait_until([&] { return !peer.frames().empty(); }));
    const uint8_t ready[] = {0, IntercomChannelIdSlInfo};
    peer.send_frame(coproc::kMetaChannel, ready);
    for(int i = 0; i < SL_INFO_ITEMS_MAX + 10; i++) {
        peer.send_frame(IntercomChannelIdSlInfo, bytes(property("key" + std::to_string(i), "v", false)));
        // In batches, each closed by a frame the device logs: a burst must not outrun the serial port's buffer.
        if(i % 10 == 9) {
            const uint8_t marker[] = {0};
            // Markers go to channels 100 to 106 (after i = 9, 19, ..., 69), which the device does
            // not know and logs, so each wait confirms that the batch was read.
            peer.send_frame(static_cast<uint8_t>(100 + i / 10), marker);
            ASSERT_TRUE(log().wait_for("Frame for unknown channel " + std::to_string(100 + i / 10) + " dropped"));
        }
    }
    peer.send_frame(IntercomChannelIdSlInfo, bytes(property("final", "v", true)));
    ASSERT_TRUE(log().wait_for("Data ready"));
    // The warning appears once even though eleven properties were dropped.
    EXPECT_TRUE(log().contains("More than 64 properties, the rest are dropped"));
    SlInfoStatus status;
    EXPECT_EQ(all(sl_info, &status).size(), static_cast<size_t>(SL_INFO_ITEMS_MAX));
    const char* value = nullptr;
    EXPECT_EQ(sl_info_get_value(sl_info, "key63", &value), SlInfoStatusOk);
    EXPECT_EQ(sl_info_get_value(sl_info, "key64", &value), SlInfoStatusNotFound);
}

} // namespace

int main(int argc, char** argv) {
    return linktest::main(argc, argv);
}
