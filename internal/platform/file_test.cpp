/*
 * Runs the platform file functions on real files, folders, links, FIFOs, pipes and devices, mostly
 * inside a temporary folder made for the test. State is often set up with plain streams or system
 * calls and checked with stat, fcntl or the bytes read back, so the functions are not merely
 * compared with each other. Many failures are checked by their whole message, which fixes the step
 * name, the paths and the system's words. ASSERT stops a test where later lines need the result.
 * Tests that set the umask put it back, because it belongs to the whole process.
 */
#include "internal/platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/fsops.h"
#include "tests/support/support.h"

namespace corvane::platform {
namespace {

TEST(InputFile, ReadsAtOffsetsAndInOrder) {
  testsupport::TempDir dir;
  std::string path = dir / "data";
  std::string bytes = testsupport::RandomBytes(70000, 3);
  std::ofstream(path, std::ios::binary) << bytes;

  auto f = InputFile::Open(path);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->path(), path);
  EXPECT_EQ(*f->size(), 70000);
  f->adviseSequential();
  // The range asked for runs far past the 70000 bytes. Advice returns nothing, so what matters is
  // that the reads below still come out right.
  f->adviseWillNeed(0, 1 << 20);
  char buf[100];
  struct Case {
    int64_t offset;
    size_t want;
  };
  // At 69950 only 50 of the 100 bytes asked for are left. Offsets 70000, right at the end, and
  // 90000, beyond it, both give 0 and no error.
  for (Case c : {Case{0, 100}, Case{69950, 50}, Case{70000, 0}, Case{90000, 0}, Case{12345, 100}}) {
    auto n = f->readAt(buf, sizeof buf, c.offset);
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_EQ(*n, c.want) << c.offset;
    // The guard is needed because substr throws for a start past the end, as 90000 is.
    if (c.want > 0) EXPECT_EQ(std::string(buf, *n), bytes.substr(static_cast<size_t>(c.offset), c.want)) << c.offset;
  }
  // The reads at offsets leave the reading in order where it was.
  std::string all;
  // Starts at byte 0 if readAt left the position alone. The 70000 bytes fill the 100-byte buffer
  // 700 times when no read falls short, and a 0 then ends the loop.
  for (;;) {
    auto n = f->read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    all.append(buf, *n);
  }
  EXPECT_EQ(all, bytes);

  // The descriptor is not handed to programs this process starts.
  EXPECT_NE(::fcntl(f->fd(), F_GETFD) & FD_CLOEXEC, 0);
  InputFile moved = std::move(*f);
  // The handle moved from must give up its descriptor, or two objects would own one number.
  EXPECT_FALSE(f->isOpen());
  // Taken before the close so that the number can still be asked about afterwards.
  int fd = moved.fd();
  moved.close();
  EXPECT_FALSE(moved.isOpen());
  // Shows that the system let the descriptor go, not just the object. Nothing is opened in between
  // that could take the number again.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(InputFile, ErrorsNameTheStepAndKeepTheSystemNumber) {
  testsupport::TempDir dir;
  auto missing = InputFile::Open(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotExist());
  EXPECT_EQ(missing.error().message(), "open " + (dir / "none") + ": No such file or directory");

  // A folder opens for reading here, and reading it fails.
  auto folder = InputFile::Open(dir.join(""));
  ASSERT_TRUE(folder) << folder.error().message();
  char buf[8];
  auto at = folder->readAt(buf, sizeof buf, 0);
  ASSERT_FALSE(at);
  // ReadAt gets no path, so its message has none, while read below names the path the handle
  // keeps.
  EXPECT_EQ(at.error().message(), "read: Is a directory");
  auto in = folder->read(buf, sizeof buf);
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().message(), "read " + dir.join("") + ": Is a directory");
}

