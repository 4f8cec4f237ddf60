#include "internal/platform/save.h"

#ifdef _WIN32
#include <windows.h>

#include "internal/platform/win32_error_windows.h"
#endif

#include "internal/core/scope.h"
#include "internal/core/text.h"
#include "internal/platform/file.h"
#include "internal/platform/fsops.h"

namespace corvane::platform {

namespace {

#ifdef _WIN32
constexpr std::string_view kSeparators = "/\\";
#else
constexpr std::string_view kSeparators = "/";
#endif

std::string folderOf(const std::string& path) {
  auto slash = path.find_last_of(kSeparators);
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  auto slash = path.find_last_of(kSeparators);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// `name` in the folder of `path`, as core::JoinPath(folderOf(path), name) reads.
std::string beside(const std::string& path, std::string_view name) {
  std::string dir = folderOf(path);
  if (kSeparators.find(dir.back()) == std::string_view::npos) dir += '/';
  return dir + std::string(name);
}

// A temporary name of `t`'s form for the file `finalName`, as core::MakeTempName makes it.
std::string tempName(const core::TempName& t, std::string_view finalName) {
  if (t.fixed) return std::string(t.prefix);
  std::string head(t.prefix);
  if (!t.infix.empty()) head += std::string(finalName) + std::string(t.infix);
  return head + core::RandomHex(core::kTempRandomDigits) + std::string(t.suffix);
}

// The system error `e` read as "<op> <path>: <reason>": a save's errors name its
// file, never the temporary one beside it, which is no concern of whoever reads them.
core::Error naming(const core::Error& e, std::string_view op, const std::string& path) {
#ifdef _WIN32
  if (e.systemCode() != 0) return Win32PathError(op, path, static_cast<DWORD>(e.systemCode()));
#endif
  if (e.sysErrno() != 0) return core::Error::FromErrno(op, path, e.sysErrno());
  return e;
}

core::Error at(SaveStep step, core::Error e) { return e.WithPayload(SaveFailure{step}); }

// A new file beside `path` for its save: the fixed name emptied, or a new unique one.
core::Result<OutputFile> createBeside(const std::string& path, const SaveOptions& opts) {
  if (opts.temp == nullptr || opts.temp->fixed) {
    std::string tmp = opts.temp == nullptr ? path + ".tmp" : beside(path, opts.temp->prefix);
    auto f = OutputFile::Create(tmp, 0600, OutputFile::Open::kTruncate);
    if (!f) return core::Fail(naming(f.error(), "write", path));
    return f;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto f = OutputFile::Create(beside(path, tempName(*opts.temp, nameOf(path))), 0600, OutputFile::Open::kExclusive);
    if (f) return f;
    if (!f.error().isExist()) return core::Fail(naming(f.error(), "write", path));
  }
  return core::Fail(core::Errorf("create temporary file in {}: too many attempts", folderOf(path)));
}

void removeQuietly(const std::string& path) { (void)RemoveFile(path); }

// Writes the content to a new temporary file beside `path`, flushed and closed;
// returns its path. Nothing is left behind when this fails.
core::Result<std::string> writeBeside(const std::string& path, const SaveOptions& opts, const SaveProducer& produce) {
  auto created = createBeside(path, opts);
  if (!created) return core::Fail(at(SaveStep::create, created.error()));
  OutputFile f = std::move(*created);
  std::string tmp = f.path();
  core::ScopeGuard removeTmp([&] { removeQuietly(tmp); });
  core::Status st = SetFileMode(f.fd(), opts.mode, path);
  if (!st) st = core::Fail(at(SaveStep::mode, st.error()));
  if (st) {
    st = produce([&](std::string_view piece) -> core::Status {
      if (auto w = f.write(piece); !w) return core::Fail(naming(w.error(), "write", path));
      return core::Ok();
    });
    if (!st && !SaveStepOf(st.error())) st = core::Fail(at(SaveStep::write, st.error()));
  }
  if (st) {
    st = FlushFile(f.fd(), path);
    if (!st) st = core::Fail(at(SaveStep::flush, st.error()));
  }
  if (auto c = f.close(); !c && st) st = core::Fail(at(SaveStep::close, naming(c.error(), "close", path)));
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
    removeQuietly(tmp);
    return st;
  }
  return core::Ok();
}

SaveSet::~SaveSet() { discard(); }

void SaveSet::discard() {
  for (const auto& e : entries_) removeQuietly(e.tmp);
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
      if (!d.kept.empty()) removeQuietly(d.kept);
    }
  };
  core::Status st = core::Ok();
  for (size_t i = 0; i < entries_.size() && st; ++i) {
    const entry& e = entries_[i];
    std::string kept;
    if (i + 1 < entries_.size()) {
      auto info = LinkStatPath(e.path);
      if (!info && !info.error().isNotExist()) {
        st = core::Fail(naming(info.error(), "stat", e.path));
        break;
      }
      // Only a file can be kept; the replace of anything else fails below.
      if (info && info->isRegular()) {
        kept = beside(e.path, tempName(core::temps::kSaveKeptCopy, nameOf(e.path)));
        if (auto k = HardLinkOrCopy(e.path, kept); !k) {
          st = core::Fail(core::Wrapf(k.error(), "keep a copy of {}: {}", e.path, k.error().message()));
          break;
        }
      }
    }
    if (st = replace(e.tmp, e.path); !st) {
      if (!kept.empty()) removeQuietly(kept);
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
    } else if (auto rm = RemoveFile(it->path); !rm && !rm.error().isNotExist()) {
      back = rm;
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
