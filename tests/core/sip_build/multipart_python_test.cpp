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

#include "support/peers.hpp"
#include "core/sip/multipart.hpp"

namespace tavrin::sip {
namespace {

const std::string kScript = std::string(TAVRIN_TEST_DATA_DIR) + "/multipart_interop.py";

std::string run(const std::string& command, int* status = nullptr) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  std::array<char, 4096> buffer;
  size_t got = 0;
  while ((got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), got);
  int code = pclose(pipe);
  if (status) *status = code;
  return output;
}

bool have_python() {
  int status = -1;
  run("python3 -c 'import email' >/dev/null 2>&1", &status);
  return status == 0;
}

class RunDirectory {
 public:
  RunDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-multipart-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~RunDirectory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    out.push_back(kDigits[static_cast<uint8_t>(c) >> 4]);
    out.push_back(kDigits[static_cast<uint8_t>(c) & 0xF]);
  }
  return out;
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
  RunDirectory directory;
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
      run("python3 " + kScript + " read " + directory.file("type") + " " + directory.file("body") + " 2>&1");
  EXPECT_EQ(output, "application/sdp\t-\t-\t" + hex(sdp) + "\n" +
                        "application/rs-metadata+xml\t<meta@example.com>\trecording-session\t" + hex(xml) + "\n" +
                        "text/plain\t-\t-\t\n");
}

TEST(MultipartPython, WeReadWhatPythonWrites) {
  if (!have_python()) TAVRIN_PEER_MISSING("python3 with its email package is not available");
  RunDirectory directory;
  int status = -1;
  std::string output = run("python3 " + kScript + " write " + directory.file("") + " 2>&1", &status);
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
