// The command-line relay against the simulator's shell.
#include "link_test_support.h"

#include "cli_intercom.h"
#include "intercom.h"

namespace {

using linktest::Peer;

class CliIntercomTest : public linktest::LinkTest {
protected:
    CliIntercom* start() {
        linktest::start_service("CliIntercomSrv", "cli_intercom", cli_intercom_srv);
        linktest::start_service("IntercomSrv", "intercom", intercom_srv);
        intercom_ = static_cast<Intercom*>(tavi_record_open(RECORD_INTERCOM));
        return static_cast<CliIntercom*>(tavi_record_open(RECORD_CLI_INTERCOM));
    }

    // Collects what the relay writes into the pipe until text appears.
    bool read_until(PipeSide* side, const std::string& text) {
        return linktest::wait_until([&] {
            const size_t available = pipe_bytes_available(side);
            if(available) {
                std::string chunk(available, '\0');
                output_.append(chunk.data(), pipe_receive(side, chunk.data(), available));
            }
            return output_.find(text) != std::string::npos;
        });
    }

    static void type(PipeSide* side, const std::string& text) {
        pipe_send(side, text.data(), text.size());
    }

    std::string output_;
    Intercom* intercom_ = nullptr;
};

TEST_F(CliIntercomTest, RelaysOneSessionToTheCoprocessorShell) {
    LINK_TEST_IN_OWN_PROCESS();
    Peer& peer = Peer::start(socket_, Peer::Mode::Sim);
    CliIntercom* relay = start();
    ASSERT_TRUE(log().wait_for("OTHER side ready: Cli"));
    ASSERT_TRUE(log().wait_for("THIS side ready: Cli"));

    PipeSideBundle pipe = pipe_alloc(1024, 1);
    ASSERT_EQ(cli_intercom_spawn(relay, pipe.bobs_side, false), CliIntercomSpawnStatusOk);
    ASSERT_TRUE(read_until(pipe.alices_side, "\r\n917>: "));
    type(pipe.alices_side, "version\r");
    ASSERT_TRUE(read_until(pipe.alices_side, std::string("revision ") + INTERCOM_TEST_REVISION));

    PipeSideBundle second = pipe_alloc(64, 1);
    EXPECT_EQ(cli_intercom_spawn(relay, second.bobs_side, false), CliIntercomSpawnStatusChannelTaken);

    // The co-processor ends the session; the relay lets go of the pipe without closing it.
    type(pipe.alices_side, "exit\r");
    cli_intercom_join(relay);
    EXPECT_TRUE(log().wait_for("[CliIntercom] \033[0mProtocolDisconnect"));
    EXPECT_EQ(pipe_state(pipe.alices_side), PipeStateOpen);

    ASSERT_EQ(cli_intercom_spawn(relay, second.bobs_side, true), CliIntercomSpawnStatusOk);
    output_.clear();
    ASSERT_TRUE(read_until(second.alices_side, "917>: "));
    // The local side going away ends the session and tells the co-processor.
    pipe_free(second.alices_side);
    EXPECT_TRUE(peer.wait_event({"\"dir\":\"rx\"", "\"cli\":\"disconnect\""}));
    cli_intercom_join(relay);
    pipe_free(pipe.alices_side);
    pipe_free(pipe.bobs_side);
}

TEST_F(CliIntercomTest, DataWithoutASessionIsDroppedInsteadOfStallingTheLink) {
    LINK_TEST_IN_OWN_PROCESS();
    Peer& peer = Peer::start(socket_, Peer::Mode::Sim);
    CliIntercom* relay = start();
    ASSERT_TRUE(log().wait_for("THIS side ready: Cli"));
    ASSERT_TRUE(peer.wait_event({"\"dir\":\"rx\"", "\"ready\":4"}));

    // 80 Data messages of 63 bytes: more than the 4 KiB that are kept for the next session. They go in batches,
    // each closed by a frame the device logs, so that the burst never outruns the serial port's buffer.
    std::string message = "BF";
    for(int i = 0; i < 63; i++) message += "41";
    for(int batch = 0; batch < 8; batch++) {
        for(int i = 0; i < 10; i++) ASSERT_EQ(peer.exec("send 4 hex " + message), "ok 1 frames");
        const int marker = 100 + batch;
        ASSERT_EQ(peer.exec("fault channel " + std::to_string(marker)), "ok");
        ASSERT_TRUE(log().wait_for("Frame for unknown channel " + std::to_string(marker) + " dropped"));
    }
    EXPECT_TRUE(log().contains("No session attached, 62 bytes dropped"));
    EXPECT_EQ(log().count("No session attached, 63 bytes dropped"), 14u);

    // Other channels are still served. (The counter outlives the test: the receive thread keeps running.)
    auto* reports = new std::atomic<int>(0);
    intercom_channel_open(
        intercom_, IntercomChannelIdInput,
        [](const uint8_t*, size_t size, void* context) {
            if(size == 4) (*static_cast<std::atomic<int>*>(context))++;
        },
        reports);
    EXPECT_TRUE(linktest::wait_until([&] { return *reports > 0; }));

    // What was kept reaches the next session first, then the shell's greeting.
    PipeSideBundle pipe = pipe_alloc(8192, 1);
    ASSERT_EQ(cli_intercom_spawn(relay, pipe.bobs_side, true), CliIntercomSpawnStatusOk);
    ASSERT_TRUE(read_until(pipe.alices_side, "917>: "));
    EXPECT_EQ(output_.find(std::string(4096, 'A')), 0u);
    EXPECT_EQ(output_.find(std::string(4097, 'A')), std::string::npos);
    pipe_free(pipe.alices_side);
}

TEST_F(CliIntercomTest, LinkErrorEndsTheSession) {
    LINK_TEST_IN_OWN_PROCESS();
    Peer& peer = Peer::start(socket_, Peer::Mode::Sim);
    CliIntercom* relay = start();
    ASSERT_TRUE(log().wait_for("THIS side ready: Cli"));
    PipeSideBundle pipe = pipe_alloc(1024, 1);
    ASSERT_EQ(cli_intercom_spawn(relay, pipe.bobs_side, true), CliIntercomSpawnStatusOk);
    ASSERT_TRUE(read_until(pipe.alices_side, "917>: "));
    ASSERT_EQ(peer.exec("fault crc"), "ok");
    ASSERT_TRUE(log().wait_for("[CliIntercom] \033[0mIntercom lost sync, signaling death"));
    cli_intercom_join(relay);
    EXPECT_TRUE(linktest::wait_until([&] { return pipe_state(pipe.alices_side) == PipeStateBroken; }));
    pipe_free(pipe.alices_side);
}

TEST_F(CliIntercomTest, SpawnWithoutALinkTimesOutInsteadOfHanging) {
    LINK_TEST_IN_OWN_PROCESS();
    Peer& peer = Peer::start(socket_, Peer::Mode::Raw);
    peer.raw_presence = false;
    CliIntercom* relay = start();
    ASSERT_TRUE(log().wait_for("Failed to sync with the other side"));
    PipeSideBundle pipe = pipe_alloc(64, 1);
    EXPECT_EQ(cli_intercom_spawn(relay, pipe.bobs_side, true), CliIntercomSpawnStatusTimeout);
    EXPECT_EQ(pipe_state(pipe.alices_side), PipeStateBroken);
    pipe_free(pipe.alices_side);
}

} // namespace

int main(int argc, char** argv) {
    return linktest::main(argc, argv);
}
