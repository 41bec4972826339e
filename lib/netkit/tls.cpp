// TLS client connections over mbedTLS 2.28.
#include "tls.h"
#include "netkit_i.h"

#include <stdio.h>
#include <string.h>

#include <mbedtls/asn1write.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/pk_internal.h>
#include <mbedtls/platform.h>
#include <mbedtls/ssl.h>
#include <mbedtls/version.h>
#include <mbedtls/x509_crt.h>

#if defined(ZUVO_TLS13) && !defined(MBEDTLS_SSL_PROTO_TLS1_3)
#error "ZUVO_TLS13 needs an mbedTLS with TLS 1.3 (MBEDTLS_SSL_PROTO_TLS1_3); Debian's mbedTLS 2.28 has none: build without ZUVO_TLS13"
#endif

namespace {

// The largest CA bundle read from ca_path; mg_fs_read_all is given it as the maximum size.
constexpr size_t kMaxCaBundle = 512 * 1024;
// Protocols past the fourth in opts->alpn are dropped; the alpn array has one more slot for the
// null terminator.
constexpr size_t kMaxAlpn = 4;

// The private key behind a hook, as mbedTLS sees it.
struct ExternalKey {
    // hook is the caller's signer, copied from the options; public_key points into mg_tls::cert,
    // so it is valid only as long as that mg_tls.
    mg_tls_key_hook hook;
    const mbedtls_pk_context* public_key; // the client certificate's
};

} // namespace

// Per-connection TLS state, allocated zeroed in mg_tls_init and freed only through tls_release.
// Every mbedTLS object is initialised before any step can fail, so tls_release can free all of
// them on any failure path.
struct mg_tls {
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt ca;
    mbedtls_x509_crt cert;
    mbedtls_pk_context key;
    // Non-null only with a key hook. For EC it is the key's own context; for RSA it is a separate
    // allocation, which is why tls_release tells the two apart.
    ExternalKey* external;
    // Points into alpn_text and ends with a null pointer; it is stored here so that the list
    // outlives mg_tls_init.
    const char* alpn[kMaxAlpn + 1];
    char* alpn_text;
    size_t pending_write; // a record mbedTLS holds after WANT_WRITE: the retry must offer no more than this
    // Set when mbedTLS last stopped because the socket would not take more; mg_tls_wants_write
    // reports it.
    bool want_write;
};

