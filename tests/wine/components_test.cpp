// The server's components as the Windows build makes them, run for real: the file
// layer on Windows paths (names beyond ASCII, paths past 260 characters), hashing,
// a WIM made by wimlib-imagex, and the time texts.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <windows.h>

#include <gtest/gtest.h>

#include "internal/core/files.h"
#include "internal/core/rotating_writer.h"
#include "internal/core/temp_names.h"
#include "internal/core/timefmt.h"
#include "internal/fileutil/fileutil.h"
#include "internal/platform/file.h"
#include "internal/platform/fsops.h"
#include "internal/platform/save.h"
#include "internal/platform/utf16_windows.h"
#include "internal/platform/win32_error_windows.h"
#include "internal/store/store.h"
#include "internal/wimmeta/wimmeta.h"

namespace fs = std::filesystem;

namespace corvane {
namespace {

// A new folder under the temporary folder, with letters beyond ASCII.
std::string freshDir(std::string_view name) {
  fs::path p = fs::temp_directory_path() / fs::u8path(std::string("corvane-components-\xc3\xa9\xe2\x82\xac-") +
                                                      std::string(name) + "-" + std::to_string(std::random_device()()));
  fs::create_directories(p);
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

// The form of a path that the C runtime's file calls take past 260 characters.
fs::path longForm(const std::string& path) {
  std::string p = path;
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return fs::u8path("\\\\?\\" + p);
}

TEST(Files, WrittenReadAndStatedOnWindowsPaths) {
  std::string dir = freshDir("files");
  for (std::string name : {std::string("plain.bin"), std::string("\xc3\xbc\xc3\xb1\xc3\xaf.bin"),
                           std::string(120, 'a') + "/" + std::string(120, 'b') + "/" + std::string(40, 'c')}) {
    SCOPED_TRACE(name);
    std::string path = dir + "/" + name;
    fs::create_directories(longForm(path).parent_path());
    auto before = std::chrono::system_clock::now() - std::chrono::seconds(5);
    {
      auto out = platform::OutputFile::Create(path, 0600, platform::OutputFile::Open::kExclusive);
      ASSERT_TRUE(out) << out.error().message();
      ASSERT_TRUE(out->setMode(0600));
      ASSERT_TRUE(out->write("0123456789"));
      ASSERT_TRUE(out->write(std::string(100000, 'z')));
      ASSERT_TRUE(out->flush());
      ASSERT_TRUE(out->close());
    }
    auto again = platform::OutputFile::Create(path, 0600, platform::OutputFile::Open::kExclusive);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().isExist()) << again.error().message();

    auto st = platform::StatPath(path);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(st->isRegular());
    EXPECT_EQ(st->size, 100010);
    auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(st->modTimeNanos)));
    EXPECT_GT(written, before);
    EXPECT_LT(written, std::chrono::system_clock::now() + std::chrono::seconds(5));

    auto in = platform::InputFile::Open(path);
    ASSERT_TRUE(in) << in.error().message();
    char buf[16];
    auto n = in->readAt(buf, 4, 3);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(std::string(buf, *n), "3456");
    auto end = in->readAt(buf, sizeof buf, 100010);
    ASSERT_TRUE(end) << end.error().message();
    EXPECT_EQ(*end, 0u);
    auto open = in->status();
    ASSERT_TRUE(open);
    EXPECT_EQ(open->size, 100010);
    std::string all;
    for (;;) {
      auto r = in->read(buf, sizeof buf);
      ASSERT_TRUE(r) << r.error().message();
      if (*r == 0) break;
      all.append(buf, *r);
    }
    EXPECT_TRUE(all == "0123456789" + std::string(100000, 'z')) << all.size();

    // A file being read may still be removed, as it may on Linux; its name goes
    // once the reader closes it (at once on newer Windows).
    std::error_code ec;
    fs::remove(longForm(path), ec);
    EXPECT_FALSE(ec) << ec.message();
    in->close();
    EXPECT_FALSE(platform::StatPath(path));

