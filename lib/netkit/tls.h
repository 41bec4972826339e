// The networking kit's TLS client connections over mbedTLS: verification against a CA bundle, SNI, ALPN,
// client certificates with the private key in memory or behind a signing hook.
#pragma once

#include "netkit.h"
#include "netkit_fs.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    MG_TLS_KEY_EC = 1,
    MG_TLS_KEY_RSA = 2,
};

// A private key the kit never sees: the certificate's public key says what it is, the hook signs.
struct mg_tls_key_hook {
    int type; // MG_TLS_KEY_EC or MG_TLS_KEY_RSA (must match the client certificate)
    // Signs a digest. md_alg is mbedTLS's mbedtls_md_type_t (MBEDTLS_MD_SHA256, …). EC: the signature in
    // DER (SEQUENCE of r and s); RSA: the PKCS#1 v1.5 signature of the key's length. 0 on success.
    int (*sign)(void* ctx, int md_alg, const uint8_t* hash, size_t hash_len, uint8_t* sig, size_t sig_size,
        size_t* sig_len);
    void* ctx;
};

struct mg_tls_opts {
    const char* ca_path; // PEM bundle read through the file system (required unless ca is given)
    struct mg_str ca; // or the bundle in memory (PEM with its terminator, or DER)
    const char* name; // server name for SNI and the certificate check; null: the host the connection was made to
    const char* const* alpn; // protocols offered, null-terminated list (null: no ALPN)
    struct mg_str cert; // client certificate chain (PEM with terminator, or DER), optional
    struct mg_str key; // its private key (PEM with terminator, or DER) …
    const struct mg_tls_key_hook* key_hook; // … or a hook that signs with it
    const struct mg_fs* fs; // for ca_path; null: the hooks' file system
};

// Turns a client connection into TLS (from its MG_EV_CONNECT handler, before any byte is sent): the handshake
// runs in the manager's polls, then MG_EV_TLS_HS; a failure is MG_EV_ERROR with the reason, then the close.
// Options are copied. False (and the connection closing) when the set-up itself fails.
bool mg_tls_init(struct mg_connection* c, const struct mg_tls_opts* opts);
// The protocol the server chose by ALPN (empty when none).
struct mg_str mg_tls_alpn(struct mg_connection* c);
// Whether this build of the kit can do TLS 1.3 (ZUVO_TLS13).
bool mg_tls_has_tls13(void);

// Turns a raw ECDSA signature (r and s, each half of raw_len, big-endian) into DER for a key hook.
bool mg_tls_ecdsa_raw_to_der(const uint8_t* raw, size_t raw_len, uint8_t* der, size_t der_size, size_t* der_len);

#ifdef __cplusplus
}
#endif
