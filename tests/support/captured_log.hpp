// CapturedLog: a stack logger whose records up to a level are kept as
// "target level message" lines for a test to read.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "diag/logger.hpp"

namespace tavrin::test {

struct CapturedLog {
  explicit CapturedLog(uint8_t level) : logger(diag::Logger::create(std::array<uint8_t, 32>{})) {
    logger->set_sink(std::make_shared<const diag::LogSinkFunction>([this](const diag::LogRecord& record) {
      lines.push_back(std::string(diag::log_target_text(record.target)) + " " + std::to_string(record.level) + " " +
                      record.message);
    }),
                     level);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  // The lines kept since the last take.
  std::vector<std::string> take() {
    logger->flush();
    return std::exchange(lines, {});
  }
  std::shared_ptr<diag::Logger> logger;
  std::vector<std::string> lines;
};

}  // namespace tavrin::test
