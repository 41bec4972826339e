// MQTT publish throughput to mosquitto on loopback: this kit's client against mosquitto_pub sending the same
// messages (same count, size, topic and QoS), each from connect to the last acknowledgement.
#include <netkit/mqtt.h>

#include "netkit_peers.h"
#include "test_support/bench_ratio.h"

#include <cstring>
#include <string>

namespace {

using namespace netkittest;

// Both sides send the same count and size, so the printed ratio compares equal work;
// SetItemsProcessed multiplies the iteration count by kMessages.
constexpr int kMessages = 2000;
constexpr size_t kPayload = 64;

// A function-local static, so one broker serves every benchmark and iteration in the process; main
// checks ready() on it before any benchmark runs.
Broker& broker() {
    static Broker b;
    return b;
}

// Connect, publish kMessages, wait for every acknowledgement, disconnect.
bool publish_all(uint8_t qos) {
    // The callbacks reach this through cb.context; it lives on this frame, and the client is freed
    // before the function returns, so no callback can outlive it.
    struct State {
        bool connected = false;
        int done = 0;
    } state;
    MgMqttCallbacks cb = {};
    cb.context = &state;
    cb.on_connect = [](MgMqttClient*, const MgMqttPacket* p, void* ctx) {
        static_cast<State*>(ctx)->connected = p->reason == 0;
    };
    cb.on_publish_done = [](MgMqttClient*, uint16_t, uint8_t, void* ctx) { static_cast<State*>(ctx)->done++; };
    MgMqttClient* client = mg_mqtt_client_alloc(&cb);
    TcpLink link(broker().port());
    MgMqttConnectOptions o = {};
    o.client_id = mg_mqtt_bytes("bench-kit", 9);
    o.clean_start = true;
    o.max_inflight = 64;
    MgMqttTransport t = link.transport();
    // The && short-circuits: if connect does not return MgMqttOk there is no pumping, ok stays
    // false and the publish loop never runs.
    bool ok = mg_mqtt_client_connect(client, &t, &o, now_ms()) == MgMqttOk &&
              link.pump_until(client, [&] { return state.connected; });
    const std::string payload(kPayload, 'p');
    const MgMqttPublishArgs a = {mg_mqtt_bytes("bench/t", 7), mg_mqtt_bytes(payload.data(), payload.size()), qos,
                                 false, nullptr};
    // i moves on only for MgMqttOk; Busy retries the same message after waiting, and any other
    // status ends the loop with ok false.
    for(int i = 0; ok && i < kMessages;) {
        const MgMqttStatus s = mg_mqtt_client_publish(client, &a, nullptr);
        if(s == MgMqttOk) {
            i++;
        } else if(s == MgMqttBusy) {
            // As many in flight as the broker's Receive Maximum allows: wait for one to end.
            const size_t inflight = mg_mqtt_client_inflight(client);
            // The in-flight count is taken before waiting, so the wait ends as soon as any one
            // publication completes, for example when it drops from 20 to 19.
            ok = link.pump_until(client, [&] { return mg_mqtt_client_inflight(client) < inflight; });
        } else {
            ok = false;
        }
    }
    // QoS 0 publications have no acknowledgement to count, so only QoS 1 waits for done to reach
    // kMessages, which puts the timed end at the last acknowledgement.
    if(ok && qos > 0) ok = link.pump_until(client, [&] { return state.done == kMessages; });
    // Disconnect is sent only on success; on failure the client is freed without it.
    if(ok) mg_mqtt_client_disconnect(client, 0);
    mg_mqtt_client_free(client);
    return ok;
}

bool mosquitto_pub_all(uint8_t qos) {
    const std::string file = broker().dir() + "/lines.txt";
    // The initializer of a function-local static runs once per process, so the file of kMessages
    // lines is written on the first call and reused by later iterations and both QoS levels.
    static const bool written = [&] {
        std::string lines;
        for(int i = 0; i < kMessages; i++) lines += std::string(kPayload, 'p') + "\n";
        write_file(file, lines);
        return true;
    }();
    (void)written;
    // -l publishes each line of standard input as a message.
    const std::string command = "mosquitto_pub -V mqttv5 -h 127.0.0.1 -p " + std::to_string(broker().port()) +
                                " -i bench-pub -q " + std::to_string(qos) + " -t bench/t -l < " + file;
    // Going through sh makes the input redirection work; a zero exit status counts as success, and
    // the tool's output goes to pub.log.
    return run({"sh", "-c", command}, broker().dir() + "/pub.log") == 0;
}

void BM_KitPublishQos0(benchmark::State& state) {
    for(auto _ : state) {
        if(!publish_all(0)) state.SkipWithError("publish failed");
    }
    // With kMessages items per iteration, the reported rate is messages per second.
    state.SetItemsProcessed(state.iterations() * kMessages);
}

void BM_MosquittoPubQos0(benchmark::State& state) {
    for(auto _ : state) {
        if(!mosquitto_pub_all(0)) state.SkipWithError("mosquitto_pub failed");
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}

void BM_KitPublishQos1(benchmark::State& state) {
    for(auto _ : state) {
        if(!publish_all(1)) state.SkipWithError("publish failed");
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}

void BM_MosquittoPubQos1(benchmark::State& state) {
    for(auto _ : state) {
        if(!mosquitto_pub_all(1)) state.SkipWithError("mosquitto_pub failed");
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}

// Real time rather than CPU time, because mosquitto_pub does its work in a child process whose CPU
// time is not charged to this one.
BENCHMARK(BM_KitPublishQos0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MosquittoPubQos0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KitPublishQos1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MosquittoPubQos1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // Without a broker every benchmark would fail, so the run stops here with status 1.
    if(!broker().ready()) {
        std::fprintf(stderr, "mosquitto did not start\n");
        return 1;
    }
    // The callback pairs results by benchmark name, so these strings must match the functions
    // registered with BENCHMARK above.
    return benchratio::run(argc, argv, [](const benchratio::Reporter& r) {
        r.print_ratio("QoS 0 publish", "BM_KitPublishQos0", "BM_MosquittoPubQos0");
        r.print_ratio("QoS 1 publish", "BM_KitPublishQos1", "BM_MosquittoPubQos1");
    });
}