TEST(FileStatus, KindSizeAndTimeOfAPathOrAnOpenFile) {
  testsupport::TempDir dir;
  std::string path = dir / "data";
  std::ofstream(path, std::ios::binary) << std::string(1234, 'a');
  // The first entry is the access time and the second the modification time. The uneven
  // nanoseconds would show any rounding on the way to modTimeNanos.
  struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  ASSERT_EQ(::symlink(path.c_str(), (dir / "link").c_str()), 0);

  // StatPath follows the link, so both names must give the size and time of the file; the link's
  // own size would be the length of its target path.
  for (const std::string& p : {path, dir / "link"}) {
    auto st = StatPath(p);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(st->isRegular());
    EXPECT_EQ(st->size, 1234);
    EXPECT_EQ(st->modTimeNanos, 1700000000123456789);
  }
  auto f = InputFile::Open(path);
  ASSERT_TRUE(f);
  auto open = f->status();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->modTimeNanos, 1700000000123456789);
  EXPECT_EQ(open->size, 1234);

  auto folder = StatPath(dir.join(""));
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->isDir());
  auto device = StatPath("/dev/null");
  ASSERT_TRUE(device);
  // A character device is neither a regular file nor a folder.
  EXPECT_EQ(device->kind, FileStatus::Kind::kOther);

  auto missing = StatPath(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotExist());
  EXPECT_EQ(missing.error().message(), "stat " + (dir / "none") + ": No such file or directory");
  // The path runs through a regular file as if it were a folder, which the system reports as
  // ENOTDIR and not as a missing file.
  auto notDir = StatPath(path + "/x");
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().sysErrno(), ENOTDIR);
}

// Asks stat directly, so mode checks do not lean on PathMode. If stat fails, the test is marked
// failed and the zeroed struct gives 0.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Folders, ListedWithLinksStatedAsLinksAndFilesRemovedAndReplaced) {
  testsupport::TempDir dir;
  std::ofstream(dir / "a") << "a";
  std::ofstream(dir / "b") << "bb";
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir / "a").c_str(), (dir / "link").c_str()), 0);

  auto names = ListDir(dir.join(""));
  ASSERT_TRUE(names) << names.error().message();
  // ListDir keeps the order of the file system, so the names are sorted before they are compared.
  std::sort(names->begin(), names->end());
  // The link appears under its own name, and "." and ".." are left out.
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b", "link", "sub"}));
  auto missing = ListDir(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotExist());
  EXPECT_EQ(missing.error().message(), "open " + (dir / "none") + ": No such file or directory");

  auto link = LinkStatPath(dir / "link");
  ASSERT_TRUE(link);
  // lstat sees the link itself, neither a regular file nor a folder, though it leads to a regular
  // file.
  EXPECT_EQ(link->kind, FileStatus::Kind::kOther);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  // Here the link is followed, so the inode must be that of "a".
  EXPECT_EQ(StatPath(dir / "link")->fileId, static_cast<uint64_t>(st.st_ino));
  EXPECT_TRUE(LinkStatPath(dir / "sub")->isDir());
  auto gone = LinkStatPath(dir / "none");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "lstat " + (dir / "none") + ": No such file or directory");

  // The replace takes the place of the file there, and leaves the old name free.
  auto f = OutputFile::Create(dir / "new", 0644, OutputFile::Open::kExclusive);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write("new"));
  // Content and mode are settled before the replace, so the name "b" never stands for a half-made
  // file.
  ASSERT_TRUE(FlushFile(f->fd(), f->path()));
  ASSERT_TRUE(SetFileMode(f->fd(), 0600, f->path()));
  EXPECT_EQ(modeOf(dir / "new"), 0600u);
  ASSERT_TRUE(f->close());
  ASSERT_TRUE(ReplaceFile(dir / "new", dir / "b"));
  EXPECT_EQ(testsupport::ReadFile(dir / "b"), "new");
  EXPECT_FALSE(StatPath(dir / "new"));
  // The source name went with the first replace. The failure must leave "b" as it is, and its
  // message names only the target.
  auto noSource = ReplaceFile(dir / "new", dir / "b");
  ASSERT_FALSE(noSource);
  EXPECT_EQ(noSource.error().message(),
            "replace " + (dir / "b") + ": No such file or directory");
  EXPECT_EQ(testsupport::ReadFile(dir / "b"), "new");

  // Fixes the umask so that the result is known: 022 takes no bit from 0750, where an inherited
  // 077 would leave 0700.
  mode_t mask = ::umask(022);
  ASSERT_TRUE(MakeDir(dir / "made", 0750));
  EXPECT_EQ(modeOf(dir / "made"), 0750u);
  auto twiceMade = MakeDir(dir / "made", 0750);
  ASSERT_FALSE(twiceMade);
  EXPECT_TRUE(twiceMade.error().isExist());
  EXPECT_EQ(twiceMade.error().message(), "mkdir " + (dir / "made") + ": File exists");
  ::umask(mask);

  ASSERT_TRUE(HardLink(dir / "b", dir / "b2"));
  // Both names lead to one inode; a copy would have its own.
  EXPECT_EQ(StatPath(dir / "b2")->fileId, StatPath(dir / "b")->fileId);
  // Unlike ReplaceFile, a hard link does not take over a name that is in use.
  auto taken = HardLink(dir / "a", dir / "b2");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().isExist());
  EXPECT_EQ(taken.error().message(), "link " + (dir / "a") + " " + (dir / "b2") + ": File exists");

  ASSERT_TRUE(RemoveFile(dir / "b"));
  auto again = RemoveFile(dir / "b");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().isNotExist());
  EXPECT_EQ(again.error().message(), "remove " + (dir / "b") + ": No such file or directory");

  int fd = ::open((dir / "a").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(CloseFile(fd, dir / "a"));
  // The number is still free because nothing was opened since, so the second close gets EBADF.
  auto twice = CloseFile(fd, dir / "a");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "close " + (dir / "a") + ": Bad file descriptor");
}

