// Recording files over a file descriptor: every write goes to the kernel at
// once, so what a checkpoint made playable survives the process.
#include "engine/recording_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "util/text.hpp"

namespace tavrin::engine {
namespace {

using media::formats::IoError;
using media::formats::IoResult;

IoError last_error() { return IoError::of(io_error_kind_from_errno(errno)); }

class RecordingFile final : public media::formats::RecordingOutput {
 public:
  explicit RecordingFile(int fd) : fd_(fd) {}
  ~RecordingFile() override { ::close(fd_); }
  RecordingFile(const RecordingFile&) = delete;
  RecordingFile& operator=(const RecordingFile&) = delete;

  IoResult<> write_all(std::span<const uint8_t> bytes) override {
    while (!bytes.empty()) {
      const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
      }
      if (written == 0) return std::unexpected(IoError::of(IoErrorKind::WriteZero));
      bytes = bytes.subspan(static_cast<size_t>(written));
    }
    return {};
  }

  // Writes are not buffered here: they are the kernel's when write_all returns.
  IoResult<> flush() override { return {}; }

  IoResult<> seek(uint64_t position) override {
    if (position > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
      return std::unexpected(IoError::of(IoErrorKind::InvalidInput));
    }
    if (::lseek(fd_, static_cast<off_t>(position), SEEK_SET) < 0) return std::unexpected(last_error());
    return {};
  }

  IoResult<uint64_t> stream_position() override {
    const off_t here = ::lseek(fd_, 0, SEEK_CUR);
    if (here < 0) return std::unexpected(last_error());
    return static_cast<uint64_t>(here);
  }

 private:
  int fd_;
};

RecordingFileError refusal(std::string_view path, int error_number) {
  return RecordingFileError{
      error_number, util::format("path is {}, which cannot be written: {} (os error {})",
                                 {util::quoted(path), std::string_view(std::strerror(error_number)), error_number})};
}

}  // namespace

std::expected<std::unique_ptr<media::formats::RecordingOutput>, RecordingFileError> open_recording_file(
    std::string_view path) {
  const std::string name(path);
  if (name.find('\0') != std::string::npos) return std::unexpected(refusal(path, EINVAL));
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return std::unexpected(refusal(path, errno));
  // A file that existed keeps its old mode through open: take every other
  // reader away before a sample reaches it. Only a regular file: a device or
  // a pipe named as the path keeps its mode.
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 0777) != 0600 &&
      ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
    const int error_number = errno;
    ::close(fd);
    return std::unexpected(refusal(path, error_number));
  }
  return std::make_unique<RecordingFile>(fd);
}

}  // namespace tavrin::engine
