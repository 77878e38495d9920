// SecretBuffer over OPENSSL_cleanse and CRYPTO_memcmp.
#include "util/secret.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace tavrin::util {

void wipe(void* data, size_t size) {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

bool constant_time_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

WipedString::WipedString(WipedString&& other) noexcept : WipingString(std::move(other)) { other.wipe_storage(); }

WipedString& WipedString::operator=(WipedString&& other) noexcept {
  if (this != &other) {
    wipe_storage();
    WipingString::operator=(std::move(other));
    other.wipe_storage();
  }
  return *this;
}

WipedString::~WipedString() { wipe_storage(); }

namespace {

// Zeros that the optimiser may not drop: the barrier tells it the bytes are
// read afterwards. The inline buffer is a few bytes, written in place rather
// than through a library call.
inline void wipe_in_place(char* data, size_t size) {
  std::memset(data, 0, size);
  asm volatile("" : : "r"(data) : "memory");
}

// The text lives in the buffer inside the string object (a short text), not
// in a heap block.
bool uses_inline_buffer(const WipingString& text) noexcept {
  const auto self = reinterpret_cast<uintptr_t>(&text);
  const auto bytes = reinterpret_cast<uintptr_t>(text.data());
  return bytes >= self && bytes - self + text.capacity() + 1 <= sizeof(WipingString);
}

}  // namespace

void WipedString::wipe_storage() noexcept {
  // A heap block goes back first, wiped by the allocator; the text then sits
  // in the inline buffer again.
  if (!uses_inline_buffer(*this)) {
    clear();
    shrink_to_fit();
  }
  if (uses_inline_buffer(*this)) {
    // The inline buffer and its terminator's byte lie inside this object:
    // every byte of it is written over, whatever the text's length.
    constexpr size_t kUsualInlineBytes = 16;
    const size_t bytes = capacity() + 1;
    if (bytes == kUsualInlineBytes) {
      wipe_in_place(data(), kUsualInlineBytes);
    } else {
      wipe_in_place(data(), bytes);
    }
    clear();
    return;
  }
  // A string kind that keeps no inline buffer: the capacity is made the text
  // and written over.
  resize(capacity());
  wipe(data(), size());
  clear();
}

SecretBuffer::SecretBuffer(std::span<const uint8_t> bytes) { append(bytes); }

SecretBuffer::SecretBuffer(std::string_view text) { append(text); }

SecretBuffer SecretBuffer::zeroed(size_t n) {
  SecretBuffer s;
  s.resize(n);
  return s;
}

SecretBuffer::~SecretBuffer() { wipe_and_release(); }

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::move(other.data_)), size_(other.size_), capacity_(other.capacity_) {
  other.size_ = 0;
  other.capacity_ = 0;
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    wipe_and_release();
    data_ = std::move(other.data_);
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.size_ = 0;
    other.capacity_ = 0;
  }
  return *this;
}

void SecretBuffer::wipe_and_release() {
  wipe(data_.get(), capacity_);
  data_.reset();
  size_ = 0;
  capacity_ = 0;
}

void SecretBuffer::reserve(size_t n) {
  if (n <= capacity_) return;
  size_t grown = std::max(n, capacity_ * 2);
  auto fresh = std::make_unique<uint8_t[]>(grown);  // value-initialised: zero
  if (size_ != 0) std::memcpy(fresh.get(), data_.get(), size_);
  wipe(data_.get(), capacity_);
  data_ = std::move(fresh);
  capacity_ = grown;
}

void SecretBuffer::append(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  reserve(size_ + bytes.size());
  std::memcpy(data_.get() + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void SecretBuffer::append(std::string_view text) {
  append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void SecretBuffer::resize(size_t n) {
  if (n > size_) {
    reserve(n);
    std::memset(data_.get() + size_, 0, n - size_);
  } else {
    wipe(data_.get() + n, size_ - n);
  }
  size_ = n;
}

void SecretBuffer::clear() { wipe_and_release(); }

bool SecretBuffer::equals(std::span<const uint8_t> other) const { return constant_time_equal(view(), other); }

}  // namespace tavrin::util