TEST(KernelCopy, CopiesWhereItCanAndSaysWhereItCannot) {
  testsupport::TempDir dir;
  std::string bytes = testsupport::RandomBytes(300000, 5);
  std::ofstream(dir / "src", std::ios::binary) << bytes;
  auto in = InputFile::Open(dir / "src");
  ASSERT_TRUE(in);
  auto out = OutputFile::Create(dir / "dst", 0644, OutputFile::Open::kExclusive);
  ASSERT_TRUE(out);
  size_t total = 0;
  // 300000 bytes in steps of at most 65536 take five calls or more, four full ones making 262144,
  // and one further call that returns 0.
  for (;;) {
    bool unsupported = false;
    // Falling back is allowed only while nothing has been copied. Once bytes have moved, the same
    // errors count as real failures.
    auto n = KernelCopy(in->fd(), out->fd(), 65536, out->path(), total == 0, unsupported);
    ASSERT_TRUE(n) << n.error().message();
    // Looked at before the count, since an unsupported copy also returns 0 and would pass for the
    // end of the file.
    if (unsupported) GTEST_SKIP() << "this file system copies through memory only";
    if (*n == 0) break;
    total += *n;
  }
  ASSERT_TRUE(out->close());
  EXPECT_EQ(total, bytes.size());
  // Compared inside EXPECT_TRUE so that a failure does not print 300000 random bytes.
  EXPECT_TRUE(testsupport::ReadFile(dir / "dst") == bytes);

  // A pipe is nothing the system copies into: a fallback where one is allowed, else an error.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // Opened anew because the first handle stands at the end of the file, with nothing left to copy.
  auto again = InputFile::Open(dir / "src");
  bool unsupported = false;
  auto fallback = KernelCopy(again->fd(), pipeFds[1], 100, "the pipe", true, unsupported);
  ASSERT_TRUE(fallback);
  EXPECT_TRUE(unsupported);
  EXPECT_EQ(*fallback, 0u);
  auto refused = KernelCopy(again->fd(), pipeFds[1], 100, "the pipe", false, unsupported);
  ASSERT_FALSE(refused);
  // The call before left this true, so false shows that KernelCopy resets it even when it fails.
  EXPECT_FALSE(unsupported);
  // Only the start is compared, which leaves open the error number the kernel picks for a pipe.
  EXPECT_TRUE(refused.error().message().starts_with("copying to the pipe: ")) << refused.error().message();
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);

  // A clone, where the file system makes one, holds the same bytes; a write-back
  // asked for a missing file is no error.
  auto clone = OutputFile::Create(dir / "clone", 0644, OutputFile::Open::kExclusive);
  ASSERT_TRUE(clone);
  // A refusal is no failure here, since many file systems cannot clone.
  if (CloneFileInto(clone->fd(), again->fd())) {
    ASSERT_TRUE(clone->close());
    EXPECT_TRUE(testsupport::ReadFile(dir / "clone") == bytes);
  }
  StartWriteBack(dir / "dst");
  StartWriteBack(dir / "none");
}

