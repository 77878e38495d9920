// Panic texts and the outer guard of every export.
#include "ffi/panic.hpp"

#include <exception>
#include <new>

#include "ffi/last_error.hpp"

namespace tavrin::ffi {

std::string panic_message() {
  try {
    throw;
  } catch (const std::exception& e) {
    return std::string("panic: ") + e.what();
  } catch (const char* text) {
    return std::string("panic: ") + (text != nullptr ? text : "");
  } catch (const std::string& text) {
    return "panic: " + text;
  } catch (...) {
    return "panic with a payload that is not a string";
  }
}

Outcome catch_panic(util::FunctionRef<Outcome()> body) noexcept {
  try {
    return body();
  } catch (...) {
    try {
      return refuse(TavrinStatus::Panic, panic_message());
    } catch (...) {
      // Not even the text could be made (out of memory): an empty text.
      return std::unexpected(Refusal{TavrinStatus::Panic, {}});
    }
  }
}

uint32_t run_export(util::FunctionRef<Outcome()> body) noexcept {
  Outcome outcome = catch_panic(body);
  try {
    if (outcome) {
      clear_last_error();
      return to_u32(TavrinStatus::Ok);
    }
    set_last_error(outcome.error().text);
  } catch (...) {
    clear_last_error();
  }
  return to_u32(outcome.error().status);
}

}  // namespace tavrin::ffi
