// MQTT 5 packets from a broker: the decoder on its own (what it accepts encodes again to a packet that decodes
// the same), then the client session fed the same bytes in pieces after a CONNACK.
// Input: maximum packet size (2 bytes), piece size (1 byte), then the broker's bytes.
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include <netkit/mqtt.h>

namespace {

bool send_ok(void*, const uint8_t* data, size_t len) {
    // What the client sends must itself be a packet that decodes.
    MgMqttPacket p;
    size_t used = 0;
    if(mg_mqtt_decode(data, len, 0, 0, &p, &used) != MgMqttOk || used != len) {
        zuvofuzz::fail("client sent a packet that does not decode");
    }
    return true;
}

void close_noop(void*) {
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zuvofuzz::Input input(data, size);
    const size_t max_size = 64 + input.u16();
    const size_t piece = (input.u8() % 64) + 1;
    const auto stream = input.rest();

    // The decoder: whatever it accepts, re-encoded, decodes to the same kind of packet with the same length.
    size_t offset = 0;
    while(offset < stream.size()) {
        MgMqttPacket p;
        size_t used = 0;
        if(mg_mqtt_decode(stream.data() + offset, stream.size() - offset, max_size, 0, &p, &used) != MgMqttOk) break;
        if(used == 0 || used > stream.size() - offset) zuvofuzz::fail("decoder consumed past its input");
        if(used > max_size) zuvofuzz::fail("decoder accepted an oversized packet");
        if(p.cmd == MgMqttCmdSubscribe || p.cmd == MgMqttCmdUnsubscribe) {
            size_t at = 0;
            size_t count = 0;
            MgMqttTopicFilter f;
            while(mg_mqtt_next_filter(&p, &at, &f)) count++;
            if(count != p.filter_count) zuvofuzz::fail("filter walk disagrees with the decoder");
        } else if(p.cmd != MgMqttCmdConnect && p.props.user_count < MG_MQTT_MAX_USER_PROPERTIES &&
                  p.props.subscription_id_count < MG_MQTT_MAX_SUBSCRIPTION_IDS) {
            size_t len = 0;
            if(mg_mqtt_encode(&p, nullptr, 0, &len) == MgMqttOk) {
                std::vector<uint8_t> again(len);
                MgMqttPacket back;
                size_t back_used = 0;
                if(mg_mqtt_encode(&p, again.data(), again.size(), &len) != MgMqttOk ||
                   mg_mqtt_decode(again.data(), len, 0, 0, &back, &back_used) != MgMqttOk || back.cmd != p.cmd ||
                   back.packet_id != p.packet_id || back.payload.len != p.payload.len) {
                    zuvofuzz::fail("re-encoded packet does not decode the same");
                }
            }
        }
        offset += used;
    }

    // The client session: CONNECT, an accepted CONNACK, then the broker's bytes in pieces.
    MgMqttCallbacks cb = {};
    MgMqttClient* client = mg_mqtt_client_alloc(&cb);
    MgMqttTransport transport = {send_ok, close_noop, nullptr};
    MgMqttConnectOptions options = {};
    options.client_id = mg_mqtt_bytes("fuzz", 4);
    options.maximum_packet_size = static_cast<uint32_t>(max_size);
    options.receive_maximum = 4;
    if(mg_mqtt_client_connect(client, &transport, &options, 0) != MgMqttOk) zuvofuzz::fail("connect refused");
    const uint8_t connack[] = {0x20, 0x03, 0x00, 0x00, 0x00};
    mg_mqtt_client_input(client, connack, sizeof(connack), 1);
    uint64_t now = 2;
    for(size_t at = 0; at < stream.size(); at += piece) {
        const size_t n = stream.size() - at < piece ? stream.size() - at : piece;
        mg_mqtt_client_input(client, stream.data() + at, n, now);
        mg_mqtt_client_poll(client, now);
        now += 1000;
        if(mg_mqtt_client_state(client) == MgMqttStateConnected) {
            const MgMqttPublishArgs a = {mg_mqtt_bytes("t", 1), mg_mqtt_bytes("x", 1), static_cast<uint8_t>(at % 3),
                                         false, nullptr};
            mg_mqtt_client_publish(client, &a, nullptr);
        }
    }
    mg_mqtt_client_free(client);
    return 0;
}