TEST(FileStatus, NamesVolumeAndNumberOfAFileByPathAndByDescriptor) {
  testsupport::TempDir dir;
  std::string path = dir / "data";
  std::ofstream(path) << "abc";
  auto one = StatPath(path);
  ASSERT_TRUE(one) << one.error().message();
  // A new file has one name; the two hard links below bring the count to 3.
  EXPECT_EQ(one->links, 1u);
  ASSERT_TRUE(HardLink(path, dir / "second"));
  ASSERT_TRUE(HardLink(path, dir / "third"));
  struct stat raw {};
  ASSERT_EQ(::stat(path.c_str(), &raw), 0);
  auto f = InputFile::Open(dir / "third");
  ASSERT_TRUE(f);
  auto byPath = LinkStatPath(dir / "second");
  auto byFd = StatFile(f->fd(), f->path());
  // Looks at the inode through "second" by path and "third" by descriptor, and checks both against
  // the raw stat of "data".
  for (const auto& st : {byPath, byFd}) {
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->links, 3u);
    EXPECT_EQ(st->volumeId, static_cast<uint64_t>(raw.st_dev));
    EXPECT_EQ(st->fileId, static_cast<uint64_t>(raw.st_ino));
    EXPECT_EQ(st->size, 3);
  }
  auto other = StatPath(dir.join(""));
  ASSERT_TRUE(other);
  EXPECT_NE(other->fileId, byPath->fileId);
  // The descriptor decides the failure; "gone" only shows up in the message.
  auto closed = StatFile(-1, "gone");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "stat gone: Bad file descriptor");
}

TEST(AppendFile, AppendsAtTheEndWhoeverWroteAndCutsBack) {
  testsupport::TempDir dir;
  std::string path = dir / "log";
  // 022 takes nothing from 0600, so the mode checked below is exactly the one asked for.
  mode_t old = ::umask(022);
  auto fd = OpenForAppend(path, 0600);
  ::umask(old);
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
  auto n = AppendOnce(*fd, "one\n", path);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
  // Another writer, and a read that moves nothing: the next append follows both.
  {
    // A second open has a position of its own. Without O_APPEND the first descriptor would go on
    // from byte 4 and overwrite "two".
    auto other = OpenForAppend(path, 0600);
    ASSERT_TRUE(other);
    ASSERT_TRUE(AppendOnce(*other, "two\n", path));
    ASSERT_TRUE(CloseFile(*other, path));
  }
  char c = 0;
  // Works on the same descriptor because OpenForAppend opens for reading as well as writing.
  ASSERT_TRUE(ReadAt(*fd, &c, 1, 0));
  ASSERT_TRUE(AppendOnce(*fd, "three\n", path));
  EXPECT_EQ(testsupport::ReadFile(path), "one\ntwo\nthree\n");
  // Keeps the 4 bytes of "one" and the 4 of "two", line ends included. The next append must land
  // at 8, not at 14 where the last write stopped.
  ASSERT_TRUE(TruncateFile(*fd, 8, path));
  ASSERT_TRUE(AppendOnce(*fd, "four\n", path));
  EXPECT_EQ(testsupport::ReadFile(path), "one\ntwo\nfour\n");
  ASSERT_TRUE(CloseFile(*fd, path));

  // An existing file keeps its mode and content.
  ::chmod(path.c_str(), 0640);
  auto again = OpenForAppend(path, 0600);
  ASSERT_TRUE(again);
  EXPECT_EQ(modeOf(path), 0640u);
  // 4 + 4 + 5 bytes: opening again for appending emptied nothing.
  EXPECT_EQ(StatFile(*again, path)->size, 13);
  auto cut = TruncateFile(*again, -1, path);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "truncate " + path + ": Invalid argument");
  ASSERT_TRUE(CloseFile(*again, path));

  // The open creates a missing file but not the folder above it.
  auto missing = OpenForAppend(dir / "no/such", 0600);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotExist());
  EXPECT_EQ(missing.error().message(), "open " + (dir / "no/such") + ": No such file or directory");
  // Writes to /dev/full fail with ENOSPC, which gives a full disk without filling one.
  if (::access("/dev/full", W_OK) == 0) {
    auto full = OpenForAppend("/dev/full", 0600);
    ASSERT_TRUE(full);
    auto w = AppendOnce(*full, "x", "/dev/full");
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().isDiskFull());
    EXPECT_EQ(w.error().message(), "write /dev/full: No space left on device");
    (void)CloseFile(*full, "/dev/full");
  }
}

