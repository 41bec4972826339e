// The kit's TLS client against openssl s_server: ALPN, SNI, verification failures and a private key behind a hook.
#include <gtest/gtest.h>

#include <signal.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>

#include <fstream>
#include <sstream>

#include "netkit_fixture.h"
#include "test_support/temp_dir.h"

using namespace netkittest;

namespace {

// A test PKI made with openssl: two CAs, server certificates (good, other name, expired) and a client certificate.
class Pki {
public:
    Pki() : dir_("/tmp/netkit_pki_") {
        const std::string d = dir_.path().string();
        // Every key except rsa.key is a P-256 EC key with no passphrase.
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
        // set -e stops the script at the first failing command. The expired certificate reuses
        // zuvo.csr, so it pairs with zuvo.key, and -days -1 puts its end before its start. zuvo
        // and other certificates carry a DNS subjectAltName; the client and rsa certificates do
        // not, and ca2 signs nothing.
        const std::string script =
            "set -e; cd " + d + "\n"
            "openssl req -x509" + ec + "-keyout ca.key -out ca.crt -subj /CN=TestCA -days 30\n"
            "openssl req -x509" + ec + "-keyout ca2.key -out ca2.crt -subj /CN=OtherCA -days 30\n"
            "for n in zuvo other; do\n"
            "  openssl req" + ec + "-keyout $n.key -out $n.csr -subj /CN=$n.test\n"
            "  printf 'subjectAltName=DNS:%s.test\\n' $n > $n.ext\n"
            "  openssl x509 -req -in $n.csr -CA ca.crt -CAkey ca.key -set_serial $RANDOM -out $n.crt -days 30 -extfile $n.ext\n"
            "done\n"
            "openssl x509 -req -in zuvo.csr -CA ca.crt -CAkey ca.key -set_serial 77 -out expired.crt -days -1 -extfile zuvo.ext\n"
            "openssl req" + ec + "-keyout client.key -out client.csr -subj /CN=device\n"
            "openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -set_serial 78 -out client.crt -days 30\n"
            "openssl req -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.csr -subj /CN=rsadevice\n"
            "openssl x509 -req -in rsa.csr -CA ca.crt -CAkey ca.key -set_serial 79 -out rsa.crt -days 30\n";
        std::ofstream(dir_.path() / "make.sh") << script;
        const CommandResult made = run_command("bash " + d + "/make.sh 2>&1; echo status=$?");
        // The script's stderr is merged into its output and its exit status is appended, so
        // success means the output ends in the 9 characters of status=0 plus a newline.
        ok_ = made.output.size() >= 9 && made.output.compare(made.output.size() - 9, 9, "status=0\n") == 0;
        if(!ok_) std::fprintf(stderr, "%s", made.output.c_str());
    }

