// The device's end of the link against the simulator's core and a scripted peer, each test in its own process.
#include "link_test_support.h"

#include <atomic>

#include "intercom.h"

namespace {

using linktest::Peer;

// Starts the intercom service in the test process and reads its status cell; every test starts its
// Peer on socket_ before calling start_link.
class IntercomLink : public linktest::LinkTest {
protected:
    Intercom* start_link() {
        linktest::start_service("IntercomSrv", "intercom", intercom_srv);
        return static_cast<Intercom*>(tavi_record_open(RECORD_INTERCOM));
    }

    static IntercomStatus status(Intercom* intercom) {
        uint8_t value = 0;
        // The cell holds one byte, so a uint8_t is read and then cast to IntercomStatus.
        tavi_state_get(intercom_get_state(intercom), &value);
        return static_cast<IntercomStatus>(value);
    }

    static bool wait_status(Intercom* intercom, IntercomStatus expected) {
        // Polls the cell until it matches; false once wait_until gives up, which the tests turn
        // into ASSERT failures.
        return linktest::wait_until([&] { return status(intercom) == expected; });
    }
};

std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> data(size);
    // Byte i is i*13 cut to 8 bits, e.g. byte 20 is 260 - 256 = 4, so a payload's content can be
    // checked end to end.
    for(size_t i = 0; i < size; i++) data[i] = static_cast<uint8_t>(i * 13);
    return data;
}

TEST_F(IntercomLink, ComesUpWithTheSimulatorAndTradesChannelAnnouncements) {
    LINK_TEST_IN_OWN_PROCESS();
    Peer& peer = Peer::start(socket_, Peer::Mode::Sim);
    Intercom* intercom = start_link();
    ASSERT_TRUE(wait_status(intercom, IntercomStatusOk));
    for(const char* name : {"Input", "StatusLights", "Cli", "SlInfo"}) {
        // Log tags end with the ANSI reset sequence, so the expected line includes it; the test
        // expects the simulator to announce these four channels.
        EXPECT_TRUE(log().wait_for(std::string("[IntercomMeta] \033[0mOTHER side ready: ") + name)) << name;
    }
    intercom_channel_open(intercom, IntercomChannelIdStatusLights, nullptr, nullptr);
    EXPECT_TRUE(log().wait_for("THIS side ready: StatusLights"));
    // Channel 3 is StatusLights, so this is the device's ChannelReady as the simulator received
    // it.
    EXPECT_TRUE(peer.wait_event({"\"dir\":\"rx\"", "\"meta\":\"ChannelReady\"", "\"ready\":3"}));
    // The heartbeat thread puts a frame on the line at once.
    EXPECT_TRUE(peer.wait_event({"\"dir\":\"rx\"", "\"meta\":\"Heartbeat\""}));
    EXPECT_EQ(status(intercom), IntercomStatusOk);
}

TEST_F(IntercomLink, TxSendsNothingOnAChannelTheOtherSideHasNotOpened) {
    LINK_TEST_IN_OWN_PROCESS();
    Peer& peer = Peer::start(socket_, Peer::Mode::Sim);
    Intercom* intercom = start_link();
    ASSERT_TRUE(wait_status(intercom, IntercomStatusOk));
    // The simulator never opens the debug channel.
    IntercomChannel* debug = intercom_channel_open(intercom, IntercomChannelIdDebug, nullptr, nullptr);
    IntercomChannel* lights = intercom_channel_open(intercom, IntercomChannelIdStatusLights, nullptr, nullptr);
    const auto data = pattern(10);
    // With no announcement for channel 10, tx gives up after 300 ms and returns 0; StatusLights
    // was announced, so all 10 bytes go.
    EXPECT_EQ(intercom_tx(debug, data.data(), data.size(), 300), 0u);
    EXPECT_EQ(intercom_tx(lights, data.data(), data.size(), 5000), 10u);
    // The comma after the channel number keeps a pattern for channel 1 from also matching 10 or
    // 11.
    ASSERT_TRUE(peer.wait_event({"\"dir\":\"rx\"", "\"channel\":3,", "\"size\":10"}));
    EXPECT_TRUE(peer.events_with({"\"dir\":\"rx\"", "\"channel\":10,", "\"size\":10"}).empty());
}

