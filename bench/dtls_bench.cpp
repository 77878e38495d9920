// A whole DTLS-SRTP handshake between a client and a server in memory, up to
// both ends holding the exported SRTP keys. BM_dtls_handshake/tavrin runs two
// of our sessions; BM_dtls_handshake/libssl two libssl endpoints over memory
// BIOs with the same choices: DTLS 1.2, ECDHE on P-256 with
// ECDHE-ECDSA-AES128-GCM-SHA256, P-256 certificates on both sides (the client
// asked for its own), the extended master secret, a cookie exchange, use_srtp
// with SRTP_AEAD_AES_256_GCM, the peer's certificate hashed with SHA-256 and
// compared, and 88 bytes of EXTRACTOR-dtls_srtp exported at each end. Each
// iteration makes fresh ephemeral keys on both sides; certificates are made
// once. libssl's cookie is a fixed 32-byte value where ours is an
// HMAC-SHA256: two HMACs against several ECDSA and ECDH operations.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/endpoint/seeded_rng.hpp"
#include "dtls/certificate.hpp"
#include "dtls/dtls_session.hpp"

namespace {

using namespace tavrin;

const dtls::DtlsIdentity& identity(uint8_t fill) {
  static std::vector<std::unique_ptr<dtls::DtlsIdentity>> made(4);
  if (!made[fill]) {
    endpoint::SeededRng::Seed seed{};
    seed.fill(fill);
    endpoint::SeededRng media(seed, true);
    made[fill] = std::make_unique<dtls::DtlsIdentity>(*dtls::make_dtls_identity(media, 1797379200));
  }
  return *made[fill];
}

dtls::DtlsSession make_session(dtls::DtlsRole role, endpoint::SeededRng& rng) {
  const auto& own = identity(role == dtls::DtlsRole::Client ? 1 : 2);
  const auto& peer = identity(role == dtls::DtlsRole::Client ? 2 : 1);
  dtls::DtlsConfig config(role, *crypto::P256PrivateKey::from_scalar(own.key.scalar()), own.certificate,
                          {dtls::fingerprint_sha256(peer.certificate)});
  config.srtp_profiles = {dtls::kSrtpAeadAes256Gcm};
  auto valid = dtls::DtlsConfig::validate(std::move(config));
  auto handshake = dtls::make_dtls_handshake(*valid, rng);
  return dtls::DtlsSession(std::move(*valid), std::move(*handshake));
}

void BM_dtls_handshake_tavrin(benchmark::State& state) {
  endpoint::SeededRng::Seed seed{};
  seed.fill(7);
  endpoint::SeededRng rng(seed, false);
  const util::Instant now = util::Instant::origin();
  for (auto _ : state) {
    auto client = make_session(dtls::DtlsRole::Client, rng);
    auto server = make_session(dtls::DtlsRole::Server, rng);
    if (!client.connect(now)) throw std::runtime_error("connect failed");
    int connected = 0;
    for (int round = 0; round < 16 && connected < 2; ++round) {
      while (auto datagram = client.poll_transmit()) server.handle_datagram(*datagram, now);
      while (auto datagram = server.poll_transmit()) client.handle_datagram(*datagram, now);
      for (auto* session : {&client, &server}) {
        while (auto event = session->poll_event()) {
          if (!std::holds_alternative<dtls::DtlsConnected>(*event)) throw std::runtime_error("handshake failed");
          ++connected;
        }
      }
    }
    if (connected != 2) throw std::runtime_error("handshake did not finish");
  }
}
BENCHMARK(BM_dtls_handshake_tavrin)->Name("BM_dtls_handshake/tavrin")->Unit(benchmark::kMicrosecond);

// ---- libssl ----

struct LibsslIdentity {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  unsigned char digest[32] = {};
};

LibsslIdentity libssl_identity(const char* name) {
  LibsslIdentity id;
  id.key = EVP_EC_gen("P-256");
  id.certificate = X509_new();
  X509_set_version(id.certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(id.certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(id.certificate), 0);
  X509_gmtime_adj(X509_getm_notAfter(id.certificate), 86400);
  X509_set_pubkey(id.certificate, id.key);
  X509_NAME* subject = X509_get_subject_name(id.certificate);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(id.certificate, subject);
  X509_sign(id.certificate, id.key, EVP_sha256());
  unsigned length = 0;
  X509_digest(id.certificate, EVP_sha256(), id.digest, &length);
  return id;
}

// Accepts a self-signed peer whose certificate hashes to the expected value.
int verify_by_fingerprint(int, X509_STORE_CTX* store) {
  X509* peer = X509_STORE_CTX_get0_cert(store);
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* expected = static_cast<const unsigned char*>(SSL_get_app_data(ssl));
  unsigned char digest[32];
  unsigned length = 0;
  X509_digest(peer, EVP_sha256(), digest, &length);
  return length == 32 && CRYPTO_memcmp(digest, expected, 32) == 0;
}

int generate_cookie(SSL*, unsigned char* cookie, unsigned int* length) {
  std::memset(cookie, 0x5A, 32);
  *length = 32;
  return 1;
}
int verify_cookie(SSL*, const unsigned char* cookie, unsigned int length) {
  return length == 32 && cookie[0] == 0x5A && cookie[31] == 0x5A;
}

SSL_CTX* libssl_context(const LibsslIdentity& own, bool server) {
  SSL_CTX* ctx = SSL_CTX_new(server ? DTLS_server_method() : DTLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256");
  SSL_CTX_set1_groups_list(ctx, "P-256");
  SSL_CTX_set_tlsext_use_srtp(ctx, "SRTP_AEAD_AES_256_GCM");
  SSL_CTX_use_certificate(ctx, own.certificate);
  SSL_CTX_use_PrivateKey(ctx, own.key);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_by_fingerprint);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (server) {
    SSL_CTX_set_options(ctx, SSL_OP_COOKIE_EXCHANGE);
    SSL_CTX_set_cookie_generate_cb(ctx, generate_cookie);
    SSL_CTX_set_cookie_verify_cb(ctx, verify_cookie);
  }
  return ctx;
}

BIO* memory_bio() {
  BIO* bio = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(bio, -1);
  return bio;
}

void BM_dtls_handshake_libssl(benchmark::State& state) {
  const LibsslIdentity client_id = libssl_identity("client");
  const LibsslIdentity server_id = libssl_identity("server");
  SSL_CTX* client_ctx = libssl_context(client_id, false);
  SSL_CTX* server_ctx = libssl_context(server_id, true);
  unsigned char keys[2][88];
  for (auto _ : state) {
    SSL* client = SSL_new(client_ctx);
    SSL* server = SSL_new(server_ctx);
    SSL_set_app_data(client, const_cast<unsigned char*>(server_id.digest));
    SSL_set_app_data(server, const_cast<unsigned char*>(client_id.digest));
    BIO* to_server = memory_bio();
    BIO* to_client = memory_bio();
    BIO_up_ref(to_server);
    BIO_up_ref(to_client);
    SSL_set_bio(client, to_client, to_server);
    SSL_set_bio(server, to_server, to_client);
    for (SSL* ssl : {client, server}) {
      SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
      DTLS_set_link_mtu(ssl, 1200);
    }
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    bool done = false;
    for (int round = 0; round < 32 && !done; ++round) {
      const int c = SSL_do_handshake(client);
      const int s = SSL_do_handshake(server);
      done = c == 1 && s == 1;
    }
    if (!done) throw std::runtime_error("libssl handshake did not finish");
    static const char kLabel[] = "EXTRACTOR-dtls_srtp";
    SSL_export_keying_material(client, keys[0], sizeof keys[0], kLabel, sizeof kLabel - 1, nullptr, 0, 0);
    SSL_export_keying_material(server, keys[1], sizeof keys[1], kLabel, sizeof kLabel - 1, nullptr, 0, 0);
    if (std::memcmp(keys[0], keys[1], sizeof keys[0]) != 0) throw std::runtime_error("libssl keys differ");
    SSL_free(client);
    SSL_free(server);
  }
  SSL_CTX_free(client_ctx);
  SSL_CTX_free(server_ctx);
  for (const LibsslIdentity* id : {&client_id, &server_id}) {
    X509_free(id->certificate);
    EVP_PKEY_free(id->key);
  }
}
BENCHMARK(BM_dtls_handshake_libssl)->Name("BM_dtls_handshake/libssl")->Unit(benchmark::kMicrosecond);

}  // namespace
