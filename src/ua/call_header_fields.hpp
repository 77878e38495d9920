// The application's header fields of a call added to a request or response
// being built.
#pragma once

#include <algorithm>
#include <string_view>
#include <utility>

#include "core/sip/header_kind.hpp"
#include "ua/reason.hpp"
#include "util/text.hpp"

namespace tavrin::ua {

// Whether the fields hold one of the name, in any case.
inline bool has_header_field(const HeaderFields& fields, std::string_view name) {
  return std::ranges::any_of(fields, [&](const auto& field) { return util::equals_ignore_case(field.first, name); });
}

// Adds the fields whose names read as header names, in order, to the
// record in place; the others are left out.
template <class Builder>
void add_header_fields(Builder& builder, const HeaderFields& fields) {
  for (const auto& [name, value] : fields) {
    auto kind = sip::header_kind_from_name(name);
    if (!kind) continue;
    builder.header(*kind, value);
  }
}

}  // namespace tavrin::ua
