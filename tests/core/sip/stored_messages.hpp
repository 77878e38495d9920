// The SIP messages stored with the tests: the RFC 4475 torture messages and
// the whole-message fuzz corpus, read whole, for the reference tests that
// compare a fast path with its plain form on real input.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tavrin::sip::test {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> stored_messages() {
  std::vector<std::string> messages;
  for (const char* folder : {TAVRIN_TEST_DATA_DIR "/rfc4475", TAVRIN_SOURCE_DIR "/fuzz/corpus/fuzz_sip_message"}) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) messages.push_back(read_file(entry.path()));
  }
  return messages;
}

}  // namespace tavrin::sip::test
