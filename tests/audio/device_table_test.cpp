// The device table's stable ids across listings, and a loopback script of
// 10,000 devices with empty, 4 KiB and invalid UTF-8 names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/device_table.hpp"
#include "audio/loopback_backend.hpp"

namespace tavrin::audio {
namespace {

// Checks how the device table merges successive listings, and which script lines and WAV bytes the
// loopback side refuses. The small cases build listings by hand with this helper, merge them in
// order into one table and compare its rows as text. The large case goes from script text through
// the loopback control and backend into the table, so parsing and merging are tested together. The
// last two tests use no table.
BackendDevice device(std::string id, std::string name, bool default_input = false) {
  return BackendDevice{.platform_id = std::move(id),
                       .name = std::move(name),
                       .input_channels = 1,
                       .output_channels = 0,
                       .default_input = default_input,
                       .default_output = false};
}

// Each row of the table: "<id> <platform id> <name> <present?> <default input?>".
std::vector<std::string> rows_of(const DeviceTable& table) {
  // Channel counts and the output default are left out of the text, so a mismatch there would not
  // fail the listing cases.
  std::vector<std::string> out;
  for (const DeviceRow& row : table.rows()) {
    out.push_back(std::to_string(row.id) + " " + row.platform_id + " " + row.name + (row.present ? " present" : " absent") +
                  (row.default_input ? " default" : ""));
  }
  return out;
}

TEST(AudioDeviceTable, ListingsKeepRowsAndIds) {
  struct Case {
    const char* name;
    std::vector<DeviceListing> listings;
    std::vector<std::string> want;
  };
  // The expected rows stand in id order, not in the order of the last listing: in the second case
  // c is listed before a, yet a returns to row 1 and c takes the next free id, 3. A default flag
  // lasts only as long as the latest listing confirms it, so the duplicate and empty-listing cases
  // lose theirs.
  const Case cases[] = {
      {"first listing numbers from 1 in order",
       {{device("a", "A", true), device("b", "B")}},
       {"1 a A present default", "2 b B present"}},
      {"a missing device keeps its row and id, then gets them back",
       {{device("a", "A"), device("b", "B")}, {device("b", "B")}, {device("c", "C"), device("a", "A")}},
       {"1 a A present", "2 b B absent", "3 c C present"}},
      {"one platform id twice is one row with the later entry",
       {{device("a", "First", true), device("a", "Second")}},
       {"1 a Second present"}},
      {"a renamed device keeps its id",
       {{device("a", "Old"), device("b", "B")}, {device("a", "New", true), device("b", "B")}},
       {"1 a New present default", "2 b B present"}},
      {"ids differ by bytes, not by looks",
       {{device("x", "lower"), device("X", "upper"), device("x ", "space")}},
       {"1 x lower present", "2 X upper present", "3 x  space present"}},
      {"an empty listing marks every row absent",
       {{device("a", "A", true)}, {}},
       {"1 a A absent"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh table for each case makes its ids start at 1 again.
    DeviceTable table;
    for (const DeviceListing& listing : c.listings) table.merge(listing);
    EXPECT_EQ(rows_of(table), c.want);
  }
}

// 10,000 scripted devices: every 7th name empty, every 11th 4096 bytes,
// every 13th invalid UTF-8. Read twice, the second time in reverse order
// with every other device left out: ids stay, names stay byte for byte.
TEST(AudioDeviceTable, TenThousandScriptedDevicesWithBadNames) {
  constexpr size_t kDevices = 10000;
  std::vector<std::string> names(kDevices);
  std::string script;
  for (size_t i = 0; i < kDevices; ++i) {
    if (i % 7 == 0) {
      names[i] = "";
    } else if (i % 11 == 0) {
      names[i] = std::string(4096, static_cast<char>('a' + i % 26));
    } else if (i % 13 == 0) {
      // No name holds a tab or a newline, which would split the script's fields or lines.
      names[i] = std::string("\xff\xfe bad \xc3\x28 ") + "\xed\xa0\x80" + std::to_string(i);
    } else {
      names[i] = "Device " + std::to_string(i);
    }
    script += "device\tdev-" + std::to_string(i) + "\t" + names[i] + "\t1\t2\t" + (i == 5 ? "io" : "-") + "\n";
  }
  auto control = std::make_shared<LoopbackControl>();
  auto loaded = control->load_script(script);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, kDevices);
  LoopbackBackend backend(control);
  DeviceTable table;
  auto first = backend.list_devices();
  ASSERT_TRUE(first.has_value());
  table.merge(std::move(*first));
  ASSERT_EQ(table.rows().size(), kDevices);

  const DeviceListing listed = control->devices();
  DeviceListing half;
  // The test compares before it decrements, so the body sees 9999 down to 0 and the unsigned index
  // never wraps inside it.
  for (size_t i = kDevices; i-- > 0;) {
    if (i % 2 == 0) half.push_back(listed[i]);
  }
  table.merge(std::move(half));
  size_t present = 0, absent = 0, empty = 0, long_names = 0;
  for (size_t i = 0; i < kDevices; ++i) {
    const DeviceRow* row = table.by_platform_id("dev-" + std::to_string(i));
    ASSERT_NE(row, nullptr) << i;
    // Ids follow the first listing: dev-9998 leads the second one but must still have id 9999.
    ASSERT_EQ(row->id, i + 1) << i;
    ASSERT_EQ(row->name, names[i]) << i;
    ASSERT_EQ(table.by_id(static_cast<uint32_t>(i + 1)), row);
    (row->present ? present : absent) += 1;
    empty += row->name.empty();
    long_names += row->name.size() == 4096;
  }
  EXPECT_EQ(present, 5000u);
  EXPECT_EQ(absent, 5000u);
  EXPECT_EQ(empty, 1429u);
  // Multiples of 11 number 910, and the 130 that are also multiples of 7 got empty names, which
  // leaves 780.
  EXPECT_EQ(long_names, 780u);
  EXPECT_EQ(table.rows().size(), kDevices);
}

TEST(AudioDeviceTable, ScriptLinesThatAreNotDevicesAreRefused) {
  const char* const bad[] = {
      "device\tonly\tthree",
      "speaker\tx\tX\t0\t1\t-",
      "device\tx\tX\t-1\t1\t-",
      "device\tx\tX\t1\t99999999999\t-",
      "device\tx\tX\t1\t1\t-\textra",
  };
  for (const char* line : bad) {
    LoopbackControl control;
    auto loaded = control.load_script(std::string("# comment\n\n") + line + "\n");
    ASSERT_FALSE(loaded.has_value()) << line;
    // The comment and the blank line are accepted but still counted, so the bad line is number 3.
    EXPECT_EQ(loaded.error(), "line 3 is not a device line");
  }
}

TEST(AudioDeviceTable, WavFilesRoundTripAndForeignFormatsAreRefused) {
  const std::vector<int16_t> samples = {0, 1, -1, 32767, -32768, 1234};
  std::vector<uint8_t> wav = encode_wav(samples, 16000);
  // A 44-byte header, then six samples of two bytes each.
  ASSERT_EQ(wav.size(), 44u + 12u);
  EXPECT_EQ(decode_wav(wav), samples);
  std::vector<uint8_t> stereo = wav;
  // Byte 22 is the low byte of the WAV header's channel count.
  stereo[22] = 2;
  EXPECT_FALSE(decode_wav(stereo).has_value());
  // Nine data bytes remain where the header promises twelve.
  std::vector<uint8_t> cut(wav.begin(), wav.end() - 3);
  EXPECT_FALSE(decode_wav(cut).has_value());
  EXPECT_FALSE(decode_wav(std::vector<uint8_t>(wav.begin(), wav.begin() + 11)).has_value());
}

}  // namespace
}  // namespace tavrin::audio