TEST(FileLock, ASecondHolderIsRefusedUntilTheFirstLetsGo) {
  testsupport::TempDir dir;
  std::string path = dir / "marker";
  auto holder = OutputFile::Create(path, 0600, OutputFile::Open::kExclusive);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(TryLockFile(holder->fd(), path));
  ASSERT_TRUE(holder->write("owner"));
  // Opened separately on purpose: a duplicate of the holder's descriptor would share its lock and
  // not be refused.
  auto other = InputFile::OpenNoFollow(path);
  ASSERT_TRUE(other);
  auto refused = TryLockFile(other->fd(), path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sysErrno(), EWOULDBLOCK);
  EXPECT_EQ(refused.error().message(), "lock " + path + ": Resource temporarily unavailable");
  // No unlock call is made; closing the holder's only descriptor is what frees the lock.
  ASSERT_TRUE(holder->close());
  EXPECT_TRUE(TryLockFile(other->fd(), path));
}

TEST(SystemErrors, ToldAsAnotherStepKeepTheirWordsAndNumbers) {
  testsupport::TempDir dir;
  auto missing = LinkStatPath(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(SystemWords(missing.error()), "No such file or directory");
  // The step and path are new, while the number, and with it isNotExist and the system's words,
  // comes from the first error.
  core::Error told = RetellSystemError(missing.error(), "stat", "elsewhere");
  EXPECT_EQ(told.message(), "stat elsewhere: No such file or directory");
  EXPECT_TRUE(told.isNotExist());
  EXPECT_EQ(told.systemCode(), static_cast<unsigned long>(ENOENT));

  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  struct Case {
    std::string in, want;
  };
  // The dots stay in both results: an absolute path is left alone, and a relative one only gets
  // the current folder in front.
  for (const Case& c : {Case{"/abs/./x", "/abs/./x"}, Case{"rel/../y", std::string(cwd) + "/rel/../y"}}) {
    EXPECT_EQ(AbsolutePath(c.in).value_or("<none>"), c.want) << c.in;
  }
  // An empty path gives no value, not the current folder.
  EXPECT_FALSE(AbsolutePath(""));
}

TEST(OutputFile, MakesEmptiesOrRefusesAFileAsAsked) {
  testsupport::TempDir dir;
  std::string path = dir / "out";
  // With 022 the 0666 asked for below becomes 0644, which shows that Create leaves the umask in
  // force.
  mode_t old = ::umask(022);
  {
    auto f = OutputFile::Create(path, 0666, OutputFile::Open::kExclusive);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_NE(::fcntl(f->fd(), F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_TRUE(f->write("first"));
    // Goes on after the 5 bytes already written, so the file ends up 100005 bytes long.
    ASSERT_TRUE(f->write(std::string(100000, 'x')));
    ASSERT_TRUE(f->flush());
    ASSERT_TRUE(f->close());
    EXPECT_FALSE(f->isOpen());
  }
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_EQ(testsupport::ReadFile(path), "first" + std::string(100000, 'x'));

  auto again = OutputFile::Create(path, 0600, OutputFile::Open::kExclusive);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().isExist());
  EXPECT_EQ(again.error().message(), "open " + path + ": File exists");

  // Emptied in place: the mode it had stays until it is set.
  {
    auto f = OutputFile::Create(path, 0600, OutputFile::Open::kTruncate);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(modeOf(path), 0644u);
    // Unlike the mode given at creation, this one is applied to an existing file and is not cut by
    // the umask.
    ASSERT_TRUE(f->setMode(0600));
    ASSERT_TRUE(f->write("second"));
  }
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(testsupport::ReadFile(path), "second");
  ::umask(old);

  auto missing = OutputFile::Create(dir / "no/such", 0600, OutputFile::Open::kTruncate);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotExist());
}

TEST(OutputFile, AFullDiskIsSaidSo) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  // kTruncate is needed because the device already exists, and kExclusive would refuse it.
  auto f = OutputFile::Create("/dev/full", 0600, OutputFile::Open::kTruncate);
  ASSERT_TRUE(f) << f.error().message();
  auto w = f->write(std::string(1 << 16, 'x'));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().isDiskFull());
  EXPECT_EQ(w.error().message(), "write /dev/full: No space left on device");
}

