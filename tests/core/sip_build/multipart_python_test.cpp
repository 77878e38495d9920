// Multipart bodies against Python's email package: it reads the bodies our
// writer writes part for part, and our reader reads the bodies it writes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/peer_programs.hpp"
#include "support/run_directory.hpp"
#include "crypto/hex.hpp"
#include "core/sip/multipart.hpp"

namespace tavrin::sip {
namespace {

const std::string kScript = std::string(TAVRIN_TEST_DATA_DIR) + "/multipart_interop.py";

bool have_python() { return test::run_command("python3 -c 'import email' >/dev/null 2>&1").status == 0; }

std::string hex(std::string_view bytes) {
  return crypto::to_lower_hex({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The leaf parts of a body we read, depth first, as the script prints them.
void collect(const Multipart& multipart, std::string& out) {
  for (const BodyPart& part : multipart.parts) {
    if (part.nested) {
      collect(*part.nested, out);
      continue;
    }
    out += std::string(part.content_type ? part.content_type->type : "text") + "/" +
           std::string(part.content_type ? part.content_type->subtype : "plain") + "\t" + hex(part.body) + "\n";
  }
}

TEST(MultipartPython, PythonReadsWhatWeWrite) {
  if (!have_python()) TAVRIN_PEER_MISSING("python3 with its email package is not available");
  test::RunDirectory directory("tavrin-multipart");
  std::string sdp = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";
  std::string xml = "<?xml version=\"1.0\"?>\r\n<recording xmlns=\"urn:ietf:params:xml:ns:recording:1\"/>";
  auto written = write_multipart(MultipartBody{"mixed", {}}
                                     .part(OutgoingPart{"application/sdp", sdp, std::nullopt, std::nullopt})
                                     .part(OutgoingPart{"application/rs-metadata+xml", xml, "recording-session",
                                                        "meta@example.com"})
                                     .part(OutgoingPart{"text/plain", "", std::nullopt, std::nullopt}));
  ASSERT_TRUE(written);
  write_file(directory.file("type"), written->content_type);
  write_file(directory.file("body"), written->body);
  std::string output =
      test::run_command("python3 " + kScript + " read " + directory.file("type") + " " + directory.file("body") + " 2>&1")
          .output;
  EXPECT_EQ(output, "application/sdp\t-\t-\t" + hex(sdp) + "\n" +
                        "application/rs-metadata+xml\t<meta@example.com>\trecording-session\t" + hex(xml) + "\n" +
                        "text/plain\t-\t-\t\n");
}

TEST(MultipartPython, WeReadWhatPythonWrites) {
  if (!have_python()) TAVRIN_PEER_MISSING("python3 with its email package is not available");
  test::RunDirectory directory("tavrin-multipart");
  const auto [output, status] = test::run_command("python3 " + kScript + " write " + directory.file("") + " 2>&1");
  ASSERT_EQ(status, 0) << output;
  std::string type_text = read_file(directory.file("type"));
  std::string body = read_file(directory.file("body"));
  auto type = MediaType::parse(type_text);
  ASSERT_TRUE(type) << type_text;
  auto parsed = parse_multipart_body(*type, body);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->kind, MultipartKind::Mixed);
  std::string parts;
  collect(*parsed, parts);
  EXPECT_EQ(parts, read_file(directory.file("parts")));
  const BodyPart* sdp = BodyPart::find(*parsed, "application", "sdp");
  ASSERT_NE(sdp, nullptr);
  const BodyPart* metadata = BodyPart::find(*parsed, "application", "rs-metadata+xml");
  ASSERT_NE(metadata, nullptr);
  EXPECT_EQ(*metadata->content_id, "meta@example.com");
  EXPECT_EQ(metadata->disposition->type, "recording-session");
}

}  // namespace
}  // namespace tavrin::sip
