#include "internal/core/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace corvane::core::log {

rotatingWriter::rotatingWriter(std::string p, int64_t max, int k) : path(std::move(p)), maxBytes(max), keep(k) {}

rotatingWriter::~rotatingWriter() {
  if (f >= 0) ::close(f);
}

Status rotatingWriter::open() {
  std::lock_guard lk(mu);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Error::FromErrno("open", path));
  if (f >= 0) ::close(f);
  f = fd;
  opened = true;
  struct stat st {};
  if (::fstat(fd, &st) == 0) size = st.st_size;
  return Ok();
}

int64_t rotatingWriter::counted() {
  std::lock_guard lk(mu);
  return size;
}

void rotatingWriter::rotateLocked() {
  ::close(f);
  f = -1;
  for (int i = keep; i >= 1; --i) {
    std::string older = path + "." + std::to_string(i);
    if (i == keep) {
      ::unlink(older.c_str());
    } else {
      ::rename(older.c_str(), (path + "." + std::to_string(i + 1)).c_str());
    }
  }
  // When this rename fails the same file is opened again and keeps its size, so the
  // next write tries the rotation again.
  if (::rename(path.c_str(), (path + ".1").c_str()) == 0) size = 0;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  f = fd;
  struct stat st {};
  if (::fstat(fd, &st) == 0) size = st.st_size;
}

Result<size_t> rotatingWriter::Write(std::string_view bytes) {
  std::lock_guard lk(mu);
  if (!opened) return bytes.size();
  // An empty file has nothing to hand on: a line longer than the limit goes into it.
  if (size > 0 && size + static_cast<int64_t>(bytes.size()) > maxBytes) rotateLocked();
  if (f < 0) return Fail(Errorf("write {}: the log file could not be opened again after a rotation", path));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(f, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      size += static_cast<int64_t>(done);
      return Fail(Error::FromErrno("write", path));
    }
    done += static_cast<size_t>(n);
  }
  size += static_cast<int64_t>(done);
  return done;
}

}  // namespace corvane::core::log