namespace {

// Random source for mbedTLS, filled by mg_random; it never reports a failure.
int rng(void* ctx, unsigned char* out, size_t len) {
    (void)ctx;
    mg_random(out, len);
    return 0;
}

// A would-block on the socket becomes WANT_WRITE, so the handshake or write returns and is retried
// on a later poll instead of failing.
int bio_send(void* ctx, const unsigned char* buf, size_t len) {
    const long n = mg_io_send(static_cast<mg_connection*>(ctx), buf, len);
    if(n == MG_SOCK_WOULDBLOCK) return MBEDTLS_ERR_SSL_WANT_WRITE;
    if(n < 0) return MBEDTLS_ERR_NET_SEND_FAILED;
    return static_cast<int>(n);
}

// A would-block on the socket becomes WANT_READ, so mbedTLS waits for more data instead of
// failing.
int bio_recv(void* ctx, unsigned char* buf, size_t len) {
    const long n = mg_io_recv(static_cast<mg_connection*>(ctx), buf, len);
    if(n == MG_SOCK_WOULDBLOCK) return MBEDTLS_ERR_SSL_WANT_READ;
    if(n < 0) return MBEDTLS_ERR_NET_RECV_FAILED;
    return static_cast<int>(n);
}

// The hook's key has no size of its own, so the size of the certificate's public key is used.
size_t ext_bitlen(const void* ctx) {
    return mbedtls_pk_get_bitlen(static_cast<const ExternalKey*>(ctx)->public_key);
}

// Both EC type names are accepted, so mbedTLS will use this key for ECDSA signatures.
int ext_can_do(mbedtls_pk_type_t type) {
    return type == MBEDTLS_PK_ECKEY || type == MBEDTLS_PK_ECDSA;
}

// Verification needs no private key and goes straight to the certificate's public key.
int ext_verify(void* ctx, mbedtls_md_type_t md_alg, const unsigned char* hash, size_t hash_len, const unsigned char* sig,
    size_t sig_len) {
    auto* key = static_cast<ExternalKey*>(ctx);
    return mbedtls_pk_verify(const_cast<mbedtls_pk_context*>(key->public_key), md_alg, hash, hash_len, sig, sig_len);
}

// Signing goes to the hook, and mbedTLS's random generator is not passed on. A hook error becomes
// BAD_INPUT_DATA, which fails the handshake.
int ext_sign(void* ctx, mbedtls_md_type_t md_alg, const unsigned char* hash, size_t hash_len, unsigned char* sig,
    size_t* sig_len, int (*f_rng)(void*, unsigned char*, size_t), void* p_rng) {
    (void)f_rng;
    (void)p_rng;
    auto* key = static_cast<ExternalKey*>(ctx);
    // mbedTLS 2.28 gives no buffer size: an ECDSA signature is at most this long.
    const int rc = key->hook.sign(key->hook.ctx, md_alg, hash, hash_len, sig, MBEDTLS_ECDSA_MAX_LEN, sig_len);
    if(rc != 0) {
        MG_LOG(MG_LL_ERROR, "key hook failed to sign (%d)", rc);
        return MBEDTLS_ERR_PK_BAD_INPUT_DATA;
    }
    return 0;
}

void* ext_alloc(void) {
    return mg_calloc(1, sizeof(ExternalKey));
}

void ext_free(void* ctx) {
    mg_free(ctx);
}

// A pk_info table for an EC key whose signing is done by the hook. It is built once on first use
// and shared, and tls_release uses its address to recognise the EC case. mbedtls_pk_setup calls
// ext_alloc to create the zeroed ExternalKey, which the caller then fills.
const mbedtls_pk_info_t* external_ec_info() {
    static mbedtls_pk_info_t info = [] {
        mbedtls_pk_info_t i;
        memset(&i, 0, sizeof(i));
        i.type = MBEDTLS_PK_ECKEY;
        i.name = "EXTERNAL_EC";
        i.get_bitlen = ext_bitlen;
        i.can_do = ext_can_do;
        i.verify_func = ext_verify;
        i.sign_func = ext_sign;
        i.ctx_alloc_func = ext_alloc;
        i.ctx_free_func = ext_free;
        return i;
    }();
    return &info;
}

// Decryption is never offered through a hook; only signing works.
int rsa_alt_decrypt(void*, int, size_t*, const unsigned char*, unsigned char*, size_t) {
    return MBEDTLS_ERR_PK_FEATURE_UNAVAILABLE;
}

// RSA signing through the hook: the result must fill the key's length exactly, e.g. 256 bytes for
// a 2048-bit key. Any other length, or a hook error, fails with BAD_INPUT_DATA. Only private-key
// mode is served.
int rsa_alt_sign(void* ctx, int (*)(void*, unsigned char*, size_t), void*, int mode, mbedtls_md_type_t md_alg,
    unsigned int hash_len, const unsigned char* hash, unsigned char* sig) {
    auto* key = static_cast<ExternalKey*>(ctx);
    if(mode != MBEDTLS_RSA_PRIVATE) return MBEDTLS_ERR_PK_BAD_INPUT_DATA;
    const size_t key_len = (mbedtls_pk_get_bitlen(key->public_key) + 7) / 8;
    size_t sig_len = 0;
    const int rc = key->hook.sign(key->hook.ctx, md_alg, hash, hash_len, sig, key_len, &sig_len);
    if(rc != 0 || sig_len != key_len) {
        MG_LOG(MG_LL_ERROR, "key hook failed to sign (%d)", rc);
        return MBEDTLS_ERR_PK_BAD_INPUT_DATA;
    }
    return 0;
}

// Bits are rounded up to whole bytes: 2047 bits give 256.
size_t rsa_alt_key_len(void* ctx) {
    return (mbedtls_pk_get_bitlen(static_cast<ExternalKey*>(ctx)->public_key) + 7) / 8;
}

// True only when mbedTLS accepted every certificate in data; PEM input must count its terminator
// in data.len.
bool parse_certs(mbedtls_x509_crt* chain, mg_str data) {
    return mbedtls_x509_crt_parse(chain, reinterpret_cast<const unsigned char*>(data.buf), data.len) == 0;
}

// Text for a failed handshake: the certificate check's verdict when that was the reason.
void describe_failure(mg_tls* tls, int rc, char* text, size_t size) {
    const uint32_t flags = mbedtls_ssl_get_verify_result(&tls->ssl);
    // Only a verify failure with flags set gets a named reason. The flags are tested in order, so
    // a certificate that is both expired and untrusted is reported as expired.
    if(rc == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED && flags != 0) {
        const char* why = (flags & MBEDTLS_X509_BADCERT_EXPIRED)     ? "certificate expired"
                          : (flags & MBEDTLS_X509_BADCERT_FUTURE)    ? "certificate not yet valid"
                          : (flags & MBEDTLS_X509_BADCERT_CN_MISMATCH) ? "certificate name mismatch"
                          : (flags & MBEDTLS_X509_BADCERT_NOT_TRUSTED) ? "certificate not trusted"
                                                                       : "certificate rejected";
        snprintf(text, size, "TLS: %s (0x%lx)", why, static_cast<unsigned long>(flags));
        return;
    }
    // Any other error prints mbedTLS's code negated in hex, followed by its text: rc -0x1234
    // prints -0x1234.
    char detail[80];
    mbedtls_strerror(rc, detail, sizeof(detail));
    snprintf(text, size, "TLS handshake failed -0x%04X %s", static_cast<unsigned>(-rc), detail);
}

void tls_release(mg_tls* tls) {
    // An EC hook's context belongs to the key object; an RSA one sits beside mbedTLS's own.
    if(tls->external && tls->key.pk_info != external_ec_info()) mg_free(tls->external);
    mbedtls_ssl_free(&tls->ssl);
    mbedtls_ssl_config_free(&tls->conf);
    mbedtls_x509_crt_free(&tls->ca);
    mbedtls_x509_crt_free(&tls->cert);
    // For the EC hook this also frees the ExternalKey, through ext_free.
    mbedtls_pk_free(&tls->key);
    mg_free(tls->alpn_text);
    mg_free(tls);
}

// Undoes mg_tls_init: the connection goes back to no TLS, and mg_error reports why. Callers return
// its false directly.
bool fail(mg_connection* c, mg_tls* tls, const char* why) {
    tls_release(tls);
    c->tls = nullptr;
    c->is_tls_hs = false;
    mg_error(c, "%s", why);
    return false;
}

} // namespace

