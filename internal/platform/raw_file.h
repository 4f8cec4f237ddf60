#pragma once
// The system's file calls that core's own file helpers make, below the rest of
// the layer: core builds its errors from what these report, so this piece takes
// nothing from core. Descriptors are the C runtime's (on Windows too), as the
// rest of the layer's are. A failure gives the errno value it amounts to and the
// system's own number (the errno here, a Win32 error code on Windows).
//
// Plain standard C++ only: the Windows build of this header has no other library.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform::raw {

struct Failure {
  int err = 0;
  unsigned long code = 0;
};
// The system's words for `f` (strerror here, FormatMessageW on Windows).
std::string FailureText(const Failure& f);

// An open descriptor, or -1 with `f` set. None is inherited by programs this
// process starts; on Windows others may still read, write, rename and delete the
// file meanwhile, as they may here.
int OpenRead(const std::string& path, Failure& f);
// A new file opened for reading and writing, with exactly `mode` (nothing on
// Windows, where access comes from the folder); EEXIST when something is there.
int CreateExclusive(const std::string& path, unsigned mode, Failure& f);
// Opened for appending, made with `mode` less the creation mask when new. On
// Windows the file can be renamed while it is open.
int OpenAppend(const std::string& path, unsigned mode, Failure& f);
// One read or write of the system (an interrupted one goes on): the count, or -1.
int64_t Read(int fd, void* buf, size_t n, Failure& f);
int64_t Write(int fd, const void* buf, size_t n, Failure& f);
void Close(int fd);
// The open file's size; -1 when it cannot be read.
int64_t SizeOf(int fd);

// Makes the folder `path`: with `exact`, with exactly `mode`, else with `mode`
// less the creation mask (on Windows `mode` is not applied).
bool MakeDir(const std::string& path, unsigned mode, bool exact, Failure& f);
// Whether `path` names a folder, a link followed.
bool IsDir(const std::string& path);
// Whether anything is at `path`, a link itself counting.
bool Exists(const std::string& path);
// The folder part of `path`, lexically ("" for none), as the system reads paths.
std::string ParentOf(const std::string& path);
// Renames `from` over `to`, replacing a file there.
bool Rename(const std::string& from, const std::string& to, Failure& f);
bool Unlink(const std::string& path, Failure& f);
// Whether the file `path` could be renamed now: false on Windows while another
// program holds it open without delete sharing; true here.
bool MayRename(const std::string& path);
// Removes a file or a folder tree, links removed and never followed; a missing
// path is no failure. On failure `reason` says why in the system's words.
bool RemoveTree(const std::string& path, std::string& reason);

// A folder opened below another one element at a time, never through a link,
// and held so while it is open (on Windows none of its elements can be renamed
// meanwhile), so that what is listed and removed in it is what was reached.
class HeldDir {
 public:
  // `dir` as it is, then each element of `sub` ("/"-separated) below it; not
  // open() when an element is missing, "..", a link or no folder.
  HeldDir(const std::string& dir, std::string_view sub);
  ~HeldDir();
  HeldDir(const HeldDir&) = delete;
  HeldDir& operator=(const HeldDir&) = delete;

  bool open() const { return open_; }
  // The names in the folder, "." and ".." left out; false when it cannot be read.
  bool list(std::vector<std::string>& names) const;
  // Removes `name` when it is a regular file (never a link or a folder); a name
  // is looked up as the file system looks names up.
  bool removeRegular(const std::string& name) const;

 private:
  bool open_ = false;
  int fd_ = -1;                 // here: the folder's descriptor
  std::vector<void*> handles_;  // Windows: every element's handle, held
  std::wstring path_;           // Windows: the folder's long path
};

}  // namespace corvane::platform::raw