    // Emptied in place.
    auto trunc = platform::OutputFile::Create(path, 0644, platform::OutputFile::Open::kTruncate);
    ASSERT_TRUE(trunc) << trunc.error().message();
    ASSERT_TRUE(trunc->write("x"));
    ASSERT_TRUE(trunc->close());
    EXPECT_EQ(platform::StatPath(path)->size, 1);
  }
  auto folder = platform::StatPath(dir);
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_TRUE(folder->isDir());
  auto missing = platform::InputFile::Open(dir + "/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotExist()) << missing.error().message();
  auto missingStat = platform::StatPath(dir + "/none");
  ASSERT_FALSE(missingStat);
  EXPECT_TRUE(missingStat.error().isNotExist()) << missingStat.error().message();
  std::error_code ec;
  fs::remove_all(longForm(dir), ec);
}

TEST(Files, FoldersListedLinkedRemovedAndReplacedOnWindowsPaths) {
  std::string dir = freshDir("folders");
  std::string sub = dir + "/" + std::string(200, 'd');
  ASSERT_TRUE(platform::MakeDir(sub, 0700));
  auto again = platform::MakeDir(sub, 0700);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().isExist()) << again.error().message();
  for (const char* name : {"one", "\xc3\xa9t\xc3\xa9"}) {
    auto f = platform::OutputFile::Create(sub + "/" + name, 0600, platform::OutputFile::Open::kExclusive);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->write(name));
    ASSERT_TRUE(platform::FlushFile(f->fd(), f->path()));
    ASSERT_TRUE(f->close());
  }
  auto names = platform::ListDir(sub);
  ASSERT_TRUE(names) << names.error().message();
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"one", "\xc3\xa9t\xc3\xa9"}));
  auto none = platform::ListDir(sub + "/none");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().isNotExist()) << none.error().message();

  ASSERT_TRUE(platform::HardLink(sub + "/one", sub + "/two")) << platform::HardLink(sub + "/one", sub + "/x").error().message();
  EXPECT_EQ(platform::StatPath(sub + "/two")->fileId, platform::StatPath(sub + "/one")->fileId);
  EXPECT_NE(platform::StatPath(sub + "/two")->fileId, platform::LinkStatPath(sub + "/\xc3\xa9t\xc3\xa9")->fileId);
  auto taken = platform::HardLink(sub + "/one", sub + "/two");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().isExist()) << taken.error().message();

  // (A reader still open on the file replaced makes the replace wait and then
  // fail here, unlike Linux: the platform layer's own wine test shows that.)
  ASSERT_TRUE(platform::ReplaceFile(sub + "/one", sub + "/\xc3\xa9t\xc3\xa9")) << "replace";
  auto st = platform::StatPath(sub + "/\xc3\xa9t\xc3\xa9");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 3);
  EXPECT_FALSE(platform::StatPath(sub + "/one"));

  ASSERT_TRUE(platform::RemoveFile(sub + "/two"));
  auto gone = platform::RemoveFile(sub + "/two");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().isNotExist()) << gone.error().message();
  EXPECT_TRUE(platform::LinkStatPath(sub)->isDir());
  std::error_code ec;
  fs::remove_all(longForm(dir), ec);
}