TEST_F(IntercomLink, TxWaitsUntilTheOtherSideAnnouncesTheChannel) {
    LINK_TEST_IN_OWN_PROCESS();
    // A raw peer sends no announcements of its own, so the channel stays closed on the other side
    // until the test announces it.
    Peer& peer = Peer::start(socket_, Peer::Mode::Raw);
    Intercom* intercom = start_link();
    ASSERT_TRUE(wait_status(intercom, IntercomStatusOk));
    IntercomChannel* channel = intercom_channel_open(intercom, IntercomChannelIdWifiData, nullptr, nullptr);
    const auto data = pattern(20);
    EXPECT_EQ(intercom_tx(channel, data.data(), data.size(), 200), 0u);
    // Meta payload: type 0 (ChannelReady) followed by the channel to open.
    const uint8_t ready[] = {0, IntercomChannelIdWifiData};
    peer.send_frame(coproc::kMetaChannel, ready);
    EXPECT_EQ(intercom_tx(channel, data.data(), data.size(), linktest::kWaitMs), 20u);
    ASSERT_TRUE(linktest::wait_until([&] {
        for(const auto& frame : peer.frames()) {
            // Byte 0 of a wire frame is the channel id.
            if(frame[0] == IntercomChannelIdWifiData) return true;
        }
        return false;
    }));
    // Every captured frame must decode, and the one on channel 2 must carry the 20 bytes
    // unchanged.
    for(const auto& frame : peer.frames()) {
        coproc::FrameView view;
        ASSERT_EQ(coproc::frame_decode(frame, &view), coproc::FrameError::None);
        if(view.channel == IntercomChannelIdWifiData) {
            EXPECT_EQ(std::vector<uint8_t>(view.payload.begin(), view.payload.end()), data);
        }
    }
}

TEST_F(IntercomLink, SplitsALongPayloadIntoFramesOfAtMost1019Bytes) {
    LINK_TEST_IN_OWN_PROCESS();
    Peer& peer = Peer::start(socket_, Peer::Mode::Sim);
    Intercom* intercom = start_link();
    ASSERT_TRUE(wait_status(intercom, IntercomStatusOk));
    IntercomChannel* lights = intercom_channel_open(intercom, IntercomChannelIdStatusLights, nullptr, nullptr);
    // 2500 = 1019 + 1019 + 462, so three frames, the last one partial.
    const auto data = pattern(2500);
    EXPECT_EQ(intercom_tx(lights, data.data(), data.size(), linktest::kWaitMs), 2500u);
    ASSERT_TRUE(peer.wait_event({"\"dir\":\"rx\"", "\"channel\":3,"}, 3));
    const auto frames = peer.events_with({"\"dir\":\"rx\"", "\"channel\":3,"});
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_NE(frames[0].find("\"size\":1019"), std::string::npos);
    EXPECT_NE(frames[1].find("\"size\":1019"), std::string::npos);
    EXPECT_NE(frames[2].find("\"size\":462"), std::string::npos);
}

TEST_F(IntercomLink, PeerHoldingFlowControlOffStopsTheLinkWithATimeout) {
    LINK_TEST_IN_OWN_PROCESS();
    Peer& peer = Peer::start(socket_, Peer::Mode::Sim);
    Intercom* intercom = start_link();
    ASSERT_TRUE(wait_status(intercom, IntercomStatusOk));
    IntercomChannel* lights = intercom_channel_open(intercom, IntercomChannelIdStatusLights, nullptr, nullptr);
    // Waiting for the announcement makes sure the sends below are not held back by the channel
    // being closed on the other side.
    ASSERT_TRUE(log().wait_for("OTHER side ready: StatusLights"));
    ASSERT_EQ(peer.exec("fault cts-off 5000"), "ok");
    // Confirms the CTS line really went high before any send is attempted.
    ASSERT_TRUE(peer.wait_event({"\"line\":\"cts\"", "\"level\":\"high\""}));
    // A frame that was already under way when the line went high may still leave; the next one cannot, and
    // the watchdog ends the link.
    const auto data = pattern(10);
    // Each round sends with a 200 ms limit and then checks whether the link has given up.
    ASSERT_TRUE(linktest::wait_until([&] {
        intercom_tx(lights, data.data(), data.size(), 200);
        return status(intercom) == IntercomStatusErrorTimeout;
    }));
    EXPECT_TRUE(log().wait_for("[Intercom] \033[0mOther side is not responding"));
    EXPECT_TRUE(log().wait_for("Unrecoverable error encountered. Suspending service..."));
    // Every error is final: nothing more is taken.
    EXPECT_EQ(intercom_tx(lights, data.data(), data.size(), 200), 0u);
}

