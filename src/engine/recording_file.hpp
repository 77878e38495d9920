// The one way a recording file is opened, for a call's local recording and a
// local conference's recording alike: created at the path as the application
// wrote it (relative to the working directory), or truncated when it exists,
// and readable and writable by the file's owner only (mode 0600, whatever the
// process's umask; an existing file loses every other reader). The file is a
// RecordingOutput that closes it when dropped.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "media/formats/recording_output.hpp"

namespace tavrin::engine {

struct RecordingFileError {
  int error_number = 0;
  // "path is "<path>", which cannot be written: <reason> (os error <n>)"
  std::string sentence;
};

std::expected<std::unique_ptr<media::formats::RecordingOutput>, RecordingFileError> open_recording_file(
    std::string_view path);

}  // namespace tavrin::engine