// Core's own file helpers on a path past 260 characters with letters beyond ASCII.
TEST(CoreFiles, TemporaryFilesFoldersAndSweepsOnWindowsPaths) {
  std::string dir = freshDir("core") + "/" + std::string(120, 'd') + "/\xc3\xa5" + std::string(150, 'e');
  ASSERT_TRUE(core::MkdirAll(dir, 0755));
  ASSERT_TRUE(core::MkdirAll(dir, 0755)) << "an existing folder is left as it is";
  ASSERT_TRUE(core::PathExists(dir));

  auto tmp = core::CreateTemp(dir, core::temps::kConfig);
  ASSERT_TRUE(tmp) << tmp.error().message();
  ASSERT_TRUE(core::WriteAll(tmp->fd, "settings", tmp->path));
  ASSERT_TRUE(platform::CloseFile(tmp->fd, tmp->path));
  auto back = core::ReadFile(tmp->path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, "settings");
  auto missing = core::ReadFile(dir + "/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotExist()) << missing.error().message();

  // The sweep takes the temporary file and a fixed name whatever its letters' case,
  // and leaves the administrator's file and a folder of a temporary name.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(platform::SaveFile(dir + "/AUTH.JSON.TMP", "x"));
  ASSERT_TRUE(platform::SaveFile(dir + "/config.json", "keep"));
  ASSERT_TRUE(core::MkdirAll(dir + "/.config-0123456789ab.tmp", 0755));
  testing::internal::GetCapturedStderr();
  auto removed = core::SweepTempFiles(dir, core::temps::kDataFolder);
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_FALSE(core::PathExists(tmp->path));
  EXPECT_FALSE(core::PathExists(dir + "/AUTH.JSON.TMP"));
  EXPECT_TRUE(core::PathExists(dir + "/config.json"));
  EXPECT_TRUE(core::PathExists(dir + "/.config-0123456789ab.tmp"));

  // A read-only file inside goes with its folder; a missing tree is no error.
  std::string ro = dir + "/.config-0123456789ab.tmp/ro.bin";
  ASSERT_TRUE(platform::SaveFile(ro, "r"));
  ASSERT_TRUE(SetFileAttributesW(platform::WidePath(ro).c_str(), FILE_ATTRIBUTE_READONLY));
  std::string top = core::CleanPath(dir + "/../..");
  auto gone = core::RemoveAll(top);
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_FALSE(core::PathExists(top));
  EXPECT_TRUE(core::RemoveAll(top));
}

// A file's content, or what stood in its way.
std::string textOf(const std::string& path) {
  auto text = core::ReadFile(path);
  return text ? *text : "<" + text.error().message() + ">";
}

// A write that found the disk full names the folder that had no room, from a
// Win32 error as from an errno.
TEST(CoreFiles, AFullDiskNamesItsFolder) {
  core::Error e = platform::Win32PathError("write", "C:\\data/images/0a1b2c3d4e5f.wim.part", ERROR_DISK_FULL);
  EXPECT_TRUE(e.isDiskFull());
  EXPECT_EQ(core::DiskFullText(e, "store: the upload was not stored"),
            "the disk is full: store: the upload was not stored (no room left in C:\\data/images); free some space "
            "on that disk, then try again");
}

// The log rotates while a reader holds it open sharing deletion; a program that
// holds it without defers the rotation, and no older file is lost meanwhile.
TEST(CoreFiles, LogRotatesWhileTheFileIsOpen) {
  std::string dir = freshDir("log");
  std::string path = dir + "/corvane.log";
  core::log::rotatingWriter w(path, 100, 3);
  ASSERT_TRUE(w.open());
  std::string line(60, 'a');
  ASSERT_TRUE(w.Write(line));
  {
    auto reader = platform::InputFile::Open(path);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(w.Write(std::string(60, 'b')));
  }
  EXPECT_EQ(textOf(path + ".1"), line);
  EXPECT_EQ(textOf(path), std::string(60, 'b'));

  HANDLE held = CreateFileW(platform::WidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(w.Write(std::string(60, 'c')));
  ASSERT_TRUE(w.Write(std::string(60, 'd')));
  EXPECT_EQ(w.counted(), 180);
  EXPECT_EQ(textOf(path + ".1"), line) << "the older file stays while the rotation waits";
  EXPECT_FALSE(core::PathExists(path + ".2"));
  CloseHandle(held);
  ASSERT_TRUE(w.Write(std::string(60, 'e')));
  EXPECT_EQ(textOf(path + ".1"), std::string(60, 'b') + std::string(60, 'c') + std::string(60, 'd'));
  EXPECT_EQ(textOf(path + ".2"), line);
  EXPECT_EQ(textOf(path), std::string(60, 'e'));
  EXPECT_EQ(w.counted(), 60);
}

// The folder and the last element of the paths the store makes, as Windows
// reads them: either slash, drives, shares and the long form.
TEST(Paths, ParentAndFileName) {
  struct Case {
    std::string path, parent, name;
  };
  const Case cases[] = {
      {"C:\\data\\images\\a.wim", "C:\\data\\images", "a.wim"},
      {"C:\\data/images/\xc3\xa9.wim", "C:\\data/images", "\xc3\xa9.wim"},
      {"C:\\a", "C:\\", "a"},
      {"C:a", "C:", "a"},
      {"\\\\server\\share\\dir\\f", "\\\\server\\share\\dir", "f"},
      {"\\\\?\\C:\\data\\f", "\\\\?\\C:\\data", "f"},
      {"dir\\\\f", "dir", "f"},
      {"f", "", "f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(platform::PathParent(c.path), c.parent);
    EXPECT_EQ(platform::PathFileName(c.path), c.name);
  }
}

// A store opened in a folder beyond ASCII whose files' paths pass 260 characters:
// an image added from a stream and from a file, read back, replaced, rolled back
// and deleted.
TEST(Store, ImagesAddedReadBackAndDeleted) {
  std::string root = freshDir("store") + "/" + std::string(110, 'x') + "/" + std::string(110, 'y') + "/\xc3\xa9tag\xc3\xa8re";
  testing::internal::CaptureStderr();
  auto s = store::Open(root, {});
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s) << s.error().message();
  auto img = (*s)->CreateWithIntent("Win", "", "Windows 11", "", "anna", "", store::SourceFromString("payload"));
  ASSERT_TRUE(img) << img.error().message();
  auto opened = (*s)->OpenFile(img->ID);
  ASSERT_TRUE(opened) << opened.error().message();
  char buf[16];
  auto n = platform::ReadAt(opened->first.fd(), buf, sizeof buf, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "payload");
  EXPECT_EQ(img->SizeBytes, 7);

  // A file handed in with a second name is refused, and stays where it was.
  std::string linked = root + "/linked.wim";
  ASSERT_TRUE(platform::SaveFile(linked, "two names"));
  ASSERT_TRUE(platform::HardLink(linked, root + "/other name.wim"));
  auto refused = (*s)->CreateFromFileWithIDAndIntent("0a1b2c3d4e60", "Cap", "", "", "", "anna", "", linked);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "store: the captured file has more than one name");
  EXPECT_TRUE(core::PathExists(linked));

  std::string captured = root + "/captured.wim";
  ASSERT_TRUE(platform::SaveFile(captured, "captured bytes"));
  auto taken = (*s)->CreateFromFileWithIDAndIntent("0a1b2c3d4e5f", "Cap", "", "", "", "anna", "", captured);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_FALSE(core::PathExists(captured));
  EXPECT_EQ(taken->SizeBytes, 14);

  // A replaced payload keeps the earlier one as a version to roll back to.
  std::string serviced = root + "/serviced.wim";
  ASSERT_TRUE(platform::SaveFile(serviced, "serviced"));
  auto replaced = (*s)->ReplacePayload(taken->ID, serviced, nullptr);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ((*s)->RetainedVersions(taken->ID), std::vector<int64_t>{1});
  auto rolled = (*s)->Rollback(taken->ID, 1, "anna");
  ASSERT_TRUE(rolled) << rolled.error().message();
  EXPECT_EQ(rolled->SizeBytes, 14);
  auto reopened = store::Open(root, {});
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ((*reopened)->List().size(), 2u);

  opened = {};
  ASSERT_TRUE((*s)->Delete(img->ID));
  EXPECT_FALSE((*s)->OpenFile(img->ID));
}

TEST(FileUtil, HashesAFile) {
  std::string dir = freshDir("hash");
  std::string path = dir + "/abc";
  std::ofstream(fs::u8path(path), std::ios::binary) << "abc";
  auto d = fileutil::SHA256File(path);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->bytes, 3);
  EXPECT_EQ(d->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::error_code ec;
  fs::remove_all(fs::u8path(dir), ec);
}

// The WIM the driving script made with wimlib-imagex (CORVANE_TEST_WIM): one image,
// LZX.
TEST(WimMeta, ReadsAWimOfWimlib) {
  const char* wim = std::getenv("CORVANE_TEST_WIM");
  ASSERT_NE(wim, nullptr);
  auto h = wimmeta::ReadHeader(wim);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->compression, "lzx");
  EXPECT_EQ(h->imageCount, 1u);
  auto images = wimmeta::ReadImages(wim);
  ASSERT_TRUE(images) << images.error().message();
  ASSERT_EQ(images->size(), 1u);
  EXPECT_EQ((*images)[0].Name, "components");
  EXPECT_TRUE(wimmeta::CheckWhole(wim)) << wimmeta::CheckWhole(wim).error().message();
}

