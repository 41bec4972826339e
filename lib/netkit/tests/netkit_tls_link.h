// A TLS client link for the kit's protocol tests (mbedTLS over a loopback socket), verifying the broker against
// the test CA, so that the MQTT client can be tried over TLS before the kit's own TLS connections carry it.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include "netkit_peers.h"

namespace netkittest {

class TlsLink : public Link {
public:
    // Every context is initialised before any step that can return early, so the destructor can
    // free all of them whichever step stopped the constructor. handshake_ keeps -1 when the TCP
    // connect fails; otherwise it takes the first nonzero mbedTLS result, or else the final
    // handshake result.
    TlsLink(int port, const std::string& ca_file, const char* server_name) {
        mbedtls_net_init(&net_);
        mbedtls_ssl_init(&ssl_);
        mbedtls_ssl_config_init(&conf_);
        mbedtls_x509_crt_init(&ca_);
        mbedtls_ctr_drbg_init(&drbg_);
        mbedtls_entropy_init(&entropy_);
        net_.fd = connect_tcp(port);
        if(net_.fd < 0) return;
        if((handshake_ = mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0)) != 0) return;
        if((handshake_ = mbedtls_x509_crt_parse_file(&ca_, ca_file.c_str())) != 0) return;
        mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT);
        // With VERIFY_REQUIRED the handshake itself fails unless the broker's chain leads to ca_
        // and the certificate carries the name passed to mbedtls_ssl_set_hostname below, which is
        // also sent as SNI.
        mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_REQUIRED);
        mbedtls_ssl_conf_ca_chain(&conf_, &ca_, nullptr);
        mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, &drbg_);
        if((handshake_ = mbedtls_ssl_setup(&ssl_, &conf_)) != 0) return;
        mbedtls_ssl_set_hostname(&ssl_, server_name);
        mbedtls_ssl_set_bio(&ssl_, &net_, mbedtls_net_send, mbedtls_net_recv, nullptr);
        int r;
        // WANT_READ and WANT_WRITE only mean the step must be repeated, so the loop retries; 0 or
        // any other error ends it.
        while((r = mbedtls_ssl_handshake(&ssl_)) == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) {
        }
        handshake_ = r;
    }
    ~TlsLink() override {
        // ssl_ is freed first because it refers to conf_, and conf_ refers to ca_ and drbg_.
        mbedtls_ssl_free(&ssl_);
        mbedtls_ssl_config_free(&conf_);
        mbedtls_x509_crt_free(&ca_);
        mbedtls_ctr_drbg_free(&drbg_);
        mbedtls_entropy_free(&entropy_);
        mbedtls_net_free(&net_);
    }
    // 0 after a verified handshake, else the mbedTLS error.
    int handshake_result() const {
        return handshake_;
    }
    // A write may take fewer bytes than asked. The loop moves past what was taken and repeats
    // until all len bytes are out, and fails on a zero or negative result.
    bool write_all(const uint8_t* data, size_t len) override {
        while(len > 0) {
            const int n = mbedtls_ssl_write(&ssl_, data, len);
            if(n == MBEDTLS_ERR_SSL_WANT_WRITE || n == MBEDTLS_ERR_SSL_WANT_READ) continue;
            if(n <= 0) return false;
            data += n;
            len -= static_cast<size_t>(n);
        }
        return true;
    }
    ssize_t read_some(uint8_t* buf, size_t cap, int timeout_ms) override {
        // Bytes that mbedTLS has already decrypted do not show on the socket, so poll runs only
        // when none are buffered; otherwise the read could wait for data that has already arrived.
        if(mbedtls_ssl_get_bytes_avail(&ssl_) == 0) {
            pollfd p = {net_.fd, POLLIN, 0};
            if(poll(&p, 1, timeout_ms) <= 0) return 0;
        }
        const int n = mbedtls_ssl_read(&ssl_, buf, cap);
        // 0 means no application data within timeout_ms. End of stream and errors, anything not
        // positive, both give -1.
        if(n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE) return 0;
        return n > 0 ? n : -1;
    }

private:
    mbedtls_net_context net_;
    mbedtls_ssl_context ssl_;
    mbedtls_ssl_config conf_;
    mbedtls_x509_crt ca_;
    mbedtls_ctr_drbg_context drbg_;
    mbedtls_entropy_context entropy_;
    int handshake_ = -1;
};

} // namespace netkittest