extern "C" {

// Fixed at build time by ZUVO_TLS13, matching the version pinning in mg_tls_init.
bool mg_tls_has_tls13(void) {
#if defined(ZUVO_TLS13)
    return true;
#else
    return false;
#endif
}

bool mg_tls_init(mg_connection* c, const mg_tls_opts* opts) {
    // Only a TCP client without TLS yet can be turned into TLS; nothing is allocated when the
    // request is refused.
    if(c->tls || !c->is_client || c->is_udp) return false;
    auto* tls = static_cast<mg_tls*>(mg_calloc(1, sizeof(mg_tls)));
    mbedtls_ssl_init(&tls->ssl);
    mbedtls_ssl_config_init(&tls->conf);
    mbedtls_x509_crt_init(&tls->ca);
    mbedtls_x509_crt_init(&tls->cert);
    mbedtls_pk_init(&tls->key);
    // Attached before the checks below so that fail() can detach it again.
    c->tls = tls;

    // Verification is never optional: no CA, no connection.
    if(opts->ca.len > 0) {
        if(!parse_certs(&tls->ca, opts->ca)) return fail(c, tls, "TLS: CA bundle not readable");
    } else if(opts->ca_path) {
        size_t size = 0;
        char* bundle = mg_fs_read_all(opts->fs, opts->ca_path, kMaxCaBundle, &size);
        if(!bundle) return fail(c, tls, "TLS: CA bundle file error");
        // A bundle may hold certificates mbedTLS cannot read; the usable ones are enough.
        const int rc = mbedtls_x509_crt_parse(&tls->ca, reinterpret_cast<unsigned char*>(bundle), size + 1);
        mg_free(bundle);
        // A positive rc counts certificates that could not be parsed. The bundle is refused only
        // on an error, or when no certificate at all was loaded and ca.version is still 0.
        if(rc < 0 || tls->ca.version == 0) return fail(c, tls, "TLS: CA bundle not readable");
    } else {
        return fail(c, tls, "TLS: no CA bundle");
    }

    if(mbedtls_ssl_config_defaults(&tls->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
           MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
        return fail(c, tls, "TLS: configuration failed");
    }
#if defined(ZUVO_TLS13)
    // Minimum and maximum are the same, so this build speaks exactly TLS 1.3 and the other exactly
    // TLS 1.2, with no fallback.
    mbedtls_ssl_conf_min_version(&tls->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_4);
    mbedtls_ssl_conf_max_version(&tls->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_4);
#else
    mbedtls_ssl_conf_min_version(&tls->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_max_version(&tls->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
#endif
    // REQUIRED makes a failed certificate check end the handshake with CERT_VERIFY_FAILED, which
    // describe_failure explains.
    mbedtls_ssl_conf_authmode(&tls->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_ca_chain(&tls->conf, &tls->ca, nullptr);
    mbedtls_ssl_conf_rng(&tls->conf, rng, nullptr);

    // A client certificate is optional. With one, key_hook or key must supply its private key, and
    // the hook wins when both are set.
    if(opts->cert.len > 0) {
        if(!parse_certs(&tls->cert, opts->cert)) return fail(c, tls, "TLS: client certificate not readable");
        if(opts->key_hook) {
            if(!opts->key_hook->sign) return fail(c, tls, "TLS: key hook without signing");
            int rc;
            if(opts->key_hook->type == MG_TLS_KEY_EC) {
                // The hook's declared type has to match the certificate's key, because that public
                // key serves for verification and for the key size.
                if(!mbedtls_pk_can_do(&tls->cert.pk, MBEDTLS_PK_ECKEY)) return fail(c, tls, "TLS: certificate is not EC");
                rc = mbedtls_pk_setup(&tls->key, external_ec_info());
                if(rc == 0) {
                    // pk_setup allocated this context through ext_alloc, so tls->key owns it from
                    // here on.
                    tls->external = static_cast<ExternalKey*>(tls->key.pk_ctx);
                }
            } else if(opts->key_hook->type == MG_TLS_KEY_RSA) {
                if(!mbedtls_pk_can_do(&tls->cert.pk, MBEDTLS_PK_RSA)) return fail(c, tls, "TLS: certificate is not RSA");
                // For RSA the ExternalKey is allocated here and passed as the alt key's context;
                // tls_release frees it separately.
                tls->external = static_cast<ExternalKey*>(mg_calloc(1, sizeof(ExternalKey)));
                rc = mbedtls_pk_setup_rsa_alt(&tls->key, tls->external, rsa_alt_decrypt, rsa_alt_sign, rsa_alt_key_len);
                if(rc != 0) {
                    mg_free(tls->external);
                    tls->external = nullptr;
                }
            } else {
                return fail(c, tls, "TLS: unknown key type");
            }
            // The ExternalKey is filled only after set-up succeeded; until this point it is all
            // zero.
            if(rc != 0 || !tls->external) return fail(c, tls, "TLS: key hook set-up failed");
            tls->external->hook = *opts->key_hook;
            tls->external->public_key = &tls->cert.pk;
        } else if(opts->key.len > 0) {
            if(mbedtls_pk_parse_key(&tls->key, reinterpret_cast<const unsigned char*>(opts->key.buf), opts->key.len,
                   nullptr, 0) != 0) {
                return fail(c, tls, "TLS: private key not readable");
            }
        } else {
            return fail(c, tls, "TLS: client certificate without a key");
        }
        if(mbedtls_ssl_conf_own_cert(&tls->conf, &tls->cert, &tls->key) != 0) return fail(c, tls, "TLS: client certificate refused");
    }

    // Copies the protocol names into one block so that the caller's strings need not outlive this
    // call. {"h2","http/1.1",null} gives total = 3 + 9 = 12 bytes, and alpn then points at both
    // copies followed by null.
    if(opts->alpn && opts->alpn[0]) {
        size_t total = 0;
        size_t count = 0;
        for(; opts->alpn[count] && count < kMaxAlpn; count++) total += strlen(opts->alpn[count]) + 1;
        tls->alpn_text = static_cast<char*>(mg_calloc(1, total));
        char* at = tls->alpn_text;
        for(size_t i = 0; i < count; i++) {
            const size_t len = strlen(opts->alpn[i]);
            memcpy(at, opts->alpn[i], len + 1);
            tls->alpn[i] = at;
            at += len + 1;
        }
        tls->alpn[count] = nullptr;
        if(mbedtls_ssl_conf_alpn_protocols(&tls->conf, tls->alpn) != 0) return fail(c, tls, "TLS: bad ALPN list");
    }

    if(mbedtls_ssl_setup(&tls->ssl, &tls->conf) != 0) return fail(c, tls, "TLS: set-up failed");
    // SNI and the certificate name check use opts->name, or else the host the connection was made
    // to; with neither, set-up fails.
    const char* name = opts->name ? opts->name : c->host;
    if(!name || mbedtls_ssl_set_hostname(&tls->ssl, name) != 0) return fail(c, tls, "TLS: no server name");
    // The connection itself is the BIO context, so bio_send and bio_recv go through mg_io_send and
    // mg_io_recv on its socket.
    mbedtls_ssl_set_bio(&tls->ssl, c, bio_send, bio_recv, nullptr);
    c->is_tls_hs = true;
    // The first flight is tried right away; when it returns WANT_READ or WANT_WRITE, the handshake
    // goes on in later polls.
    mg_tls_handshake(c);
    return c->tls != nullptr || !c->is_closing;
}

void mg_tls_handshake(mg_connection* c) {
    mg_tls* tls = c->tls;
    if(!tls || !c->is_tls_hs) return;
    // Each call moves the handshake forward as far as the socket allows.
    const int rc = mbedtls_ssl_handshake(&tls->ssl);
    // Recorded so that the poll loop can wait for writability rather than readability.
    tls->want_write = rc == MBEDTLS_ERR_SSL_WANT_WRITE;
    if(rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) return;
    if(rc != 0) {
        char text[160];
        describe_failure(tls, rc, text, sizeof(text));
        // is_tls_hs is cleared before the error, so later polls do not try to continue a failed
        // handshake.
        c->is_tls_hs = false;
        mg_error(c, "%s", text);
        return;
    }
    c->is_tls_hs = false;
    MG_LOG(MG_LL_DEBUG, "%lu TLS handshake done", static_cast<unsigned long>(c->id));
    mg_call(c, MG_EV_TLS_HS, nullptr);
}

long mg_tls_recv(mg_connection* c, void* buf, size_t len) {
    const int rc = mbedtls_ssl_read(&c->tls->ssl, static_cast<unsigned char*>(buf), len);
    if(rc > 0) return rc;
    // 0 means the peer ended the stream, with or without close_notify. A read may also need to
    // send, so WANT_WRITE is a would-block too.
    if(rc == 0 || rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return 0;
    if(rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) return MG_SOCK_WOULDBLOCK;
    return MG_SOCK_ERROR;
}

long mg_tls_send(mg_connection* c, const void* buf, size_t len) {
    mg_tls* tls = c->tls;
    // After WANT_WRITE, mbedTLS holds a record built from the first len bytes, so the retry is
    // clipped to that length. A 1000-byte write that blocked and is retried with 1500 bytes offers
    // only 1000.
    if(tls->pending_write && len > tls->pending_write) len = tls->pending_write;
    const int rc = mbedtls_ssl_write(&tls->ssl, static_cast<const unsigned char*>(buf), len);
    if(rc > 0) {
        tls->pending_write = 0;
        tls->want_write = false;
        return rc;
    }
    if(rc == MBEDTLS_ERR_SSL_WANT_WRITE || rc == MBEDTLS_ERR_SSL_WANT_READ) {
        tls->pending_write = len;
        tls->want_write = rc == MBEDTLS_ERR_SSL_WANT_WRITE;
        return MG_SOCK_WOULDBLOCK;
    }
    return MG_SOCK_ERROR;
}

bool mg_tls_pending(mg_connection* c) {
    // Data that mbedTLS has already read and decrypted but not yet returned; the socket will not
    // signal it, so it must be read without waiting.
    return c->tls && !c->is_tls_hs && mbedtls_ssl_check_pending(&c->tls->ssl) != 0;
}

bool mg_tls_wants_write(mg_connection* c) {
    return c->tls && c->tls->want_write;
}

void mg_tls_free(mg_connection* c) {
    if(!c->tls) return;
    // close_notify is sent only on an established session; in the middle of a handshake the state
    // is simply freed.
    if(!c->is_tls_hs) mbedtls_ssl_close_notify(&c->tls->ssl);
    tls_release(c->tls);
    c->tls = nullptr;
}

mg_str mg_tls_alpn(mg_connection* c) {
    const char* chosen = c->tls ? mbedtls_ssl_get_alpn_protocol(&c->tls->ssl) : nullptr;
    return mg_str_of(chosen);
}

bool mg_tls_ecdsa_raw_to_der(const uint8_t* raw, size_t raw_len, uint8_t* der, size_t der_size, size_t* der_len) {
    // raw holds r then s, each raw_len/2 bytes; empty, odd or longer than 132 bytes is refused. 64
    // raw bytes give two 32-byte integers and a DER SEQUENCE of at most 72 bytes.
    if(raw_len == 0 || raw_len % 2 != 0 || raw_len > 132) return false;
    mbedtls_mpi r, s;
    mbedtls_mpi_init(&r);
    mbedtls_mpi_init(&s);
    bool ok = mbedtls_mpi_read_binary(&r, raw, raw_len / 2) == 0 &&
              mbedtls_mpi_read_binary(&s, raw + raw_len / 2, raw_len / 2) == 0;
    if(ok) {
        // The ASN.1 writer fills from the end of the buffer backwards.
        unsigned char* p = der + der_size;
        int len = 0;
        int rc;
        // s is written before r because writing goes backwards, so r comes first in the result.
        // len sums each piece, and any negative rc, such as from a der_size that is too small,
        // stops the chain.
        ok = (rc = mbedtls_asn1_write_mpi(&p, der, &s)) >= 0 && (len += rc, true) &&
             (rc = mbedtls_asn1_write_mpi(&p, der, &r)) >= 0 && (len += rc, true) &&
             (rc = mbedtls_asn1_write_len(&p, der, static_cast<size_t>(len))) >= 0 && (len += rc, true) &&
             (rc = mbedtls_asn1_write_tag(&p, der, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE)) >= 0 &&
             (len += rc, true);
        if(ok) {
            // The finished encoding sits at the end of der; it is moved to the start, where the
            // caller expects it.
            memmove(der, p, static_cast<size_t>(len));
            *der_len = static_cast<size_t>(len);
        }
    }
    mbedtls_mpi_free(&r);
    mbedtls_mpi_free(&s);
    return ok;
}

} // extern "C"
