// SecretBuffer: bytes that hold a password, key, digest string or HMAC state.
// Its whole capacity is wiped with OPENSSL_cleanse whenever memory is given
// back (on growth, clear, move-assignment and destruction), and it is never
// printed. Move-only: a copy must be asked for by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tavrin::util {

class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::span<const uint8_t> bytes);
  explicit SecretBuffer(std::string_view text);
  // A buffer of n zero bytes.
  static SecretBuffer zeroed(size_t n);
  ~SecretBuffer();

  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  SecretBuffer clone() const { return SecretBuffer(view()); }

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  std::span<const uint8_t> view() const { return {data_.get(), size_}; }
  std::span<uint8_t> mutable_view() { return {data_.get(), size_}; }
  std::string_view text() const { return {reinterpret_cast<const char*>(data_.get()), size_}; }

  void append(std::span<const uint8_t> bytes);
  void append(std::string_view text);
  void resize(size_t n);  // new bytes are zero
  void reserve(size_t n);
  void clear();  // wipes and keeps nothing

  // Constant-time comparison of contents (lengths compared openly).
  bool equals(std::span<const uint8_t> other) const;

 private:
  void wipe_and_release();
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Constant-time equality of two byte strings of equal length; false when the
// lengths differ.
bool constant_time_equal(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Wipes memory in a way the optimiser may not remove.
void wipe(void* data, size_t size);

// An allocator that wipes every block before handing it back, so that text
// which may carry key material leaves nothing behind when it grows, is
// reassigned or is destroyed.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
    return true;
  }
};

using WipingString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// Text that may hold key material (an SDP attribute value, a k= line). Its
// heap blocks are wiped when released, and the string object's own inline
// buffer, where a text of up to 15 bytes lives and where a text that grew out
// of it leaves its old bytes, is wiped when the object is destroyed, when it
// is moved from and before it is moved to.
class WipedString : public WipingString {
 public:
  using WipingString::WipingString;
  using WipingString::operator=;
  WipedString() = default;
  WipedString(const WipingString& text) : WipingString(text) {}
  WipedString(WipingString&& text) noexcept : WipingString(std::move(text)) {}
  WipedString(const WipedString&) = default;
  WipedString& operator=(const WipedString&) = default;
  WipedString(WipedString&& other) noexcept;
  WipedString& operator=(WipedString&& other) noexcept;
  ~WipedString();

 private:
  // Leaves the text empty in its inline buffer, every byte of which is wiped;
  // a heap block it held is released (and so wiped).
  void wipe_storage() noexcept;
};

}  // namespace tavrin::util
