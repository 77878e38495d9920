// Debug text of dialog handles.
#include "core/dialog/dialog_handle.hpp"

#include "util/text.hpp"

namespace tavrin::dialog {

std::string DialogHandle::debug_text() const { return util::format("dialog#{}.{}", {index, generation}); }

}  // namespace tavrin::dialog
