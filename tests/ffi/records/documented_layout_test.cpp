// The interface description agrees with the documented layout of every
// record: data/layouts_from_tables.txt holds each record's size and member
// offsets as the interface documentation's tables give them, written apart
// from the one description the header and the table are generated from, so
// that a size or an offset moved in that description shows up here even
// though the header and the table would still agree with each other.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ffi/interface_description.hpp"
#include "tavrin.h"

namespace {

using tavrin::ffi::c_record_name;
using tavrin::ffi::interface_records;

struct DocumentedMember {
  std::string name;
  uint64_t offset;
};

struct DocumentedRecord {
  std::string name;
  uint64_t size;
  bool is_union;
  std::vector<DocumentedMember> members;
  int line;
};

std::optional<uint64_t> read_number(const std::string& text) {
  if (text.empty() || text.size() > 6) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// Reads the layout file; a line it cannot read fails the test with its
// number, so that a typing slip in the file never passes unread.
std::vector<DocumentedRecord> read_documented_layouts() {
  const std::string path = std::string(TAVRIN_TEST_DATA_DIR) + "/layouts_from_tables.txt";
  std::ifstream in(path);
  EXPECT_TRUE(in.is_open()) << path;
  std::vector<DocumentedRecord> records;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    bool indented = line[0] == ' ';
    if (!indented && fields.size() == 3 && (fields[0] == "record" || fields[0] == "union")) {
      std::optional<uint64_t> size = read_number(fields[2]);
      EXPECT_TRUE(size) << "line " << number << ": " << line;
      records.push_back({fields[1], size.value_or(0), fields[0] == "union", {}, number});
    } else if (indented && fields.size() == 2 && !records.empty()) {
      std::optional<uint64_t> offset = read_number(fields[1]);
      EXPECT_TRUE(offset) << "line " << number << ": " << line;
      records.back().members.push_back({fields[0], offset.value_or(0)});
    } else {
      ADD_FAILURE() << "line " << number << " is neither a record nor a member: " << line;
    }
  }
  return records;
}

TEST(DocumentedLayout, FileHoldsEveryRecordOnceWithMembersInsideItsSize) {
  std::vector<DocumentedRecord> documented = read_documented_layouts();
  ASSERT_EQ(documented.size(), 70u);
  size_t unions = 0;
  for (size_t i = 0; i < documented.size(); ++i) {
    const DocumentedRecord& record = documented[i];
    SCOPED_TRACE(record.name + " at line " + std::to_string(record.line));
    unions += record.is_union;
    for (size_t j = 0; j < i; ++j) EXPECT_NE(documented[j].name, record.name);
    ASSERT_FALSE(record.members.empty());
    for (size_t m = 0; m < record.members.size(); ++m) {
      SCOPED_TRACE(record.members[m].name);
      EXPECT_LT(record.members[m].offset, record.size);
      if (record.is_union) {
        EXPECT_EQ(record.members[m].offset, 0u);
      } else if (m > 0) {
        EXPECT_GT(record.members[m].offset, record.members[m - 1].offset);
      }
    }
  }
  EXPECT_EQ(unions, 1u);
}

TEST(DocumentedLayout, DescriptionAgreesWithTheDocumentedTables) {
  std::vector<DocumentedRecord> documented = read_documented_layouts();
  auto described = interface_records();
  ASSERT_EQ(described.size(), documented.size());
  for (size_t i = 0; i < described.size(); ++i) {
    const DocumentedRecord& record = documented[i];
    const auto& description = described[i];
    SCOPED_TRACE(record.name + " at line " + std::to_string(record.line));
    // The description keeps the documented record order.
    EXPECT_EQ(c_record_name(description.name), record.name);
    EXPECT_EQ(description.size, record.size);
    EXPECT_EQ(description.is_union, record.is_union ? 1u : 0u);
    ASSERT_EQ(description.members.size(), record.members.size());
    for (size_t m = 0; m < record.members.size(); ++m) {
      SCOPED_TRACE(record.members[m].name);
      EXPECT_EQ(description.members[m].name, record.members[m].name);
      EXPECT_EQ(description.members[m].offset, record.members[m].offset);
    }
    // tavrin_abi_struct_size and the look-up by C name answer the documented size.
    size_t answered = 0;
    ASSERT_EQ(tavrin_abi_struct_size(record.name.data(), record.name.size(), &answered), TAVRIN_STATUS_OK);
    EXPECT_EQ(answered, record.size);
    const auto* found = tavrin::ffi::find_record(record.name);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->size, record.size);
  }
}

}  // namespace
