// The default reason phrases of SIP statuses, a table of the codes from 100
// to 606 indexed by code minus 100.
#include <array>

#include "core/sip/serialiser.hpp"

namespace tavrin::sip {
namespace {

struct Phrase {
  uint16_t code;
  const char* text;
};

constexpr Phrase kPhrases[] = {
    {100, "Trying"},
    {180, "Ringing"},
    {181, "Call Is Being Forwarded"},
    {182, "Queued"},
    {183, "Session Progress"},
    {200, "OK"},
    {202, "Accepted"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {305, "Use Proxy"},
    {380, "Alternative Service"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {410, "Gone"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Unsupported URI Scheme"},
    {420, "Bad Extension"},
    {421, "Extension Required"},
    {422, "Session Interval Too Small"},
    {423, "Interval Too Brief"},
    {480, "Temporarily Unavailable"},
    {481, "Call/Transaction Does Not Exist"},
    {482, "Loop Detected"},
    {483, "Too Many Hops"},
    {484, "Address Incomplete"},
    {485, "Ambiguous"},
    {486, "Busy Here"},
    {487, "Request Terminated"},
    {488, "Not Acceptable Here"},
    {491, "Request Pending"},
    {493, "Undecipherable"},
    {500, "Server Internal Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Server Time-out"},
    {505, "Version Not Supported"},
    {513, "Message Too Large"},
    {600, "Busy Everywhere"},
    {603, "Decline"},
    {604, "Does Not Exist Anywhere"},
    {606, "Not Acceptable"},
};
static_assert(std::size(kPhrases) == 52);

constexpr uint16_t kFirstCode = 100;
constexpr size_t kSlots = 507;  // 100 to 606

constexpr std::array<const char*, kSlots> make_table() {
  std::array<const char*, kSlots> table{};
  for (const Phrase& phrase : kPhrases) table[phrase.code - kFirstCode] = phrase.text;
  return table;
}

constexpr std::array<const char*, kSlots> kTable = make_table();

}  // namespace

std::optional<std::string_view> reason_phrase(uint16_t status) {
  if (status < kFirstCode || static_cast<size_t>(status - kFirstCode) >= kSlots) return std::nullopt;
  const char* phrase = kTable[status - kFirstCode];
  if (phrase == nullptr) return std::nullopt;
  return std::string_view(phrase);
}

}  // namespace tavrin::sip