    bool ok() const {
        return ok_;
    }
    std::string path(const char* name) const {
        return (dir_.path() / name).string();
    }
    std::string read(const char* name) const {
        std::ifstream in(path(name), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    const std::filesystem::path& dir() const {
        return dir_.path();
    }

private:
    zuvotest::TempDir dir_;
    bool ok_ = false;
};

// openssl s_server on a free loopback port, reversing each line it gets.
class SServer {
public:
    // If pipe or fork fails, or openssl exits without printing its ACCEPT line, port_ stays 0;
    // each test asserts against that value.
    explicit SServer(const std::string& args) {
        int out[2];
        if(pipe(out) != 0) return;
        pid_ = fork();
        if(pid_ == 0) {
            // The child's stdout and stderr both go into the pipe, where the parent looks for the
            // port.
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(out[0]);
            // Port 0 lets the kernel choose a free port, which s_server reports in its ACCEPT
            // line. exec turns the shell into openssl, so pid_ and the destructor's SIGTERM reach
            // openssl itself. -rev sends each line back reversed.
            execl("/bin/sh", "sh", "-c", ("exec openssl s_server -accept 127.0.0.1:0 -rev " + args).c_str(), nullptr);
            _exit(127);
        }
        close(out[1]);
        out_ = fdopen(out[0], "r");
        char line[256];
        // Lines are read until the ACCEPT line. At end of output fgets returns null and the loop
        // ends with no port.
        while(out_ && fgets(line, sizeof(line), out_)) {
            unsigned p = 0;
            if(std::sscanf(line, "ACCEPT 127.0.0.1:%u", &p) == 1) {
                port_ = static_cast<uint16_t>(p);
                break;
            }
        }
    }
    ~SServer() {
        if(pid_ > 0) {
            kill(pid_, SIGTERM);
            // Waiting reaps the terminated server so no child is left behind after the test.
            waitpid(pid_, nullptr, 0);
        }
        if(out_) fclose(out_);
    }
    uint16_t port() const {
        return port_;
    }

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
    uint16_t port_ = 0;
};

// What a TLS client connection went through.
struct Outcome {
    // opts is handed to mg_tls_init once TCP connects. The atomics are set in the handler and read
    // by the waiting test.
    mg_tls_opts opts = {};
    std::atomic<bool> handshake{false};
    std::atomic<bool> closed{false};
    std::string error;
    std::string alpn;
    std::string received;
};

void client_handler(mg_connection* c, int ev, void* ev_data) {
    auto* out = static_cast<Outcome*>(mg_conn_fn_data(c));
    if(ev == MG_EV_CONNECT) {
        mg_tls_init(c, &out->opts);
    } else if(ev == MG_EV_TLS_HS) {
        const mg_str alpn = mg_tls_alpn(c);
        // A null buf, as when no protocol was negotiated, is stored as an empty string.
        out->alpn.assign(alpn.buf ? alpn.buf : "", alpn.len);
        out->handshake = true;
        // The greeting goes out only after the handshake, and s_server -rev answers it with olleh
        // and a newline.
        mg_send(c, "hello\n", 6);
    } else if(ev == MG_EV_READ) {
        const mg_str data = mg_conn_recv(c);
        out->received.append(data.buf, data.len);
        mg_conn_consume(c, data.len);
        // Data can arrive in pieces, so it is collected and consumed until a full line is in. The
        // connection is then closed, which ends connect_and_wait.
        if(out->received.find('\n') != std::string::npos) mg_conn_close(c);
    } else if(ev == MG_EV_ERROR) {
        // ev_data carries the error text; the tests match substrings of it.
        out->error = static_cast<const char*>(ev_data);
    } else if(ev == MG_EV_CLOSE) {
        out->closed = true;
    }
}

void connect_and_wait(uint16_t port, Outcome& out) {
    Manager manager;
    const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
    ASSERT_NE(mg_connect(manager.mgr(), url.c_str(), client_handler, &out), nullptr);
    // The wait ends on MG_EV_CLOSE, not on the handshake, so it covers success and failure alike.
    // The manager is polled in 10 ms steps for up to 30 s.
    ASSERT_TRUE(zuvotest::wait_until_paced([&] { return out.closed.load(); }, 30s, [&] { mg_mgr_poll(manager.mgr(), 10); }));
}

// The ALPN list is ended by a null pointer.
const char* const kMqtt[] = {"mqtt", nullptr};

// Signs with the real key file, as the co-processor would with the key it keeps.
struct KeyHolder {
    mbedtls_pk_context pk;
    std::atomic<int> signatures{0};
    bool fail = false;
    explicit KeyHolder(const std::string& pem) {
        mbedtls_pk_init(&pk);
        // The length includes the terminating NUL, which mbedTLS requires to recognise PEM input.
        mbedtls_pk_parse_key(&pk, reinterpret_cast<const unsigned char*>(pem.c_str()), pem.size() + 1, nullptr, 0);
    }
    ~KeyHolder() {
        mbedtls_pk_free(&pk);
    }
    // Each call is counted before the fail check, so a failing hook records exactly one attempt.
    static int sign(void* ctx, int md_alg, const uint8_t* hash, size_t hash_len, uint8_t* sig, size_t sig_size, size_t* sig_len) {
        auto* self = static_cast<KeyHolder*>(ctx);
        self->signatures++;
        if(self->fail) return -1;
        // A fresh entropy source and DRBG are seeded for every signature and freed before
        // returning.
        mbedtls_entropy_context entropy;
        mbedtls_ctr_drbg_context drbg;
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
        int rc = mbedtls_pk_sign(&self->pk, static_cast<mbedtls_md_type_t>(md_alg), hash, hash_len, sig, sig_len,
            mbedtls_ctr_drbg_random, &drbg);
        // A signature longer than the caller's sig_size is reported as failure.
        if(*sig_len > sig_size) rc = -1;
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
        return rc;
    }
};

} // namespace

class Tls : public testing::Test {
protected:
    // Every suite built on this fixture, including the parameterised ones, runs this once, so each
    // suite makes its own PKI in a new temporary directory.
    static void SetUpTestSuite() {
        install_hooks();
        pki_ = new Pki();
    }
    static void TearDownTestSuite() {
        delete pki_;
    }
    void SetUp() override {
        ASSERT_TRUE(pki_->ok()) << "openssl could not make the test PKI";
        // Rooting the host file system at the PKI directory makes a ca_path such as /ca.crt name
        // that directory's ca.crt; /none.crt names no file there.
        mg_fs_host_set_root(pki_->dir().c_str());
    }
    static Pki* pki_;
};

Pki* Tls::pki_ = nullptr;

TEST_F(Tls, HandshakeOffersAlpnAndTheCaBundleComesThroughTheFileSystem) {
    SServer server("-cert " + pki_->path("zuvo.crt") + " -key " + pki_->path("zuvo.key") + " -alpn mqtt");
    ASSERT_NE(server.port(), 0);
    Outcome out;
    out.opts.ca_path = "/ca.crt";
    out.opts.name = "zuvo.test";
    out.opts.alpn = kMqtt;
    connect_and_wait(server.port(), out);
    EXPECT_TRUE(out.handshake) << out.error;
    EXPECT_EQ(out.alpn, "mqtt");
    EXPECT_EQ(out.received, "olleh\n");
}

TEST_F(Tls, HandshakeSendsTheServerName) {
    // The certificate for zuvo.test comes only when SNI asks for it; without SNI the name would not match.
    SServer server("-cert " + pki_->path("other.crt") + " -key " + pki_->path("other.key") + " -servername zuvo.test -cert2 " +
                   pki_->path("zuvo.crt") + " -key2 " + pki_->path("zuvo.key"));
    ASSERT_NE(server.port(), 0);
    Outcome out;
    const std::string ca = pki_->read("ca.crt");
    // Here the CA is given as PEM in memory instead of by path, and the size counts the
    // terminating NUL.
    out.opts.ca = mg_str_n(ca.c_str(), ca.size() + 1);
    out.opts.name = "zuvo.test";
    connect_and_wait(server.port(), out);
    EXPECT_TRUE(out.handshake) << out.error;
    EXPECT_EQ(out.received, "olleh\n");
}

struct VerifyCase {
    const char* name;
    const char* server_cert;
    const char* ca;
    const char* server_name;
    const char* error;
};

class TlsVerify : public Tls, public testing::WithParamInterface<VerifyCase> {};

TEST_P(TlsVerify, FailsWithTheReason) {
    const VerifyCase& v = GetParam();
    const std::string cert = v.server_cert;
    // The expired certificate was issued from zuvo.csr, so it pairs with zuvo.key; every other
    // certificate has a key file of its own name.
    SServer server("-cert " + pki_->path((cert + ".crt").c_str()) + " -key " + pki_->path((cert == "expired" ? std::string("zuvo.key") : cert + ".key").c_str()));
    ASSERT_NE(server.port(), 0);
    Outcome out;
    out.opts.ca_path = v.ca;
    out.opts.name = v.server_name;
    connect_and_wait(server.port(), out);
    EXPECT_FALSE(out.handshake);
    // Only a substring is matched, so the message may carry more detail around the reason.
    EXPECT_NE(out.error.find(v.error), std::string::npos) << out.error;
}

// WrongCa trusts ca2, which signed nothing. WrongName asks for a name the certificate lacks.
// MissingBundle points at a file that does not exist in the PKI directory.
const VerifyCase kVerifyCases[] = {
    {"WrongCa", "zuvo", "/ca2.crt", "zuvo.test", "certificate not trusted"},
    {"WrongName", "zuvo", "/ca.crt", "wrong.test", "certificate name mismatch"},
    {"Expired", "expired", "/ca.crt", "zuvo.test", "certificate expired"},
    {"MissingBundle", "zuvo", "/none.crt", "zuvo.test", "CA bundle file error"},
};

INSTANTIATE_TEST_SUITE_P(Cases, TlsVerify, testing::ValuesIn(kVerifyCases),
    [](const testing::TestParamInfo<VerifyCase>& info) { return std::string(info.param.name); });

struct KeyCase {
    const char* name;
    const char* cert;
    const char* key;
    int type;
};

class TlsKeyHook : public Tls, public testing::WithParamInterface<KeyCase> {};

TEST_P(TlsKeyHook, ClientCertificateIsAcceptedWithTheKeyBehindTheHook) {
    // -Verify 1 makes s_server demand a client certificate, and -verify_return_error aborts the
    // handshake when that certificate fails to verify.
    SServer server("-cert " + pki_->path("zuvo.crt") + " -key " + pki_->path("zuvo.key") + " -Verify 1 -CAfile " +
                   pki_->path("ca.crt") + " -verify_return_error");
    ASSERT_NE(server.port(), 0);
    KeyHolder key(pki_->read(GetParam().key));
    const std::string cert = pki_->read(GetParam().cert);
    // The hook carries the key type, the signing function and its context. opts holds no private
    // key, so the client can sign only through KeyHolder::sign.
    mg_tls_key_hook hook = {GetParam().type, KeyHolder::sign, &key};
    Outcome out;
    out.opts.ca_path = "/ca.crt";
    out.opts.name = "zuvo.test";
    out.opts.cert = mg_str_n(cert.c_str(), cert.size() + 1);
    out.opts.key_hook = &hook;
    connect_and_wait(server.port(), out);
    EXPECT_TRUE(out.handshake) << out.error;
    EXPECT_EQ(out.received, "olleh\n");
    // At least one call shows the client's signature in the handshake went through the hook.
    EXPECT_GE(key.signatures.load(), 1);
}

const KeyCase kKeyCases[] = {
    {"Ec", "client.crt", "client.key", MG_TLS_KEY_EC},
    {"Rsa", "rsa.crt", "rsa.key", MG_TLS_KEY_RSA},
};

INSTANTIATE_TEST_SUITE_P(Cases, TlsKeyHook, testing::ValuesIn(kKeyCases),
    [](const testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

TEST_F(Tls, FailingKeyHookFailsTheHandshake) {
    SServer server("-cert " + pki_->path("zuvo.crt") + " -key " + pki_->path("zuvo.key") + " -Verify 1 -CAfile " +
                   pki_->path("ca.crt") + " -verify_return_error");
    KeyHolder key(pki_->read("client.key"));
    // With fail set, the first signing attempt returns -1. The test expects the handshake to fail
    // after exactly that one call.
    key.fail = true;
    const std::string cert = pki_->read("client.crt");
    mg_tls_key_hook hook = {MG_TLS_KEY_EC, KeyHolder::sign, &key};
    Outcome out;
    out.opts.ca_path = "/ca.crt";
    out.opts.name = "zuvo.test";
    out.opts.cert = mg_str_n(cert.c_str(), cert.size() + 1);
    out.opts.key_hook = &hook;
    connect_and_wait(server.port(), out);
    EXPECT_FALSE(out.handshake);
    EXPECT_EQ(key.signatures.load(), 1);
    EXPECT_NE(out.error.find("TLS handshake failed"), std::string::npos) << out.error;
}

TEST(TlsHelpers, RawEcdsaSignatureBecomesDer) {
    uint8_t raw[64];
    // r is the bytes 0x80 to 0x9F, so its top bit is set; s is 0x20 to 0x3F, so its top bit is
    // clear.
    for(int i = 0; i < 64; i++) raw[i] = static_cast<uint8_t>(i < 32 ? 0x80 + i : i);
    uint8_t der[80];
    size_t len = 0;
    ASSERT_TRUE(mg_tls_ecdsa_raw_to_der(raw, sizeof(raw), der, sizeof(der), &len));
    // SEQUENCE { INTEGER r (a leading zero: r's top bit is set), INTEGER s }
    ASSERT_EQ(len, 2u + 2 + 33 + 2 + 32);
    EXPECT_EQ(der[0], 0x30);
    EXPECT_EQ(der[2], 0x02);
    EXPECT_EQ(der[3], 33);
    EXPECT_EQ(der[4], 0x00);
    // 63 bytes do not split into two 32-byte halves, and the call refuses them.
    EXPECT_FALSE(mg_tls_ecdsa_raw_to_der(raw, 63, der, sizeof(der), &len));
}
