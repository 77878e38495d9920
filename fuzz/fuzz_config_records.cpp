// Fuzz target for the readers of the records an application fills: the
// stack, account and call configurations (the call through each export's
// order) and the other input records. The first byte picks the record, the
// next two its declared size, the next ones its bytes; every text and byte
// member then points into a pool cut from the rest of the input (or is null),
// so that the reader sees what a careless application could hand it without
// reading memory that is not there. A first byte 0xff picks the STUN server
// list text instead. Checked: the reader answers only the
// statuses its record may give, with a text exactly when it refuses; the
// text is UTF-8; a second reading of the same record gives the same answer;
// and the caller's memory is never written.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "engine/nat/nat_prober.hpp"
#include "ffi/config_account.hpp"
#include "ffi/config_call.hpp"
#include "ffi/config_common.hpp"
#include "ffi/config_stack.hpp"
#include "ffi/records_checks.hpp"
#include "ffi/records_versioned.hpp"
#include "util/text.hpp"

namespace {

using namespace tavrin::ffi;
using S = tavrin::ffi::TavrinStatus;

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint64_t word() {
    uint64_t w = 0;
    for (int i = 0; i < 8; ++i) w = w << 8 | byte();
    return w;
  }
  // Up to n bytes.
  std::vector<uint8_t> take(size_t n) {
    size_t k = std::min(n, size_ - at_);
    std::vector<uint8_t> out(data_ + at_, data_ + at_ + k);
    at_ += k;
    return out;
  }
  std::vector<uint8_t> rest() { return take(size_ - at_); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

struct TextMember {
  size_t pointer;
  size_t length;
};

#define MEMBER(type, name) TextMember{offsetof(type, name), offsetof(type, name##_len)}

// Points every text member of the record into the pool: null for a pointer
// whose raw value is even, else an offset the raw value picks; a length past
// the largest text is kept (the readers refuse it before the pointer is
// read), any other is clamped to the pool.
void place_texts(uint8_t* record, size_t record_size, std::initializer_list<TextMember> members,
                 const std::vector<uint8_t>& pool) {
  for (const TextMember& m : members) {
    if (m.length + sizeof(size_t) > record_size) continue;
    uint64_t raw = 0;
    size_t length = 0;
    std::memcpy(&raw, record + m.pointer, sizeof raw);
    std::memcpy(&length, record + m.length, sizeof length);
    const uint8_t* pointer = nullptr;
    if ((raw & 1) != 0 && !pool.empty()) {
      size_t start = (raw >> 1) % pool.size();
      pointer = pool.data() + start;
      if (length <= 65536) length = std::min(length, pool.size() - start);
    } else if (length <= 65536 && (raw & 2) == 0) {
      length = 0;
    }
    std::memcpy(record + m.pointer, &pointer, sizeof pointer);
    std::memcpy(record + m.length, &length, sizeof length);
  }
}

// A header array of up to four fields cut from the pool.
std::vector<tavrin_header_t> make_headers(Input& in, const std::vector<uint8_t>& pool) {
  std::vector<tavrin_header_t> headers(in.byte() % 5);
  for (tavrin_header_t& h : headers) {
    uint64_t raw[4] = {in.word(), in.byte(), in.word(), in.byte()};
    std::memcpy(&h, raw, sizeof h);
    place_texts(reinterpret_cast<uint8_t*>(&h), sizeof h,
                {MEMBER(tavrin_header_t, name), MEMBER(tavrin_header_t, value)}, pool);
  }
  return headers;
}

void point_headers(uint8_t* record, size_t record_size, size_t pointer, size_t count,
                   const std::vector<tavrin_header_t>& headers, uint64_t raw_count) {
  if (count + sizeof(size_t) > record_size) return;
  const tavrin_header_t* array = headers.empty() && (raw_count & 1) == 0 ? nullptr : headers.data();
  // A count past 64 is refused before the array is read.
  size_t n = raw_count > 64 ? raw_count : std::min<size_t>(raw_count, headers.size());
  if (array == nullptr && n <= 64) n = raw_count % 2;
  std::memcpy(record + pointer, &array, sizeof array);
  std::memcpy(record + count, &n, sizeof n);
}

template <class T>
void check(const Read<T>& read, std::initializer_list<S> allowed) {
  if (read) return;
  bool known = false;
  for (S s : allowed) known |= read.error().status == s;
  if (!known || read.error().text.empty() || !tavrin::util::is_utf8(read.error().text)) std::abort();
}

template <class T>
bool same(const Read<T>& a, const Read<T>& b) {
  if (a.has_value() != b.has_value()) return false;
  return a || (a.error().status == b.error().status && a.error().text == b.error().text);
}

// The record's memory: the declared size (at most the largest accepted one,
// and at least this build's) filled from the input.
template <class Record>
struct Memory {
  std::vector<uint64_t> words;
  size_t size;
  Memory(Input& in) {
    uint16_t pick = static_cast<uint16_t>(in.byte() << 8 | in.byte());
    // Mostly this build's size; sometimes any size at all.
    size = pick < 0xE000 ? sizeof(Record) : pick < 0xF000 ? pick % (sizeof(Record) + 64) : pick * 2u;
    size_t bytes = std::max(std::min<size_t>(size, 65536), sizeof(Record));
    words.assign((bytes + 7) / 8, 0);
    std::vector<uint8_t> fill = in.take(sizeof(Record));
    if (!fill.empty()) std::memcpy(words.data(), fill.data(), fill.size());
    // Mostly a zero tail beyond this build's size.
    if (size > sizeof(Record) && (pick & 1) != 0 && size <= 65536) bytes_at()[size - 1] = 1;
    std::memcpy(words.data(), &size, sizeof size);
  }
  uint8_t* bytes_at() { return reinterpret_cast<uint8_t*>(words.data()); }
  const Record* record() { return reinterpret_cast<const Record*>(words.data()); }
};

// Reads twice and compares, and checks that the memory was not written.
template <class Record, class Reader>
void read_twice(Memory<Record>& memory, Reader reader, std::initializer_list<S> allowed) {
  std::vector<uint64_t> before = memory.words;
  auto first = reader(memory.record());
  check(first, allowed);
  auto second = reader(memory.record());
  if (!same(first, second) || memory.words != before) std::abort();
}

void fuzz_stack(Input& in) {
  Memory<tavrin_stack_config_t> m(in);
  std::vector<uint8_t> pool = in.rest();
  using C = tavrin_stack_config_t;
  place_texts(m.bytes_at(), sizeof(C),
              {MEMBER(C, bind_address), MEMBER(C, user_agent), MEMBER(C, entropy), MEMBER(C, codecs),
               MEMBER(C, media_seed), MEMBER(C, stun_server), MEMBER(C, turn_server), MEMBER(C, turn_username),
               MEMBER(C, turn_password), MEMBER(C, stun_fallbacks), MEMBER(C, srtp_suites), MEMBER(C, pseudonym_salt)},
              pool);
  read_twice(m, read_stack_config, {S::InvalidArgument, S::UnsupportedVersion, S::NotSupported});
  auto read = read_stack_config(m.record());
  if (read) {
    tavrin_stack_settings_t s = stack_settings_record(*read);
    bool sound = s.timer_t2_ms >= s.timer_t1_ms && s.frame_ms != 0 &&
                 (s.registrar_keepalive_ms == 0 || (s.registrar_keepalive_ms >= 1000 && s.registrar_keepalive_ms <= 120000)) &&
                 (s.rtp_port_min == 0 || s.rtp_port_min < s.rtp_port_max) && read->entropy.size() == 32 &&
                 !read->entropy.equals(read->media_seed.view());
    if (!sound) std::abort();
  }
}

void fuzz_account(Input& in) {
  Memory<tavrin_account_config_t> m(in);
  uint8_t flags = in.byte();
  uint64_t raw_count = in.byte();
  std::vector<uint8_t> pool = in.take(4096);
  Input header_input(pool.data(), pool.size());
  std::vector<tavrin_header_t> headers = make_headers(header_input, pool);
  using C = tavrin_account_config_t;
  place_texts(m.bytes_at(), sizeof(C),
              {MEMBER(C, aor), MEMBER(C, registrar), MEMBER(C, contact), MEMBER(C, registrar_address),
               MEMBER(C, display_name), MEMBER(C, auth_user), MEMBER(C, auth_password), MEMBER(C, instance_id),
               MEMBER(C, push_provider), MEMBER(C, push_prid), MEMBER(C, push_param), MEMBER(C, quality_report_uri),
               MEMBER(C, trusted_peers), MEMBER(C, srtp_suites), MEMBER(C, stir_key), MEMBER(C, stir_certificate_url),
               MEMBER(C, stir_orig), MEMBER(C, stir_origid), MEMBER(C, server_uri), MEMBER(C, tls_pin_sha256),
               MEMBER(C, realms), MEMBER(C, websocket_host), MEMBER(C, websocket_resource)},
              pool);
  point_headers(m.bytes_at(), sizeof(C), offsetof(C, headers), offsetof(C, headers_len), headers, raw_count);
  auto reader = [flags](const C* record) -> Read<AccountSettings> {
    TAVRIN_TRY_READ(read, read_account_record(record));
    auto bound = [flags](uint32_t transport) { return transport == (flags >> 2); };
    return check_account_config(*read, AccountContext{(flags & 1) != 0, bound, (flags & 2) != 0});
  };
  read_twice(m, reader, {S::InvalidArgument, S::UnsupportedVersion, S::NotSupported, S::WrongState});
}

void fuzz_call(Input& in) {
  Memory<tavrin_call_config_t> m(in);
  uint8_t flags = in.byte();
  uint64_t raw_count = in.byte();
  std::vector<uint8_t> pool = in.take(4096);
  Input header_input(pool.data(), pool.size());
  std::vector<tavrin_header_t> headers = make_headers(header_input, pool);
  using C = tavrin_call_config_t;
  place_texts(m.bytes_at(), sizeof(C),
              {MEMBER(C, target), MEMBER(C, sdp), MEMBER(C, destination), MEMBER(C, media_address), MEMBER(C, codecs),
               MEMBER(C, text_address)},
              pool);
  point_headers(m.bytes_at(), sizeof(C), offsetof(C, headers), offsetof(C, headers_len), headers, raw_count);
  tavrin::engine::MediaOptions defaults;
  if ((flags & 0x40) != 0) defaults.codecs = tavrin::engine::CodecCatalogue{{tavrin::media::CodecKind::Pcmu}, 30};
  auto bound = [flags](uint32_t transport) { return transport == (flags & 7); };
  std::optional<std::string_view> user_agent;
  if ((flags & 8) != 0) user_agent = "fuzz";
  CallContext context{user_agent, bound, static_cast<tavrin::engine::SrtpPolicy>((flags >> 4) % 7), &defaults};
  std::initializer_list<S> allowed{S::InvalidArgument, S::UnsupportedVersion, S::NotSupported, S::SecurityPolicy};
  // Each export's checks: its front, then the rest with the stack and account.
  using Front = Read<CallRequest> (*)(const C*);
  using Rest = Outcome (*)(CallRequest&, const CallContext&);
  const std::pair<Front, Rest> exports[] = {
      {check_call_place_front, check_call_place_rest},
      {check_call_consult_front, check_call_consult_rest},
      {check_call_accept_transfer_front, check_call_accept_transfer_rest},
      {check_call_placement, check_call_srtp},
  };
  for (auto [front, rest] : exports) {
    read_twice(m, [&](const C* r) -> Read<CallRequest> {
      TAVRIN_TRY_READ(request, front(r));
      TAVRIN_TRY(rest(*request, context));
      return request;
    }, allowed);
  }
}

// The STUN server list of tavrin_stack_stun_servers: the text as it comes,
// or none. An accepted list has one address per comma-separated piece (none
// for no text), each reading back from its own text; a refusal names a piece
// that is there. The server list built from it holds each address once, in
// the order of first naming.
void fuzz_stun_servers(Input& in) {
  const bool absent = (in.byte() & 1) != 0;
  std::vector<uint8_t> text = in.rest();
  const char* pointer = absent ? nullptr : reinterpret_cast<const char*>(text.data());
  const size_t length = absent ? 0 : text.size();
  const auto first = parse_address_list("servers", pointer, length);
  const auto second = parse_address_list("servers", pointer, length);
  if (first.has_value() != second.has_value()) std::abort();
  const size_t pieces = length == 0 ? 0 : 1 + static_cast<size_t>(std::count(text.begin(), text.end(), ','));
  if (!first) {
    const std::string& error = first.error().text;
    if (first.error().status != S::InvalidArgument || !tavrin::util::is_utf8(error) || error != second.error().text) {
      std::abort();
    }
    if (error.rfind("servers entry ", 0) == 0 && std::strtoull(error.c_str() + 14, nullptr, 10) >= pieces) {
      std::abort();
    }
    return;
  }
  if (first->size() != pieces || *first != *second) std::abort();
  std::vector<tavrin::engine::StunServerEntry> servers;
  for (const auto& address : *first) {
    if (tavrin::util::SocketAddress::parse(address.to_string()) != address) std::abort();
    tavrin::engine::push_server_if_new(servers, address);
  }
  for (size_t i = 0; i < servers.size(); ++i) {
    const auto named = std::find(first->begin(), first->end(), servers[i].address);
    if (named == first->end() || !tavrin::engine::servers_have_family(servers, servers[i].address)) std::abort();
    for (size_t j = 0; j < i; ++j) {
      const auto earlier = std::find(first->begin(), first->end(), servers[j].address);
      if (servers[j].address == servers[i].address || earlier > named) std::abort();
    }
  }
}

template <class Record, class Reader>
void fuzz_plain(Input& in, std::initializer_list<TextMember> texts, Reader reader) {
  Memory<Record> m(in);
  std::vector<uint8_t> pool = in.rest();
  place_texts(m.bytes_at(), sizeof(Record), texts, pool);
  read_twice(m, reader, {S::InvalidArgument, S::UnsupportedVersion, S::NotSupported});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint8_t pick = in.byte();
  if (pick == 0xff) {
    fuzz_stun_servers(in);
    return 0;
  }
  switch (pick % 12) {
    case 0: fuzz_stack(in); break;
    case 1: fuzz_account(in); break;
    case 2: fuzz_call(in); break;
    case 3:
      fuzz_plain<tavrin_subscribe_config_t>(
          in,
          {MEMBER(tavrin_subscribe_config_t, target), MEMBER(tavrin_subscribe_config_t, package),
           MEMBER(tavrin_subscribe_config_t, accept), MEMBER(tavrin_subscribe_config_t, destination)},
          [](const tavrin_subscribe_config_t* r) { return check_subscribe_config(r, [](uint32_t t) { return t == 2; }); });
      break;
    case 4: fuzz_plain<tavrin_presence_t>(in, {MEMBER(tavrin_presence_t, note)}, check_presence); break;
    case 5:
      fuzz_plain<tavrin_network_test_config_t>(in, {MEMBER(tavrin_network_test_config_t, probe_socket)},
                                               check_network_test_config);
      break;
    case 6: fuzz_plain<tavrin_stir_config_t>(in, {MEMBER(tavrin_stir_config_t, anchors)}, check_stir_settings); break;
    case 7: fuzz_plain<tavrin_progress_config_t>(in, {}, check_progress_config); break;
    case 8: fuzz_plain<tavrin_consent_tone_t>(in, {}, check_consent_tone); break;
    case 9: fuzz_plain<tavrin_recording_options_t>(in, {}, check_recording_options); break;
    case 10:
      fuzz_plain<tavrin_record_config_t>(
          in,
          {MEMBER(tavrin_record_config_t, server), MEMBER(tavrin_record_config_t, destination),
           MEMBER(tavrin_record_config_t, this_end), MEMBER(tavrin_record_config_t, far_end)},
          check_record_config);
      break;
    // The conference exports read their record under the size rule; the
    // engine checks the settings.
    case 11:
      fuzz_plain<tavrin_local_conference_config_t>(
          in, {}, [](const tavrin_local_conference_config_t* record) { return read_input(record); });
      break;
  }
  return 0;
}
