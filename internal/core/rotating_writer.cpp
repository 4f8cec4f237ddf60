#include "internal/core/rotating_writer.h"

#include "internal/platform/raw_file.h"

namespace corvane::core::log {

namespace raw = platform::raw;

rotatingWriter::rotatingWriter(std::string p, int64_t max, int k) : path(std::move(p)), maxBytes(max), keep(k) {}

rotatingWriter::~rotatingWriter() {
  if (f >= 0) raw::Close(f);
}

Status rotatingWriter::open() {
  std::lock_guard lk(mu);
  raw::Failure fail;
  int fd = raw::OpenAppend(path, 0644, fail);
  if (fd < 0) return Fail(Error::FromSystemAt("open", path, raw::FailureText(fail), fail.err, fail.code));
  if (f >= 0) raw::Close(f);
  f = fd;
  opened = true;
  if (int64_t n = raw::SizeOf(fd); n >= 0) size = n;
  return Ok();
}

int64_t rotatingWriter::counted() {
  std::lock_guard lk(mu);
  return size;
}

// Closed first, since Windows renames no file that is open without delete
// sharing; the writer's own handle shares it, another program's may not, and
// then the older files stay where they are until the file can be handed on.
void rotatingWriter::rotateLocked() {
  raw::Close(f);
  f = -1;
  raw::Failure ignored;
  const bool handOn = raw::MayRename(path);
  for (int i = keep; handOn && i >= 1; --i) {
    std::string older = path + "." + std::to_string(i);
    if (i == keep) {
      raw::Unlink(older, ignored);
    } else {
      raw::Rename(older, path + "." + std::to_string(i + 1), ignored);
    }
  }
  // When this rename fails the same file is opened again and keeps its size, so the
  // next write tries the rotation again.
  if (handOn && raw::Rename(path, path + ".1", ignored)) size = 0;
  int fd = raw::OpenAppend(path, 0644, ignored);
  if (fd < 0) return;
  f = fd;
  if (int64_t n = raw::SizeOf(fd); n >= 0) size = n;
}

Result<size_t> rotatingWriter::Write(std::string_view bytes) {
  std::lock_guard lk(mu);
  if (!opened) return bytes.size();
  // An empty file has nothing to hand on: a line longer than the limit goes into it.
  if (size > 0 && size + static_cast<int64_t>(bytes.size()) > maxBytes) rotateLocked();
  if (f < 0) return Fail(Errorf("write {}: the log file could not be opened again after a rotation", path));
  size_t done = 0;
  while (done < bytes.size()) {
    raw::Failure fail;
    int64_t n = raw::Write(f, bytes.data() + done, bytes.size() - done, fail);
    if (n < 0) {
      size += static_cast<int64_t>(done);
      return Fail(Error::FromSystemAt("write", path, raw::FailureText(fail), fail.err, fail.code));
    }
    done += static_cast<size_t>(n);
  }
  size += static_cast<int64_t>(done);
  return done;
}

}  // namespace corvane::core::log
