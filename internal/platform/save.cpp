#include "internal/platform/save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/core/scope.h"
#include "internal/platform/fsops.h"

namespace corvane::platform {

namespace {

std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes the content to a new temporary file beside `path`, flushed and closed;
// returns its path. Nothing is left behind when this fails. Errors name `path`:
// the temporary file is no concern of whoever reads them.
core::Error at(SaveStep step, core::Error e) { return e.WithPayload(SaveFailure{step}); }

core::Result<std::string> writeBeside(const std::string& path, const SaveOptions& opts, const SaveProducer& produce) {
  int fd = -1;
  std::string tmp;
  if (opts.temp == nullptr || opts.temp->fixed) {
    tmp = opts.temp == nullptr ? path + ".tmp" : core::JoinPath(folderOf(path), std::string(opts.temp->prefix));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return core::Fail(at(SaveStep::create, core::Error::FromErrno("write", path)));
  } else {
    auto tf = core::CreateTemp(folderOf(path), *opts.temp, nameOf(path));
    if (!tf) {
      const int err = tf.error().sysErrno();
      return core::Fail(at(SaveStep::create, err != 0 ? core::Error::FromErrno("write", path, err) : tf.error()));
    }
    fd = tf->fd;
    tmp = std::move(tf->path);
  }
  core::ScopeGuard removeTmp([&] { ::unlink(tmp.c_str()); });
  core::Status st = core::Ok();
  if (::fchmod(fd, opts.mode) != 0) st = core::Fail(at(SaveStep::mode, core::Error::FromErrno("chmod", path)));
  if (st) {
    st = produce([&](std::string_view piece) { return core::WriteAll(fd, piece, path); });
    if (!st && !SaveStepOf(st.error())) st = core::Fail(at(SaveStep::write, st.error()));
  }
  if (st) {
    st = FlushFile(fd, path);
    if (!st) st = core::Fail(at(SaveStep::flush, st.error()));
  }
  if (::close(fd) != 0 && st) st = core::Fail(at(SaveStep::close, core::Error::FromErrno("close", path)));
  if (!st) return core::Fail(st.error());
  removeTmp.dismiss();
  return tmp;
}

core::Status replace(const std::string& tmp, const std::string& path) {
  auto st = ReplaceFile(tmp, path);
  if (!st) return core::Fail(at(SaveStep::replace, st.error()));
  return st;
}

SaveProducer whole(std::string_view data) {
  return [data](const core::PieceWriter& write) { return write(data); };
}

}  // namespace

std::optional<SaveStep> SaveStepOf(const core::Error& e) {
  if (const auto* f = e.as<SaveFailure>()) return f->step;
  return std::nullopt;
}

core::Status SaveFile(const std::string& path, std::string_view data, const SaveOptions& opts) {
  return SaveFile(path, opts, whole(data));
}

core::Status SaveFile(const std::string& path, const SaveOptions& opts, const SaveProducer& produce) {
  ASSIGN_OR_RETURN(std::string tmp, writeBeside(path, opts, produce));
  if (auto st = replace(tmp, path); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  return core::Ok();
}

SaveSet::~SaveSet() { discard(); }

void SaveSet::discard() {
  for (const auto& e : entries_) ::unlink(e.tmp.c_str());
  entries_.clear();
}

core::Status SaveSet::Add(const std::string& path, std::string_view data, const SaveOptions& opts) {
  return Add(path, opts, whole(data));
}

core::Status SaveSet::Add(const std::string& path, const SaveOptions& opts, const SaveProducer& produce) {
  if (broken_) return core::Fail(core::Errorf("save {}: an earlier file of the change could not be written", path));
  auto tmp = writeBeside(path, opts, produce);
  if (!tmp) {
    discard();
    broken_ = true;
    return core::Fail(tmp.error());
  }
  entries_.push_back(entry{path, std::move(*tmp)});
  return core::Ok();
}

core::Status SaveSet::Commit() {
  if (broken_) return core::Fail(core::Error("save: a file of the change could not be written"));
  // The old content of each file replaced so far: a kept copy, or "" when there
  // was no file. The last file needs none: when it cannot follow, it is as it was.
  struct done {
    std::string path;
    std::string kept;
  };
  std::vector<done> replaced;
  auto dropKept = [&] {
    for (const auto& d : replaced) {
      if (!d.kept.empty()) ::unlink(d.kept.c_str());
    }
  };
  core::Status st = core::Ok();
  for (size_t i = 0; i < entries_.size() && st; ++i) {
    const entry& e = entries_[i];
    std::string kept;
    if (i + 1 < entries_.size()) {
      struct stat info {};
      const bool there = ::lstat(e.path.c_str(), &info) == 0;
      if (!there && errno != ENOENT) {
        st = core::Fail(core::Error::FromErrno("stat", e.path));
        break;
      }
      // Only a file can be kept; the replace of anything else fails below.
      if (there && S_ISREG(info.st_mode)) {
        kept = core::JoinPath(folderOf(e.path), core::MakeTempName(core::temps::kSaveKeptCopy, nameOf(e.path)));
        if (auto k = HardLinkOrCopy(e.path, kept); !k) {
          st = core::Fail(core::Wrapf(k.error(), "keep a copy of {}: {}", e.path, k.error().message()));
          break;
        }
      }
    }
    if (st = replace(e.tmp, e.path); !st) {
      if (!kept.empty()) ::unlink(kept.c_str());
      break;
    }
    replaced.push_back(done{e.path, std::move(kept)});
  }
  if (st) {
    dropKept();
    entries_.clear();
    return core::Ok();
  }
  // Back as they were, the last replaced first.
  SaveNotUndone left;
  std::string why;
  for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) {
    core::Status back = core::Ok();
    if (!it->kept.empty()) {
      back = ReplaceFile(it->kept, it->path);
    } else if (::unlink(it->path.c_str()) != 0 && errno != ENOENT) {
      back = core::Fail(core::Error::FromErrno("remove", it->path));
    } else {
      (void)SyncDir(folderOf(it->path));
    }
    if (back) {
      it->kept.clear();
    } else {
      left.paths.push_back(it->path);
      why += fmt::format("; {} could not be put back as it was and holds the new content ({})", it->path,
                         back.error().message());
    }
  }
  dropKept();
  discard();
  if (left.paths.empty()) return st;
  return core::Fail(core::Wrapf(st.error(), "{}{}", st.error().message(), why).WithPayload(std::move(left)));
}

}  // namespace corvane::platform