TEST(InputFile, OpenNoFollowTakesNoLinkAndWaitsOnNoFifo) {
  testsupport::TempDir dir;
  std::string file = dir / "file", link = dir / "link", fifo = dir / "fifo";
  std::ofstream(file, std::ios::binary) << "bytes";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto f = InputFile::OpenNoFollow(file);
  ASSERT_TRUE(f) << f.error().message();
  char buf[16];
  auto n = f->read(buf, sizeof buf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(buf, *n), "bytes");

  auto l = InputFile::OpenNoFollow(link);
  ASSERT_FALSE(l);
  // The link leads to a readable regular file, so the refusal is about the link and not its
  // target.
  EXPECT_EQ(l.error().sysErrno(), ELOOP);
  EXPECT_EQ(l.error().message(), "open " + link + ": " + std::strerror(ELOOP));

  // No writer ever comes: an open that waited would never return.
  auto p = InputFile::OpenNoFollow(fifo);
  ASSERT_TRUE(p) << p.error().message();
  auto st = p->status();
  ASSERT_TRUE(st) << st.error().message();
  // The open accepts a FIFO, so a caller that wants regular files only has to look at the kind.
  EXPECT_EQ(st->kind, FileStatus::Kind::kOther);
  // Reads block again once it is open, as any file's do.
  EXPECT_EQ(::fcntl(p->fd(), F_GETFL) & O_NONBLOCK, 0);

  auto m = InputFile::OpenNoFollow(dir / "missing");
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().isNotExist());
}

TEST(WriteAt, PutsTheBytesWhereAsked) {
  testsupport::TempDir dir;
  std::string path = dir / "out";
  auto out = OutputFile::Create(path, 0600, OutputFile::Open::kExclusive);
  ASSERT_TRUE(out) << out.error().message();
  struct Case {
    std::string_view data;
    int64_t offset;
    std::string want;
  };
  // The cases build on one file: "W" replaces one byte, "!" lands right at the end, and "?" at 14
  // leaves bytes 12 and 13 as zeros. The length 15 is given because a plain literal would stop at
  // the first zero.
  for (const Case& c : {Case{"hello world", 0, "hello world"}, Case{"W", 6, "hello World"},
                        Case{"!", 11, "hello World!"}, Case{"?", 14, std::string("hello World!\0\0?", 15)}}) {
    auto st = WriteAt(out->fd(), c.data, c.offset);
    ASSERT_TRUE(st) << st.error().message();
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.want) << c.offset;
  }
  ASSERT_TRUE(out->close());
  // WriteAt knows no path, so the message goes straight from the step to the system's words.
  auto bad = WriteAt(-1, "x", 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), std::string("write: ") + std::strerror(EBADF));
}

TEST(RenameFile, ReplacesAFileAndNamesBothWhenItCannot) {
  testsupport::TempDir dir;
  std::string a = dir / "a", b = dir / "b", sub = dir / "sub";
  std::ofstream(a) << "new";
  std::ofstream(b) << "old";
  // Unlike a hard link, a rename takes over a name in use, and the old name is gone afterwards.
  ASSERT_TRUE(RenameFile(a, b));
  std::ifstream in(b);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
  EXPECT_FALSE(std::ifstream(a).good());

  auto missing = RenameFile(a, b);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotExist());
  EXPECT_EQ(missing.error().message(), "rename " + a + " " + b + ": " + std::strerror(ENOENT));

  // A folder in the way stays, and so does the file.
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  // A file cannot be renamed over a folder, even an empty one like this.
  auto folder = RenameFile(b, sub);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().sysErrno(), EISDIR);
  EXPECT_TRUE(std::ifstream(b).good());
}

TEST(PathMode, SetAndReadBack) {
  testsupport::TempDir dir;
  std::string path = dir / "f";
  std::ofstream(path) << "x";
  // chmod ignores the umask, so each mode must read back exactly and no umask is set here.
  for (unsigned mode : {0600u, 0644u, 0700u, 0750u}) {
    ASSERT_TRUE(SetPathMode(path, mode));
    EXPECT_EQ(PathMode(path), mode);
  }
  // PathMode gives no reason for a failure, whereas SetPathMode below reports the path and the
  // error.
  EXPECT_EQ(PathMode(dir / "missing"), std::nullopt);
  auto st = SetPathMode(dir / "missing", 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "chmod " + (dir / "missing") + ": " + std::strerror(ENOENT));
}

}  // namespace
}  // namespace corvane::platform
