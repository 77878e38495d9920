// SDES key material never reaches the allocator unwiped: this executable
// replaces the global allocation functions and, while watching, looks for the
// known key bytes, and for their base64 text, in every block handed back.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/sdp/crypto.hpp"
#include "core/sdp/parser.hpp"
#include "util/base64.hpp"

namespace {

// Off except while a body runs under watched(), so blocks freed by the test framework or during
// setup are not searched. Atomic because any thread may call operator delete.
std::atomic<bool> watching{false};
std::atomic<int> sightings{0};
// The patterns searched for sit in static arrays, not in containers, so they never become a heap
// block that the search itself would find.
uint8_t master_key[16];
// The first 16 characters of the key's base64 text (12 key bytes).
char master_key_text[16];

void inspect(void* p) {
  if (p == nullptr || !watching.load(std::memory_order_relaxed)) return;
  // The usable size can exceed the size asked for, so bytes left in spare capacity, past the end
  // of a string or vector, are searched too.
  size_t n = malloc_usable_size(p);
  if (memmem(p, n, master_key, sizeof master_key) != nullptr ||
      memmem(p, n, master_key_text, sizeof master_key_text) != nullptr) {
    // Counts blocks, not copies: a block holding both the raw key and its text adds one.
    sightings.fetch_add(1);
  }
}

void* allocate(size_t n) {
  // malloc(0) may return null, which would be taken for a failed allocation; asking for one byte
  // gives the distinct pointer that operator new owes its caller.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

// All these forms take their memory from malloc, because every delete below hands the pointer to
// malloc_usable_size and free.
void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void operator delete(void* p) noexcept {
  // The search must come before free, after which the bytes may no longer be read. The other forms
  // keep the same order.
  inspect(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  inspect(p);
  std::free(p);
}
// The size argument is not needed, as inspect asks the allocator for the full extent of the block.
void operator delete(void* p, size_t) noexcept {
  inspect(p);
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  inspect(p);
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  inspect(p);
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  inspect(p);
  std::free(p);
}

namespace tavrin::sdp {
namespace {

class SdesWipe : public ::testing::Test {
 protected:
  void SetUp() override {
    // 30 bytes are the 16-byte key and 14-byte salt of AES_CM_128_HMAC_SHA1_80. The cast keeps the
    // low 8 bits: i = 9 gives 268 ^ 0xA5 = 0x1A9, stored as 0xA9. Since 29 is odd, no two bytes
    // are equal.
    for (size_t i = 0; i < 30; ++i) key_salt_[i] = static_cast<uint8_t>(0xA5 ^ (i * 29 + 7));
    std::memcpy(master_key, key_salt_, sizeof master_key);
    encoded_ = util::base64_encode(std::span<const uint8_t>(key_salt_, 30));
    std::memcpy(master_key_text, encoded_.data(), sizeof master_key_text);
    sightings = 0;
  }
  // Runs the body while watching freed blocks; answers how often the key was seen.
  template <class F>
  int watched(F&& body) {
    // Whatever the body declares is destroyed before it returns, so those frees are still watched.
    // Inputs are built outside the body, where their own copies of the key do not count.
    watching = true;
    body();
    watching = false;
    // Reading and clearing in one step lets a test call watched() several times, each starting
    // from zero.
    return sightings.exchange(0);
  }
  uint8_t key_salt_[30];
  std::string encoded_;
};

TEST_F(SdesWipe, TheWatchSeesKeyBytesOrTheirTextLeftInAFreedBlock) {
  // The control for the other tests: their zero counts mean something only if a key left behind is
  // really seen.
  EXPECT_GT(watched([&] {
              auto* plain = new std::vector<uint8_t>(key_salt_, key_salt_ + 30);
              delete plain;
            }),
            0);
  // With its prefix the text is 47 characters, too long to be held inside the string object, so it
  // lives in a heap block.
  EXPECT_GT(watched([&] { std::string copy = "inline:" + encoded_; }), 0);
}

TEST_F(SdesWipe, FailedDecodesWipeTheKey) {
  const std::string failures[] = {
      "inline:" + encoded_ + "|1:0",         // bad MKI after a good key
      "inline:" + encoded_ + "|1:4|2^20",    // lifetime after MKI
      "inline:" + encoded_ + "|2^20|2^20",   // second lifetime
      "inline:" + encoded_ + "|",            // empty piece
  };
  for (const auto& text : failures) {
    SCOPED_TRACE(text);
    // The inner check makes sure the decode really fails; the outer one, that no freed block held
    // the key on that path.
    EXPECT_EQ(watched([&] { EXPECT_FALSE(parse_crypto_key_param(text, CryptoSuite::AesCm128HmacSha1_80)); }), 0);
  }
  // The right bytes for another suite's length.
  std::string gcm_length = "inline:" + encoded_;
  // This suite takes 28 bytes, a 16-byte key and a 12-byte salt, while the text decodes to 30.
  EXPECT_EQ(watched([&] { EXPECT_FALSE(parse_crypto_key_param(gcm_length, CryptoSuite::AeadAes128Gcm)); }), 0);
  // A second key parameter fails after the first decoded.
  std::string two = "1 AES_CM_128_HMAC_SHA1_80 inline:" + encoded_ + "|1:1;inline:AAAA|2:1";
  // "AAAA" decodes to just 3 bytes. The result of parse is used unchecked, so the text must be
  // well formed enough for the refusal to come from decode_keys.
  EXPECT_EQ(watched([&] { EXPECT_FALSE(CryptoAttribute::parse(two)->decode_keys()); }), 0);
  // Keys without MKIs, and a refused session parameter after good keys.
  std::string no_mki = "1 AES_CM_128_HMAC_SHA1_80 inline:" + encoded_ + ";inline:" + encoded_;
  EXPECT_EQ(watched([&] { EXPECT_FALSE(CryptoAttribute::parse(no_mki)->decode_keys()); }), 0);
  std::string bad_param = "1 AES_CM_128_HMAC_SHA1_80 inline:" + encoded_ + " FEC_ORDER=FEC_SRTP";
  EXPECT_EQ(watched([&] { EXPECT_FALSE(CryptoAttribute::parse(bad_param)->decode_keys()); }), 0);
}

TEST_F(SdesWipe, DecodedKeysAreWipedWhenReleased) {
  std::string text = "1 AES_CM_128_HMAC_SHA1_80 inline:" + encoded_ + "|2^20|1:4";
  EXPECT_EQ(watched([&] {
              auto keys = CryptoAttribute::parse(text)->decode_keys();
              // A failed ASSERT returns from the lambda only, so watched() still switches the
              // watch off.
              ASSERT_TRUE(keys.has_value());
              EXPECT_TRUE(keys->keys[0].key.bytes.equals(std::span<const uint8_t>(key_salt_, 30)));
              CryptoKeys copy = keys->clone();
              // No capacity is reserved, so the later push_backs move the keys to a larger block
              // and free the old one, which puts moved-from elements under the search as well.
              std::vector<CryptoKeys> moved;
              moved.push_back(std::move(copy));
              moved.push_back(keys->clone());
              moved.push_back(keys->clone());
            }),
            0);
}

TEST_F(SdesWipe, SessionDescriptionsWipeCryptoValuesAndKeyLines) {
  // The key text stands in three places: the session k= line, the media k= line and the crypto
  // attribute.
  std::string body =
      "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nt=0 0\r\nk=base64:" + encoded_ +
      "\r\nm=audio 4000 RTP/SAVP 0\r\nc=IN IP4 192.0.2.1\r\nk=clear:" + encoded_ +
      "\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + encoded_ + "|2^20|1:4\r\n";
  EXPECT_EQ(watched([&] {
              auto sdp = sdp_parse_default(body);
              ASSERT_TRUE(sdp.has_value());
              ASSERT_EQ(sdp->media.size(), 1u);
              ASSERT_TRUE(sdp->key.has_value());
              SessionDescription copy = *sdp;
              std::vector<SessionDescription> moved;
              moved.push_back(std::move(copy));
              moved.push_back(*sdp);
              moved.push_back(*sdp);
              // Replaces a live value instead of destroying it. The new text is shorter, so if the
              // old buffer were kept unwiped, the key characters would remain past its end.
              moved.front().media.front().attributes.front() = SdpAttribute("crypto", "1 none");
            }),
            0);
}

TEST_F(SdesWipe, WrittenCryptoAttributesWipeTheirText) {
  std::string text = "1 AES_CM_128_HMAC_SHA1_80 inline:" + encoded_ + "|2^20|1:4";
  EXPECT_EQ(watched([&] {
              auto keys = CryptoAttribute::parse(text)->decode_keys();
              ASSERT_TRUE(keys.has_value());
              SdpAttribute attribute = CryptoAttribute::write(*keys).to_attribute();
              EXPECT_EQ(std::string_view(*attribute.value), text);
              // The copies fill the vector, so the push_back below has to regrow it and free a
              // block that held crypto text.
              std::vector<SdpAttribute> attributes(3, attribute);
              attributes.push_back(std::move(attribute));
            }),
            0);
}

}  // namespace
}  // namespace tavrin::sdp
