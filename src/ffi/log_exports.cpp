// tavrin_stack_log: sets a stack's log level and the callback its log records
// go to. The callback is wrapped in the logger's sink, which builds one
// tavrin_log_record_t on its own frame for each record.
#include <cstdint>
#include <memory>

#include "diag/logger.hpp"
#include "ffi/frame.hpp"
#include "ffi/panic.hpp"
#include "tavrin.h"
#include "util/text.hpp"

namespace {

using tavrin::ffi::Outcome;

tavrin::diag::LogSink make_log_sink(tavrin_log_callback_t callback, tavrin_handle_t stack, void* user_data) {
  return std::make_shared<const tavrin::diag::LogSinkFunction>(
      [callback, stack, user_data](const tavrin::diag::LogRecord& record) {
        std::string_view target = tavrin::diag::log_target_text(record.target);
        tavrin_log_record_t out{};
        out.size = sizeof(tavrin_log_record_t);
        out.stack = stack;
        out.level = record.level;
        out.target = target.data();
        out.target_len = target.size();
        out.message = record.message.data();
        out.message_len = record.message.size();
        out.suppressed = record.suppressed;
        callback(&out, user_data);
      });
}

}  // namespace

extern "C" TAVRIN_EXPORT uint32_t tavrin_stack_log(tavrin_handle_t stack, tavrin_log_level_t level,
                                                   tavrin_log_callback_t callback, void* user_data) {
  return tavrin::ffi::run_export([&]() -> Outcome {
    if (level > TAVRIN_LOG_LEVEL_TRACE) {
      return tavrin::ffi::refuse(
          tavrin::ffi::TavrinStatus::InvalidArgument,
          tavrin::util::format("{} is not a log level; TAVRIN_LOG_LEVEL_TRACE is 5, the most", {uint64_t{level}}));
    }
    return tavrin::ffi::stack_frame({stack}, [&](tavrin::ffi::StackCall& call) -> Outcome {
      tavrin::diag::Logger& logger = call.stack.logger();
      if (callback == nullptr || level == TAVRIN_LOG_LEVEL_OFF) {
        logger.clear_sink();
      } else {
        logger.set_sink(make_log_sink(callback, stack, user_data), static_cast<uint8_t>(level));
      }
      return {};
    });
  });
}