struct SyncFailure {
    const char* name;
    // presence false keeps the raw peer from giving a presence signal; wrong_revision makes it
    // report a revision other than the device's.
    bool presence;
    bool wrong_revision;
    const char* message;
};

class IntercomSync : public IntercomLink, public ::testing::WithParamInterface<SyncFailure> {};

TEST_P(IntercomSync, FailsForGood) {
    LINK_TEST_IN_OWN_PROCESS();
    const SyncFailure& c = GetParam();
    Peer& peer = Peer::start(socket_, Peer::Mode::Raw);
    peer.raw_presence = c.presence;
    if(c.wrong_revision) peer.raw_revision = "0badf00d";
    Intercom* intercom = start_link();
    ASSERT_TRUE(wait_status(intercom, IntercomStatusErrorSync));
    EXPECT_TRUE(log().wait_for(std::string("[IntercomSync] \033[0m") + c.message));
    EXPECT_TRUE(log().wait_for("[Intercom] \033[0mFailed to sync with the other side"));
    EXPECT_TRUE(log().wait_for("Unrecoverable error encountered. Suspending service..."));
    // Sync fails before any frame goes out, so the peer has captured none.
    EXPECT_TRUE(peer.frames().empty());
}

INSTANTIATE_TEST_SUITE_P(Link, IntercomSync,
    ::testing::Values(SyncFailure{"NoPresence", false, false, "No presence signal from the other side"},
        SyncFailure{"WrongRevision", true, true, "Handshake failure, possible version mismatch"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IntercomLink, SimulatorWithAnotherRevisionFailsTheHandshake) {
    LINK_TEST_IN_OWN_PROCESS();
    Peer& peer = Peer::start(socket_, Peer::Mode::Sim);
    // The simulator itself reports another revision, so the same sync failure comes from the full
    // simulator as from the raw peer.
    ASSERT_EQ(peer.exec("fault revision"), "ok");
    Intercom* intercom = start_link();
    ASSERT_TRUE(wait_status(intercom, IntercomStatusErrorSync));
    EXPECT_TRUE(log().wait_for("Handshake failure, possible version mismatch"));
}

class IntercomCorruptFrame : public IntercomLink, public ::testing::WithParamInterface<const char*> {};

TEST_P(IntercomCorruptFrame, StopsTheLinkWithAFramingError) {
    LINK_TEST_IN_OWN_PROCESS();
    Peer& peer = Peer::start(socket_, Peer::Mode::Sim);
    Intercom* intercom = start_link();
    ASSERT_TRUE(wait_status(intercom, IntercomStatusOk));
    // Injecting only after SlInfo is announced means the link is fully up when the corrupt frame
    // arrives.
    ASSERT_TRUE(log().wait_for("OTHER side ready: SlInfo"));
    ASSERT_EQ(peer.exec(GetParam()), "ok");
    ASSERT_TRUE(wait_status(intercom, IntercomStatusErrorFraming));
    EXPECT_TRUE(log().wait_for("[Intercom] \033[0mCorrupt frame received"));
    EXPECT_TRUE(log().wait_for("Unrecoverable error encountered. Suspending service..."));
    // The dump is one block of its own, starting with the channel.
    EXPECT_TRUE(log().wait_for("[Intercom] \033[0mchan : "));
    // The dump spans several lines joined by CR LF, from "chan : " down to the check.
    EXPECT_TRUE(log().wait_for("\r\ncheck: 0x"));
    EXPECT_FALSE(log().contains("Frame dump"));
}

INSTANTIATE_TEST_SUITE_P(Link, IntercomCorruptFrame,
    ::testing::Values("fault crc", "fault size", "fault garbage 1024"), [](const auto& info) {
        // Skips the six characters of "fault " and maps other non-alphanumerics to underscores, as
        // test names allow only letters, digits and underscores: "fault garbage 1024" becomes
        // "garbage_1024".
        std::string name = info.param + 6;
        for(char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

// A raw peer that has done the handshake, with the link up.
class IntercomRawPeer : public IntercomLink {
protected:
    // The peer is passed only so that a call must come after Peer::start; it is not used.
    Intercom* start_raw(Peer&) {
        Intercom* intercom = start_link();
        EXPECT_TRUE(wait_status(intercom, IntercomStatusOk));
        return intercom;
    }
};

class IntercomDump : public IntercomRawPeer, public ::testing::WithParamInterface<bool> {};

TEST_P(IntercomDump, ShowsThePayloadOnlyWithTheDebugFlag) {
    LINK_TEST_IN_OWN_PROCESS();
    const bool debug = GetParam();
    if(debug) {
        // The flag is set or cleared before the link starts, and decides whether the dump shows
        // payload bytes.
        tavi_hal_nvm_set_flag(TaviHalNvmFlagDebug);
    } else {
        tavi_hal_nvm_reset_flag(TaviHalNvmFlagDebug);
    }
    Peer& peer = Peer::start(socket_, Peer::Mode::Raw);
    Intercom* intercom = start_raw(peer);
    const std::string secret = "token=hunter2";
    coproc::Frame frame = coproc::frame_encode(
        IntercomChannelIdCli, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(secret.data()), secret.size()));
    // Flipping a check byte makes the CRC fail, so the frame ends the link with a framing error
    // and is dumped.
    frame[coproc::kFrameCheckOffset] ^= 0xFF;
    peer.send_frame(frame);
    ASSERT_TRUE(wait_status(intercom, IntercomStatusErrorFraming));
    ASSERT_TRUE(log().wait_for("\r\ncheck: 0x"));
    // Channel 4 is Cli and 13 is the payload length; these header lines appear with the flag in
    // either state.
    EXPECT_TRUE(log().contains("chan : 4\r\nsize : 13\r\ndata : \r\n"));
    // The payload as the dump prints it: two hex digits and a space per byte.
    const std::string secret_hex = "74 6F 6B 65 6E 3D 68 75 6E 74 65 72 32 ";
    if(debug) {
        EXPECT_TRUE(log().contains(secret_hex));
    } else {
        EXPECT_FALSE(log().contains(secret_hex));
        // A fragment from the middle, so a partial dump of the payload is caught as well.
        EXPECT_FALSE(log().contains("68 75 6E"));
        EXPECT_TRUE(log().contains("(13 bytes, shown with the debug flag set)"));
    }
}

INSTANTIATE_TEST_SUITE_P(Link, IntercomDump, ::testing::Bool(),
    [](const auto& info) { return std::string(info.param ? "DebugFlagSet" : "DebugFlagClear"); });

struct Received {
    // Guards payloads, written by the receive thread in the callback and read by the test.
    std::mutex mu;
    std::vector<std::vector<uint8_t>> payloads;
};

TEST_F(IntercomRawPeer, IgnoresWhatThePeerGetsWrongAndKeepsGoing) {
    LINK_TEST_IN_OWN_PROCESS();
    Peer& peer = Peer::start(socket_, Peer::Mode::Raw);
    Intercom* intercom = start_raw(peer);
    // Outlives the test: the receive thread keeps running until the process ends.
    Received& received = *new Received;
    // A lambda without captures converts to IntercomRxCallback; received reaches it through
    // context.
    IntercomChannel* ble = intercom_channel_open(
        intercom, IntercomChannelIdBle,
        [](const uint8_t* data, size_t size, void* context) {
            auto* r = static_cast<Received*>(context);
            std::lock_guard lock(r->mu);
            r->payloads.emplace_back(data, data + size);
        },
        &received);

    // Each frame below breaks one rule: a ChannelReady for channel 200 or for the meta channel 11,
    // a 3-byte meta payload where 2 are expected, an unknown meta type, channels 12 and 255, and a
    // channel with no receiver here; each must be logged and skipped without ending the link.
    const uint8_t ready_out_of_range[] = {0, 200};
    const uint8_t ready_meta_bound[] = {0, 11};
    const uint8_t meta_too_long[] = {0, 5, 0};
    const uint8_t meta_unknown_type[] = {7, 0};
    const uint8_t some_data[] = {1, 2, 3};
    peer.send_frame(coproc::kMetaChannel, ready_out_of_range);
    peer.send_frame(coproc::kMetaChannel, ready_meta_bound);
    peer.send_frame(coproc::kMetaChannel, meta_too_long);
    peer.send_frame(coproc::kMetaChannel, meta_unknown_type);
    peer.send_frame(12, some_data);
    peer.send_frame(255, some_data);
    peer.send_frame(IntercomChannelIdMatter, some_data); // nobody opened it here
    // Builds a valid frame with data_size 0: both size bytes are zeroed and the check is
    // recomputed over the 3 header bytes, low byte first.
    coproc::Frame empty = coproc::frame_encode(IntercomChannelIdBle, some_data);
    empty[1] = 0;
    empty[2] = 0;
    const uint16_t check = coproc::crc16(std::span<const uint8_t>(empty.data(), 3));
    empty[coproc::kFrameCheckOffset] = check & 0xFF;
    empty[coproc::kFrameCheckOffset + 1] = check >> 8;
    peer.send_frame(empty);
    peer.send_frame(IntercomChannelIdBle, some_data);

    ASSERT_TRUE(linktest::wait_until([&] {
        std::lock_guard lock(received.mu);
        return received.payloads.size() >= 2;
    }));
    {
        // A valid frame without payload is handed over like any other.
        std::lock_guard lock(received.mu);
        // Exactly two payloads reach the callback, the empty one first, so none of the rejected
        // frames was delivered to Ble.
        ASSERT_EQ(received.payloads.size(), 2u);
        EXPECT_EQ(received.payloads[0], std::vector<uint8_t>{});
        EXPECT_EQ(received.payloads[1], std::vector<uint8_t>(some_data, some_data + 3));
    }
    EXPECT_EQ(status(intercom), IntercomStatusOk);
    EXPECT_TRUE(log().contains("ChannelReady for unknown channel 200 ignored"));
    EXPECT_TRUE(log().contains("ChannelReady for unknown channel 11 ignored"));
    EXPECT_TRUE(log().contains("Meta frame of size 3 ignored"));
    EXPECT_TRUE(log().contains("Meta frame of unknown type 7 ignored"));
    EXPECT_TRUE(log().contains("Frame for unknown channel 12 dropped"));
    EXPECT_TRUE(log().contains("Frame for unknown channel 255 dropped"));
    // Expected for the Matter frame, which has no receive callback on this side.
    EXPECT_TRUE(log().contains("[IntercomChannel] \033[0mReceive callback is NOT set, but other side is sending data"));
    EXPECT_FALSE(log().contains("Empty frame"));
    // Neither ChannelReady named a valid channel, so no announcement was accepted.
    EXPECT_FALSE(log().contains("OTHER side ready"));

    // The link still carries frames both ways.
    const uint8_t ready[] = {0, IntercomChannelIdBle};
    // Only after this announcement can tx send on Ble, which shows the link kept working in both
    // directions.
    peer.send_frame(coproc::kMetaChannel, ready);
    EXPECT_EQ(intercom_tx(ble, some_data, sizeof some_data, linktest::kWaitMs), 3u);
}

} // namespace

int main(int argc, char** argv) {
    return linktest::main(argc, argv);
}
