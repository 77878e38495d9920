// The ABI functions: the version check and the answers from the interface
// description (record sizes by C name, the count of versioned records).
#include <cstring>

#include "ffi/arguments.hpp"
#include "ffi/interface_description.hpp"
#include "ffi/panic.hpp"
#include "ffi/versioned.hpp"
#include "tavrin.h"
#include "util/text.hpp"

namespace {

using tavrin::ffi::Outcome;
using tavrin::ffi::refuse;
using tavrin::ffi::run_export;
using Status = tavrin::ffi::TavrinStatus;

constexpr uint32_t kMajor = TAVRIN_ABI_VERSION_MAJOR;
constexpr uint32_t kMinor = TAVRIN_ABI_VERSION_MINOR;
constexpr uint32_t kPatch = TAVRIN_ABI_VERSION_PATCH;

}  // namespace

extern "C" TAVRIN_EXPORT uint32_t tavrin_abi_check(uint32_t major, uint32_t minor) {
  return run_export([&]() -> Outcome {
    if (major == kMajor && minor <= kMinor) return {};
    return refuse(Status::UnsupportedVersion,
                  tavrin::util::format("this library provides ABI {}.{} and the caller was built against {}.{}",
                                       {kMajor, kMinor, major, minor}));
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_abi_version(tavrin_abi_version_t* out) {
  return run_export([&]() -> Outcome {
    constexpr std::string_view kName = "tavrin_abi_version";
    Outcome checked = tavrin::ffi::check_record_size(kName, out, sizeof(tavrin_abi_version_t));
    if (!checked) return checked;
    tavrin_abi_version_t version{};
    version.size = sizeof version;
    version.major = kMajor;
    version.minor = kMinor;
    version.patch = kPatch;
    return tavrin::ffi::write_record(kName, out, version, sizeof version);
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_abi_struct_size(const char* name, size_t name_len, size_t* out_size) {
  return run_export([&]() -> Outcome {
    if (out_size == nullptr) return refuse(Status::InvalidArgument, "out_size is null");
    auto text = tavrin::ffi::read_text_arg("name", name, name_len);
    if (!text) return std::unexpected(text.error());
    if (!*text) return refuse(Status::InvalidArgument, "name is empty");
    const tavrin::ffi::RecordDescription* record = tavrin::ffi::find_record(**text);
    if (record == nullptr) {
      return refuse(Status::InvalidArgument, tavrin::util::format("this ABI has no struct called {}", {**text}));
    }
    *out_size = record->size;
    return {};
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_abi_versioned_count(size_t* out_count) {
  return run_export([&]() -> Outcome {
    if (out_count == nullptr) return refuse(Status::InvalidArgument, "out_count is null");
    *out_count = tavrin::ffi::versioned_record_count();
    return {};
  });
}