TEST(Time, TextsAndCalendarFields) {
  core::Time t = *core::Time::Parse("2026-12-15T07:11:32Z");
  EXPECT_EQ(t.formatHTTP(), "Tue, 15 Dec 2026 07:11:32 GMT");
  for (const char* date : {"Tue, 15 Dec 2026 07:11:32 GMT", "Tuesday, 15-Dec-26 07:11:32 GMT", "Tue Dec 15 07:11:32 2026"}) {
    auto p = core::Time::ParseHTTP(date);
    ASSERT_TRUE(p) << date;
    EXPECT_EQ(p->formatUTC(), "2026-12-15T07:11:32Z") << date;
  }
  std::tm utc = core::UtcTm(t.unixSeconds());
  EXPECT_EQ(core::UnixFromUtcTm(utc), t.unixSeconds());
  // The local offset is whole minutes and within a day, whatever zone wine has.
  std::tm local = core::LocalTm(t.unixSeconds());
  int64_t offset = core::UnixFromUtcTm(local) - t.unixSeconds();
  EXPECT_EQ(offset % 60, 0);
  EXPECT_LT(offset < 0 ? -offset : offset, 86400);
  EXPECT_EQ(t.formatLogStamp().size(), 19u);
}

}  // namespace
}  // namespace corvane
