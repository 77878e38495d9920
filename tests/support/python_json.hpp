// Reads JSON documents with python3's json module and writes each back
// compactly, members in the order read and non-ASCII unescaped: a writer
// that follows the JSON grammar and writes that form gets its own text back
// byte for byte. A missing python3 skips the test (fails it in CI).
#pragma once

#include <span>
#include <string>

namespace tavrin::test {

// Adds a failure for each document python3 cannot read or writes back
// differently; ends the test as skipped or failed when python3 is missing.
void expect_python_reads_back(std::span<const std::string> documents);

}  // namespace tavrin::test
