// A recording server written out by hand for the tests: it sits on the
// media pair's link at 127.0.0.1:5080, answers every INVITE (the first and
// the re-INVITEs) with 200 and its description, every BYE with 200, keeps
// each request it was sent, and can end the recording call with a BYE of
// its own. It reads the requests with the library's SIP parser only to copy
// the fields a response repeats.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/sip/multipart.hpp"
#include "support/media_call_pair.hpp"
#include "support/sip_text.hpp"
#include "tavrin.h"

namespace tavrin::test {

class ScriptedRecordingServer {
 public:
  static constexpr const char* kAddress = "127.0.0.1:5080";

  // The description its 200s carry.
  std::string answer;
  // Every request received, whole, in order.
  std::vector<std::string> requests;
  std::string failure;

  // Installs the server on the pair's link: datagrams for kAddress are its.
  void join(MediaCallPair& pair) {
    pair_ = &pair;
    pair.elsewhere = [this](MediaEnd& from, const std::string& destination, std::string_view bytes) {
      if (destination != kAddress) return false;
      take(from, std::string(bytes));
      return true;
    };
  }

  size_t count(std::string_view method) const {
    size_t n = 0;
    for (const std::string& request : requests) n += request.starts_with(std::string(method) + " ") ? 1 : 0;
    return n;
  }
  const std::string* last(std::string_view method) const {
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      if (it->starts_with(std::string(method) + " ")) return &*it;
    }
    return nullptr;
  }

  // A BYE of the server's own in the recording call's dialog.
  void hang_up(MediaEnd& to) {
    const std::string* invite = first("INVITE");
    if (invite == nullptr) {
      failure = "no INVITE to hang up";
      return;
    }
    sip::RawMessage message = parse_message(*invite);
    std::string contact(message.header_by_name("Contact").value_or(""));
    const size_t open = contact.find('<');
    const size_t close = contact.find('>');
    const std::string target = open != std::string::npos && close != std::string::npos
                                   ? contact.substr(open + 1, close - open - 1)
                                   : contact;
    std::string bye = "BYE " + target + " SIP/2.0\r\nVia: SIP/2.0/UDP " + kAddress + ";branch=z9hG4bKsrsbye" +
                      std::to_string(++byes_) + "\r\nMax-Forwards: 70\r\nFrom: " +
                      with_tag(std::string(message.header_by_name("To").value_or(""))) +
                      "\r\nTo: " + std::string(message.header_by_name("From").value_or("")) +
                      "\r\nCall-ID: " + std::string(message.header_by_name("Call-ID").value_or("")) +
                      "\r\nCSeq: 100 BYE\r\nContent-Length: 0\r\n\r\n";
    send(to, bye);
  }

 private:
  const std::string* first(std::string_view method) const {
    for (const std::string& request : requests) {
      if (request.starts_with(std::string(method) + " ")) return &request;
    }
    return nullptr;
  }

  static std::string with_tag(std::string to) {
    if (to.find(";tag=") == std::string::npos) to += ";tag=srs1";
    return to;
  }

  void take(MediaEnd& from, std::string bytes) {
    if (bytes.starts_with("SIP/2.0 ")) return;  // the answer to our own BYE
    requests.push_back(bytes);
    sip::RawMessage message = parse_message(bytes);
    const std::string method(message.method_text());
    if (method == "ACK") return;
    std::string response = "SIP/2.0 200 OK\r\n";
    for (std::string_view via : message.headers_by_name("Via")) response += "Via: " + std::string(via) + "\r\n";
    response += "From: " + std::string(message.header_by_name("From").value_or("")) + "\r\n";
    response += "To: " + with_tag(std::string(message.header_by_name("To").value_or(""))) + "\r\n";
    response += "Call-ID: " + std::string(message.header_by_name("Call-ID").value_or("")) + "\r\n";
    response += "CSeq: " + std::string(message.header_by_name("CSeq").value_or("")) + "\r\n";
    response += std::string("Contact: <sip:srs@") + kAddress + ">\r\n";
    if (method == "INVITE") {
      response += "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n\r\n" +
                  answer;
    } else {
      response += "Content-Length: 0\r\n\r\n";
    }
    send(from, response);
  }

  void send(MediaEnd& to, const std::string& text) {
    const uint32_t status = tavrin_stack_receive_datagram(to.stack, TAVRIN_TRANSPORT_MAIN,
                                                          reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                                          kAddress, std::char_traits<char>::length(kAddress), nullptr,
                                                          0, pair_->now_ms);
    if (status != TAVRIN_STATUS_OK) failure = "the server's datagram was refused: " + MediaCallPair::last_error();
  }

  MediaCallPair* pair_ = nullptr;
  int byes_ = 0;
};

// The server's answer: two recvonly streams at `first` and `second` (0
// refuses that stream), with a=crypto lines when given.
inline std::string server_answer(uint16_t first, uint16_t second, const std::string& proto = "RTP/AVP",
                                 const std::string& crypto_first = "", const std::string& crypto_second = "") {
  std::string out = "v=0\r\no=srs 7 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
  out += "m=audio " + std::to_string(first) + " " + proto + " 0\r\na=rtpmap:0 PCMU/8000\r\na=recvonly\r\na=label:1\r\n";
  if (!crypto_first.empty()) out += "a=crypto:" + crypto_first + "\r\n";
  out += "m=audio " + std::to_string(second) + " " + proto + " 0\r\na=rtpmap:0 PCMU/8000\r\na=recvonly\r\na=label:2\r\n";
  if (!crypto_second.empty()) out += "a=crypto:" + crypto_second + "\r\n";
  return out;
}

// The two parts of a recording call's INVITE, read with the library's
// multipart reader, and its Content-Type.
struct RecordingOfferParts {
  std::string sdp;
  std::string metadata;
  std::string content_type;
};
inline RecordingOfferParts recording_offer_parts(const std::string& request) {
  sip::RawMessage message = parse_message(request);
  RecordingOfferParts out;
  auto type = message.content_type();
  if (!type) return out;
  out.content_type = std::string(message.header_by_name("Content-Type").value_or(""));
  auto multipart = sip::parse_multipart_body(*type, message.body());
  if (!multipart) return out;
  for (const sip::BodyPart& part : multipart->parts) {
    if (!part.content_type) continue;
    if (part.content_type->matches("application", "sdp")) out.sdp = std::string(part.body);
    if (part.content_type->matches("application", "rs-metadata+xml")) out.metadata = std::string(part.body);
  }
  return out;
}

// A recording configuration over the texts given (which must outlive it);
// an empty destination gives none.
inline tavrin_record_config_t record_config(std::string_view server, std::string_view destination,
                                            std::string_view this_end, std::string_view far_end) {
  tavrin_record_config_t c{};
  c.size = sizeof c;
  c.server = server.data();
  c.server_len = server.size();
  if (!destination.empty()) {
    c.destination = destination.data();
    c.destination_len = destination.size();
  }
  c.this_end = this_end.data();
  c.this_end_len = this_end.size();
  c.far_end = far_end.data();
  c.far_end_len = far_end.size();
  return c;
}

}  // namespace tavrin::test
