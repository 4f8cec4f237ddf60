// The image-library API, live operations, deployment reports and Wake-on-LAN
// against the real server, with WIM files made by wimlib-imagex.
#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/harness.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

using testsupport::ReadFile;
using testsupport::WriteFile;

// A failed ASSERT returns from this helper only: the calling test is marked failed but carries on
// with its next line.
void run(const std::vector<std::string>& argv) {
  auto r = RunTool(argv);
  ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.out << r.err;
}

// A WIM of `images` images of a folder holding `bytes` random bytes; image 1 gets
// the Windows architecture code `arch` (9 = x64) when given.
std::string makeWim(const std::string& dir, const std::string& name, int images, size_t bytes, const char* arch) {
  testsupport::WimContent wimContent{.files = {{"Windows/System32/payload.bin", testsupport::RandomBytes(bytes, bytes + images)},
                                      {"readme.txt", "a small test image\r\n"}},
                            .images = images};
  // With a null `arch` no properties are set here, for the tests that do not look at the
  // architecture.
  if (arch) wimContent.properties = {{"WINDOWS/ARCH", arch}};
  return testsupport::MakeWim(dir + "/" + name + ".wim", wimContent);
}

// Gives -1 for a missing field, a non-object or a number that is not an integer. Both integer
// kinds are accepted because Boost.JSON keeps signed and unsigned values apart. A stored -1 and an
// absent field look alike to the caller.
int64_t num(const bj::value& v, std::string_view key) {
  if (!v.is_object()) return -1;
  auto* f = v.get_object().if_contains(key);
  return f && f->is_int64() ? f->get_int64() : (f && f->is_uint64() ? static_cast<int64_t>(f->get_uint64()) : -1);
}

// An absent field counts as false, so EXPECT_FALSE(flag(...)) also passes when the server leaves
// the field out.
bool flag(const bj::value& v, std::string_view key) {
  if (!v.is_object()) return false;
  auto* f = v.get_object().if_contains(key);
  return f && f->is_bool() && f->get_bool();
}

// Gives each test a server of its own with two identities: the administrator, known by the session
// cookie in jar_, and the technician Anna, known by the bearer code in code_. Sending the same
// request through admin() and tech() shows which of them a route accepts.
class ImagesApi : public ::testing::Test {
 protected:
  // The order matters: the password must lie in the data folder before the server starts, and only
  // a logged-in administrator can create the technician whose code the tests use. A fatal failure
  // here makes GoogleTest skip the test body.
  void SetUp() override {
    work_ = TempDir("corvane-images-");
    // These tests are not about the password's cost.
    testsupport::SeedAdminPassword(work_ + "/data", "correct horse battery");
    s_ = std::make_unique<ServerProcess>(std::vector<std::string>{}, work_ + "/data");
    ASSERT_TRUE(s_->started());
    jar_ = work_ + "/cookies";
    Reply r = admin("POST", "/api/v1/auth/login", {"--data", R"({"password":"correct horse battery"})"});
    ASSERT_EQ(r.status, 200) << r.body;
    Reply t = admin("POST", "/api/v1/techs", {"--data", R"({"name":"Anna"})"});
    ASSERT_EQ(t.status, 201) << t.body;
    code_ = str(ParseBody(t.body), "code");
  }
  void TearDown() override {
    // Stops the server before its files go. The data folder was passed in, so ServerProcess leaves
    // it alone and the fixture removes it along with the rest of work_.
    s_.reset();
    fs::remove_all(work_);
  }
  // The jar is both read and written, so the cookie set by the login in SetUp goes out with the
  // later calls.
  Reply admin(const std::string& method, const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-X", method, "-b", jar_, "-c", jar_};
    args.insert(args.end(), extra.begin(), extra.end());
    return Curl(s_->url(path), args);
  }
  // Sends no cookie, so a 401 from this call means that the technician's code alone does not open
  // the route.
  Reply tech(const std::string& method, const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-X", method, "-H", "Authorization: Bearer " + code_};
    args.insert(args.end(), extra.begin(), extra.end());
    return Curl(s_->url(path), args);
  }
  // Uploads a file (streamed by curl) as the admin, or as the technician.
  Reply upload(const std::string& file, const std::string& query, bool asTech = false,
               std::vector<std::string> extra = {}) {
    // -T makes curl stream the file from disk and would choose PUT; the -X POST added by admin()
    // and tech() overrides that.
    std::vector<std::string> args = {"-T", file};
    args.insert(args.end(), extra.begin(), extra.end());
    return asTech ? tech("POST", "/api/v1/images?" + query, args) : admin("POST", "/api/v1/images?" + query, args);
  }
  // The default location under the data folder. It does not follow a move of the store, so tests
  // that move it name the new root themselves.
  std::string storeDir() const { return s_->dataDir() + "/store"; }
  // Names in the store's images folder.
  std::vector<std::string> storedFiles(const std::string& root) const {
    std::vector<std::string> out;
    // With the error code, a folder that does not exist gives an empty list instead of an
    // exception.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(root + "/images", ec)) out.push_back(e.path().filename().string());
    return out;
  }
  bj::value operations() {
    Reply r = admin("GET", "/api/v1/operations");
    EXPECT_EQ(r.status, 200);
    return ParseBody(r.body);
  }
  // Returns a copy, which a range-for keeps alive while it loops. A reply that is not an array
  // becomes an empty list, so the loops simply find nothing.
  bj::array opsList() {
    bj::value ops = operations();
    return ops.is_array() ? ops.as_array() : bj::array();
  }
  // The listed operation of `kind`, or null.
  bj::value findOp(std::string_view kind) {
    // Returns the first match in the server's order. Where a test has several operations of one
    // kind, it goes through opsList() and picks the row by client or size instead.
    bj::value ops = operations();
    if (ops.is_array()) {
      for (auto& op : ops.get_array()) {
        if (str(op, "kind") == kind) return op;
      }
    }
    return nullptr;
  }

  std::unique_ptr<ServerProcess> s_;
  std::string work_, jar_, code_;
};

TEST_F(ImagesApi, UploadSearchRenameDelete) {
  EXPECT_EQ(admin("GET", "/api/v1/images").body, "[]\n");
  std::string wim = makeWim(work_, "one", 1, 64 * 1024, "9");
  // sha256sum prints 64 hex digits before the file name, and only those are kept.
  std::string sha = RunTool({"sha256sum", wim}).out.substr(0, 64);

  // A technician's upload records the technician, whatever the query says.
  Reply r = upload(wim, "name=%20Golden%20&created_by=mallory&capture_intent=deployment&description=Lab%20Build&category=%20lab%20", true);
  ASSERT_EQ(r.status, 201) << r.body;
  bj::value img = ParseBody(r.body);
  const std::string id = str(img, "id");
  // The query sent the name and the category with a space on each side; both come back trimmed.
  EXPECT_EQ(str(img, "name"), "Golden");
  EXPECT_EQ(num(img, "size_bytes"), static_cast<int64_t>(fs::file_size(wim)));
  EXPECT_EQ(str(img, "sha256"), sha);
  EXPECT_EQ(str(img, "architecture"), "amd64");
  EXPECT_EQ(str(img, "created_by"), "Anna");
  EXPECT_EQ(str(img, "capture_intent"), "deployment");
  EXPECT_EQ(str(img, "category"), "lab");
  // The payload is stored under the image's id, byte for byte as it was sent.
  EXPECT_EQ(ReadFile(storeDir() + "/images/" + id + ".wim"), ReadFile(wim));
  EXPECT_NE(s_->log().find("image \"Golden\" stored as " + id + " ("), std::string::npos);

  Reply byAdmin = upload(wim, "name=Other&created_by=bob&os_name=Windows%2011");
  ASSERT_EQ(byAdmin.status, 201) << byAdmin.body;
  const std::string other = str(ParseBody(byAdmin.body), "id");
  // For an administrator the created_by of the query is taken as it stands, unlike the
  // technician's upload above.
  EXPECT_EQ(str(ParseBody(byAdmin.body), "created_by"), "bob");

  // Query checks come before anything is stored.
  EXPECT_EQ(upload(wim, "name=%20%20").body, ErrorBody("query parameter 'name' is required"));
  EXPECT_EQ(upload(wim, "name=x&capture_intent=Clone").body, ErrorBody("capture_intent must be clone or deployment"));
  // Still the two good uploads: neither refused query left a file.
  EXPECT_EQ(storedFiles(storeDir()).size(), 2u);

  // Search over six fields without regard to case; the category filter folds case.
  struct Case {
    // "LAB%20b" finds the description "Lab Build" and "DEPLOY" the capture intent. A category and
    // a search text must both match, so lab with bob finds nothing: bob's image has no category.
    // The rows for the hash and for amd64 expect nothing, which pins that these fields are not
    // searched.
    std::string query;
    std::vector<std::string> ids;
  } cases[] = {{"q=LAB%20b", {id}},          {"q=windows", {other}},       {"q=anna", {id}},
               {"q=DEPLOY", {id}},           {"category=LAB", {id}},       {"category=lab&q=bob", {}},
               {"q=" + sha.substr(0, 8), {}}, {"q=amd64", {}},               {"", {other, id}}};
  for (const auto& c : cases) {
    Reply list = tech("GET", "/api/v1/images?" + c.query);
    ASSERT_EQ(list.status, 200) << c.query;
    std::vector<std::string> got;
    // The parsed value needs a name: as_array() refers into it, and looping over a temporary would
    // leave that reference dangling.
    bj::value listed = ParseBody(list.body);
    for (auto& v : listed.as_array()) got.push_back(str(v, "id"));
    // The vectors are compared in order, so the row without a query also pins the sorting: the
    // later upload comes first.
    EXPECT_EQ(got, c.ids) << c.query;
  }

  // Rename: an absent category keeps it, an absent description clears it, an empty
  // category clears it.
  Reply ren = admin("POST", "/api/v1/images/" + id + "/rename", {"--data", R"({"name":"  Gold 2 "})"});
  ASSERT_EQ(ren.status, 200) << ren.body;
  EXPECT_EQ(str(ParseBody(ren.body), "name"), "Gold 2");
  EXPECT_EQ(str(ParseBody(ren.body), "category"), "lab");
  EXPECT_EQ(str(ParseBody(ren.body), "description"), "");
  // A null category counts as absent and keeps "lab". The description keeps its outer spaces,
  // while the name and the category are trimmed.
  ren = admin("POST", "/api/v1/images/" + id + "/rename", {"--data", R"({"name":"G","description":" d ","category":null})"});
  EXPECT_EQ(str(ParseBody(ren.body), "category"), "lab");
  EXPECT_EQ(str(ParseBody(ren.body), "description"), " d ");
  ren = admin("POST", "/api/v1/images/" + id + "/rename", {"--data", R"({"name":"G","category":"  "})"});
  EXPECT_EQ(str(ParseBody(ren.body), "category"), "");
  ren = admin("POST", "/api/v1/images/" + id + "/rename", {"--data", R"({"name":"G","category":" Field "})"});
  EXPECT_EQ(str(ParseBody(ren.body), "category"), "Field");
  const std::string badRename = R"(body must be JSON: {"name": "...", "description": "...", "category": "..."})";
  struct Refusal {
    // The rows separate three kinds of refusal: a body of the wrong shape, where a numeric name
    // gets the same text as no JSON at all; a well-formed body with a bad value; and an unknown
    // id, which gives 404 with or without a category.
    std::string path, body;
    int status;
    std::string error;
  } refusals[] = {
      {id, "nope", 400, badRename},
      {id, R"({"name":5})", 400, badRename},
      {id, R"({"name":"  "})", 400, "name is required"},
      {id, "{\"name\":\"x\",\"category\":\"a\\tb\"}", 400, "category name cannot contain control characters"},
      {"0123456789ab", R"({"name":"x"})", 404, "no such image"},
      {"0123456789ab", R"({"name":"x","category":"c"})", 404, "no such image"},
  };
  for (const auto& f : refusals) {
    Reply rr = admin("POST", "/api/v1/images/" + f.path + "/rename", {"--data", f.body});
    EXPECT_EQ(rr.status, f.status) << f.body;
    EXPECT_EQ(rr.body, ErrorBody(f.error)) << f.body;
  }
  // A technician may list and download images but not rename or delete them.
  EXPECT_EQ(tech("POST", "/api/v1/images/" + id + "/rename", {"--data", R"({"name":"x"})"}).status, 401);

  // Delete: the file and the record go.
  EXPECT_EQ(tech("DELETE", "/api/v1/images/" + id).status, 401);
  Reply del = admin("DELETE", "/api/v1/images/" + id);
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  EXPECT_FALSE(fs::exists(storeDir() + "/images/" + id + ".wim"));
  // A second delete is an error, not a silent success, and a download of the deleted id gives the
  // same text.
  EXPECT_EQ(admin("DELETE", "/api/v1/images/" + id).body, ErrorBody("no such image"));
  EXPECT_EQ(tech("GET", "/api/v1/images/" + id + "/file").body, ErrorBody("no such image"));
  // The image uploaded by the administrator is still there, so the delete took just the one it
  // named.
  EXPECT_EQ(ParseBody(admin("GET", "/api/v1/images").body).as_array().size(), 1u);
}

TEST_F(ImagesApi, RefusedUploadsLeaveNothingBehind) {
  // Two images in one file. The WIM is sound, but it is refused with 422 because only the first
  // image of an entry would be deployed.
  std::string two = makeWim(work_, "two", 2, 4096, nullptr);
  Reply multi = upload(two, "name=Both");
  EXPECT_EQ(multi.status, 422);
  // The whole text is compared, including the count and the names read from the file, so a change
  // of wording on the server must be repeated here.
  EXPECT_EQ(multi.body,
            ErrorBody("not imported: this WIM holds 2 images (1 Image 1, 2 Image 2). Corvane deploys the first image of each "
                "library entry, so importing it would silently deploy \"Image 1\". Export the edition you want into its "
                "own WIM, then import that: dism /Export-Image /SourceImageFile:install.wim /SourceIndex:<n> "
                "/DestinationImageFile:edition.wim /Compress:max /CheckIntegrity"));
  EXPECT_EQ(admin("GET", "/api/v1/images").body, "[]\n");

  // A WIM cut short, as `head -c 100000 real.wim > t.wim` leaves one.
  std::string whole = makeWim(work_, "whole", 1, 300000, "9");
  // The 300000 random bytes hardly compress, so the file is well over 100000 bytes long and the
  // cut removes its end, where the XML data lies.
  run({"sh", "-c", "head -c 100000 '" + whole + "' > '" + work_ + "/t.wim'"});
  Reply cut = upload(work_ + "/t.wim", "name=Cut");
  EXPECT_EQ(cut.status, 422);
  // The expected end of the XML data equals the size of the uncut file, since the XML is the last
  // thing in it. The server can thus name the cut from the header and the received length.
  EXPECT_EQ(cut.body, ErrorBody(fmt::format("not imported: the file is cut short: its header places the XML data up to "
                                            "byte {}, but the file has only 100000 bytes. The copy or transfer stopped "
                                            "before the end, and no PC could deploy it: copy the whole file again, then "
                                            "import it.",
                                            fs::file_size(whole))));
  EXPECT_EQ(admin("GET", "/api/v1/images").body, "[]\n");

  // The hint that ends each of the refusals below; a row of the table holds just the part that
  // differs.
  const std::string howTo =
      " Import a .wim (or .esd) file: one captured with DISM, or sources\\install.wim copied from Windows installation media.";
  WriteFile(work_ + "/a.txt", "hello");
  run({"zip", "-qj", work_ + "/a.zip", work_ + "/a.txt"});
  WriteFile(work_ + "/disk.vhdx", std::string("vhdxfile") + std::string(1024, '\0'));
  // The explicit length 4 keeps the NUL byte in the string; without it the literal would end after
  // three characters.
  WriteFile(work_ + "/setup.exe", std::string("MZ\x90\0", 4) + std::string(512, 'x'));
  WriteFile(work_ + "/empty", "");
  WriteFile(work_ + "/short", "MSWIM");
  // Files that are no WIM get 400, while the two real WIM files above got 422. An empty file has
  // its own reason, and a file with nothing but the first letters of a WIM falls back to the
  // general one.
  struct Case {
    std::string file, reason;
  } cases[] = {
      {"a.zip", "this is a ZIP archive, not a Windows image."},
      {"disk.vhdx", "this is a VHDX virtual disk, not a Windows image."},
      {"setup.exe", "this is a Windows program (.exe), not a Windows image."},
      {"empty", "the upload was empty."},
      {"short", "this file is not a Windows image (an ISO, for example, must be opened first to reach sources\\install.wim)."},
  };
  for (const auto& c : cases) {
    Reply r = upload(work_ + "/" + c.file, "name=x");
    EXPECT_EQ(r.status, 400) << c.file;
    EXPECT_EQ(r.body, ErrorBody("not imported: " + c.reason + howTo)) << c.file;
  }
  // Checked on disk as well as through the API, since a leftover file without a record would not
  // show in the listing.
  EXPECT_EQ(storedFiles(storeDir()), std::vector<std::string>{});
  EXPECT_EQ(admin("GET", "/api/v1/images").body, "[]\n");
}

TEST_F(ImagesApi, Categories) {
  EXPECT_EQ(tech("GET", "/api/v1/categories").body, "[]\n");
  Reply c = admin("POST", "/api/v1/categories", {"--data", R"({"name":"  Lab  "})"});
  EXPECT_EQ(c.status, 201);
  EXPECT_EQ(c.body, "[\"Lab\"]\n");
  std::string eighty;
  // 80 characters but 160 bytes. This string is accepted below and the same string with one more
  // letter is refused, which shows that the limit counts characters, not bytes.
  for (int i = 0; i < 80; ++i) eighty += "\xc3\xa9";  // é, two bytes each
  struct Case {
    // The rows run in order against one server. The refused ones change nothing, so the last row,
    // which succeeds, lists just "Lab" and itself; the renames further down need that second
    // category.
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {R"({"name":"lab"})", 409, ErrorBody("a category with that name already exists")},
      {R"({"name":"   "})", 400, ErrorBody("category name is required")},
      {"{\"name\":\"" + eighty + "e\"}", 400, ErrorBody("category name must be 80 characters or fewer")},
      {"{\"name\":\"a\\tb\"}", 400, ErrorBody("category name cannot contain control characters")},
      {"[1]", 400, ErrorBody(R"(body must be JSON: {"name": "..."})")},
      {"{\"name\":\"" + eighty + "\"}", 201, "[\"Lab\",\"" + eighty + "\"]\n"},
  };
  for (const auto& k : cases) {
    Reply r = admin("POST", "/api/v1/categories", {"--data", k.body});
    EXPECT_EQ(r.status, k.status) << k.body;
    EXPECT_EQ(r.body, k.reply) << k.body;
  }
  EXPECT_EQ(tech("POST", "/api/v1/categories", {"--data", R"({"name":"T"})"}).status, 401);

  std::string wim = makeWim(work_, "one", 1, 4096, nullptr);
  // The image is filed under "LAB" although the category was created as "Lab".
  std::string id = str(ParseBody(upload(wim, "name=A&category=LAB").body), "id");
  // The old name is matched without regard to case and the new one is trimmed, so "lab" becomes
  // "Desk".
  Reply ren = admin("POST", "/api/v1/categories/rename", {"--data", R"({"name":"lab","new_name":" Desk "})"});
  EXPECT_EQ(ren.status, 200) << ren.body;
  EXPECT_EQ(ren.body, "[\"Desk\",\"" + eighty + "\"]\n");
  // The rename reaches the image too, not just the list of categories.
  EXPECT_EQ(str(ParseBody(admin("GET", "/api/v1/images").body).as_array()[0], "category"), "Desk");
  struct Rename {
    // "Desk" exists by now, so the rows fail for the reason they name: an unknown source, a target
    // that is taken, a blank name on either side and a name of the wrong type.
    std::string body;
    int status;
    std::string error;
  } renames[] = {
      {R"({"name":"Nope","new_name":"X"})", 404, "no such category"},
      {"{\"name\":\"Desk\",\"new_name\":\"" + eighty + "\"}", 409, "a category with that name already exists"},
      {R"({"name":"","new_name":"X"})", 400, "category name is required"},
      {R"({"name":"Desk","new_name":" "})", 400, "category name is required"},
      {R"({"name":"Desk","new_name":7})", 400, R"(body must be JSON: {"name": "...", "new_name": "..."})"},
  };
  for (const auto& k : renames) {
    Reply r = admin("POST", "/api/v1/categories/rename", {"--data", k.body});
    EXPECT_EQ(r.status, k.status) << k.body;
    EXPECT_EQ(r.body, ErrorBody(k.error)) << k.body;
  }
}

TEST_F(ImagesApi, DownloadRangesAndConditions) {
  std::string wim = makeWim(work_, "one", 1, 256 * 1024, "9");
  std::string id = str(ParseBody(upload(wim, "name=Deploy%20me").body), "id");
  const std::string data = ReadFile(wim);

  // Both ends of a range count, so 0-99 is 100 bytes.
  Reply part = tech("GET", "/api/v1/images/" + id + "/file", {"-r", "0-99"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, data.substr(0, 100));
  EXPECT_EQ(part.headers["content-range"], "bytes 0-99/" + std::to_string(data.size()));
  EXPECT_EQ(part.headers["content-disposition"], "attachment; filename=\"" + id + ".wim\"");
  // A partial download is listed as well: bytes holds the 100 that were sent, total_bytes the size
  // of the whole image, and the row is done although the two differ.
  bj::value op = findOp("deploy-download");
  EXPECT_EQ(num(op, "bytes"), 100);
  EXPECT_EQ(num(op, "total_bytes"), static_cast<int64_t>(data.size()));
  EXPECT_EQ(str(op, "image_name"), "Deploy me");
  EXPECT_EQ(str(op, "technician"), "Anna");
  EXPECT_EQ(str(op, "client"), "127.0.0.1");
  EXPECT_TRUE(flag(op, "done"));

  Reply whole = admin("GET", "/api/v1/images/" + id + "/file");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, data);
  EXPECT_EQ(whole.headers["accept-ranges"], "bytes");
  EXPECT_EQ(whole.headers["content-length"], std::to_string(data.size()));
  // Fatal when empty, because the conditional request below sends this value back.
  ASSERT_FALSE(whole.headers["last-modified"].empty());

  Reply multi = tech("GET", "/api/v1/images/" + id + "/file", {"-r", "0-9,100-109"});
  EXPECT_EQ(multi.status, 206);
  // rfind with position 0 tests for a prefix. The boundary behind it is chosen by the server and
  // cannot be compared.
  EXPECT_EQ(multi.headers["content-type"].rfind("multipart/byteranges; boundary=", 0), 0u) << multi.headers["content-type"];
  EXPECT_NE(multi.body.find(data.substr(100, 10)), std::string::npos);

  // The image has not changed since the time the server itself gave, so the reply is 304 without a
  // body.
  Reply notModified = tech("GET", "/api/v1/images/" + id + "/file",
                           {"-H", "If-Modified-Since: " + whole.headers["last-modified"]});
  EXPECT_EQ(notModified.status, 304);
  EXPECT_EQ(notModified.body, "");
  // Offsets start at 0, so a range that begins at the size lies one byte past the end and gives
  // 416.
  Reply outside = tech("GET", "/api/v1/images/" + id + "/file", {"-r", std::to_string(data.size()) + "-"});
  EXPECT_EQ(outside.status, 416);
  // -I tells curl to expect no body. With -X HEAD alone it would wait for the bytes that
  // Content-Length announces.
  Reply head = tech("HEAD", "/api/v1/images/" + id + "/file", {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], std::to_string(data.size()));
  // Neither a cookie nor a code: the file is not served to strangers.
  EXPECT_EQ(Curl(s_->url("/api/v1/images/" + id + "/file")).status, 401);

  ASSERT_EQ(admin("DELETE", "/api/v1/images/" + id).status, 204);
  Reply gone = tech("GET", "/api/v1/images/" + id + "/file");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, ErrorBody("no such image"));
}

TEST_F(ImagesApi, PreflightOfAnImage) {
  std::string wim = makeWim(work_, "one", 1, 128 * 1024, "9");
  std::string id = str(ParseBody(upload(wim, "name=P").body), "id");
  Reply r = tech("GET", "/api/v1/images/" + id + "/preflight");
  ASSERT_EQ(r.status, 200) << r.body;
  bj::value p = ParseBody(r.body);
  EXPECT_EQ(str(p, "image_id"), id);
  EXPECT_EQ(num(p, "wim_bytes"), static_cast<int64_t>(fs::file_size(wim)));
  // Only a lower bound: the expanded image holds the 128 KiB payload plus the readme.
  EXPECT_GE(num(p, "applied_bytes"), 128 * 1024);
  EXPECT_EQ(str(p, "architecture"), "amd64");
  EXPECT_EQ(str(p, "note"), "");
  Reply missing = tech("GET", "/api/v1/images/0123456789ab/preflight");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, ErrorBody("image not found"));

  // A payload that is no longer a WIM: still 200, with the reason.
  WriteFile(storeDir() + "/images/" + id + ".wim", "garbage");
  // The file was overwritten behind the server's back, so its record still exists while its
  // content cannot be read. The size is then reported as -1 and the note says why.
  bj::value broken = ParseBody(tech("GET", "/api/v1/images/" + id + "/preflight").body);
  EXPECT_EQ(num(broken, "applied_bytes"), -1);
  EXPECT_EQ(str(broken, "note").rfind("could not read the image's expanded size: ", 0), 0u) << str(broken, "note");
}

// Operations while an upload and a download run, cancellation refusals, deployment
// reports per client, and the 45-second rule.
TEST_F(ImagesApi, LiveOperationsAndDeployProgress) {
  std::string wim = makeWim(work_, "big", 1, 1 << 20, "9");
  // Held to 300 KB a second, a little over 1 MiB takes some 3.5 seconds to send, which leaves time
  // to see the upload while it runs.
  const int64_t size = static_cast<int64_t>(fs::file_size(wim));
  auto slowUpload = std::async(std::launch::async, [&] {
    return upload(wim, "name=Slow", true, {"--limit-rate", "300k"});
  });
  bj::value up;
  // Waits for a row with bytes already counted, since a row may appear before the first data. 200
  // rounds of 20 ms make 4 seconds, plus the time of the requests.
  for (int i = 0; i < 200 && up.is_null(); ++i) {
    bj::value op = findOp("capture-upload");
    if (!op.is_null() && num(op, "bytes") > 0) up = op;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(up.is_null());
  EXPECT_FALSE(flag(up, "done"));
  EXPECT_LT(num(up, "bytes"), size);
  EXPECT_EQ(num(up, "total_bytes"), size);
  EXPECT_EQ(str(up, "image_name"), "Slow");
  EXPECT_EQ(str(up, "technician"), "Anna");
  EXPECT_EQ(str(up, "client"), "127.0.0.1");
  // A running upload does not carry the field at all, and the cancel request below is refused with
  // 409.
  EXPECT_EQ(up.as_object().count("cancellable"), 0u);
  Reply cancel = admin("POST", "/api/v1/operations/" + str(up, "id") + "/cancel");
  EXPECT_EQ(cancel.status, 409);
  EXPECT_EQ(cancel.body, ErrorBody("this operation cannot be cancelled"));
  // Waits for curl to end. From here on the row must be done and show the full size.
  Reply uploaded = slowUpload.get();
  ASSERT_EQ(uploaded.status, 201) << uploaded.body;
  bj::value finished = findOp("capture-upload");
  EXPECT_TRUE(flag(finished, "done"));
  EXPECT_EQ(num(finished, "bytes"), size);

  // A client with a tiny receive window that pauses after the first bytes holds
  // the download open.
  std::string big = makeWim(work_, "bigger", 1, 6 << 20, "9");
  // The image has to be larger than what the sockets on both sides can buffer; otherwise the
  // server could hand over everything at once and the download would not be seen running.
  const int64_t bigSize = static_cast<int64_t>(fs::file_size(big));
  Reply stored = upload(big, "name=Big", true);
  ASSERT_EQ(stored.status, 201) << stored.body;
  // Taken once the reply is in, so the upload ended no later than this. The check of the 45-second
  // rule at the end counts from here.
  auto uploadEnded = std::chrono::steady_clock::now();
  std::string id = str(ParseBody(stored.body), "id");
  // The receive buffer is set before connect because it shapes the window offered to the server.
  // After the first bytes the script sleeps 4 seconds without reading, then reads to the end and
  // prints how many bytes it got.
  const std::string reader =
      "import socket,ssl,sys,time\n"
      "s=socket.socket()\n"
      "s.setsockopt(socket.SOL_SOCKET,socket.SO_RCVBUF,4096)\n"
      "s.connect(('127.0.0.1'," + std::to_string(s_->port()) + "))\n"
      "c=ssl.create_default_context()\n"
      "c.check_hostname=False\n"
      "c.verify_mode=ssl.CERT_NONE\n"
      "t=c.wrap_socket(s)\n"
      "t.sendall(b'GET /api/v1/images/" + id + "/file HTTP/1.1\\r\\nHost: x\\r\\nAuthorization: Bearer " + code_ +
      "\\r\\nConnection: close\\r\\n\\r\\n')\n"
      "d=t.recv(1000)\n"
      "time.sleep(4)\n"
      "n=len(d)\n"
      "while True:\n"
      "  b=t.recv(65536)\n"
      "  if not b: break\n"
      "  n+=len(b)\n"
      "print(n)\n";
  auto slowDownload = std::async(std::launch::async, [&] { return RunTool({"python3", "-c", reader}); });
  bj::value down;
  // 100 rounds of 20 ms make about 2 seconds, plus the requests, to catch the row inside the
  // reader's pause of 4 seconds.
  for (int i = 0; i < 100 && down.is_null(); ++i) {
    bj::value op = findOp("deploy-download");
    if (!op.is_null() && num(op, "bytes") > 0 && !flag(op, "done")) down = op;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Collects the script's output first, so that the failure message shows why no download was
  // seen, for example a Python error.
  if (down.is_null()) {
    ProgramResult failed = slowDownload.get();
    FAIL() << failed.out << failed.err << admin("GET", "/api/v1/operations").body;
  }
  EXPECT_LT(num(down, "bytes"), bigSize);
  EXPECT_EQ(num(down, "total_bytes"), bigSize);
  EXPECT_EQ(str(down, "technician"), "Anna");
  ProgramResult got = slowDownload.get();
  EXPECT_GT(std::atoll(got.out.c_str()), bigSize) << got.err;  // headers and the whole file
  bj::value downDone = findOp("deploy-download");
  EXPECT_TRUE(flag(downDone, "done"));
  EXPECT_EQ(num(downDone, "bytes"), bigSize);

  // An unknown operation is reported as missing, while the running upload above was found and
  // refused with 409.
  EXPECT_EQ(admin("POST", "/api/v1/operations/0123456789ab/cancel").body, ErrorBody("no such operation"));
  EXPECT_EQ(admin("POST", "/api/v1/operations/cap-0123456789ab/cancel").status, 404);
  EXPECT_EQ(tech("GET", "/api/v1/operations").status, 401);

  // Deployment reports: one operation per client address.
  const std::string badReport = R"(body must be JSON: {"stage": "...", "percent": 0-100})";
  struct Bad {
    // The stage of 9000 letters is well-formed JSON, yet it gets the same answer as a body that is
    // no JSON.
    std::string body, error;
  } bad[] = {{"nope", badReport},
             {R"({"stage":"   ","percent":5})", "stage is required"},
             {"{\"stage\":\"" + std::string(9000, 'a') + "\"}", badReport}};
  for (const auto& b : bad) {
    Reply r = tech("POST", "/api/v1/deploy/progress", {"--data-binary", b.body});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, ErrorBody(b.error));
  }
  // A final report from a client with nothing running is accepted with 204 but creates no row.
  EXPECT_EQ(tech("POST", "/api/v1/deploy/progress", {"--data", R"({"stage":"x","done":true})"}).status, 204);
  EXPECT_TRUE(findOp("deploy-apply").is_null());
  // --interface makes curl send from the given loopback address, so one machine appears to the
  // server as two clients.
  auto report = [&](const std::string& from, const std::string& body) {
    return Curl(s_->url("/api/v1/deploy/progress"),
                {"-X", "POST", "-H", "Authorization: Bearer " + code_, "--interface", from, "--data", body});
  };
  EXPECT_EQ(report("127.0.0.1", R"({"image_name":" Win11 ","stage":" Applying image ","percent":37.9})").status, 204);
  EXPECT_EQ(report("127.0.0.2", R"({"image_name":"Other","stage":"Partitioning","percent":250})").status, 204);
  // Keyed by address, because both rows have the same kind and findOp would return just one of
  // them.
  std::map<std::string, bj::value> byClient;
  for (auto& op : opsList()) {
    if (str(op, "kind") == "deploy-apply") byClient[str(op, "client")] = op;
  }
  ASSERT_EQ(byClient.size(), 2u);
  EXPECT_EQ(str(byClient["127.0.0.1"], "image_name"), "Win11");
  EXPECT_EQ(str(byClient["127.0.0.1"], "detail"), "Applying image");
  // The fraction is cut off, not rounded: 37.9 becomes 37. The 250 of the second client is limited
  // to 100.
  EXPECT_EQ(num(byClient["127.0.0.1"], "bytes"), 37);
  EXPECT_EQ(num(byClient["127.0.0.1"], "total_bytes"), 100);
  EXPECT_EQ(str(byClient["127.0.0.1"], "technician"), "Anna");
  EXPECT_EQ(num(byClient["127.0.0.2"], "bytes"), 100);
  // The percentage of -3 must not show: the row still reads 100, and the failure is added to the
  // stage as " - failed".
  EXPECT_EQ(report("127.0.0.2", R"({"stage":"Copying","percent":-3,"done":true,"failed":true})").status, 204);
  for (auto& op : opsList()) {
    // The client alone is enough to pick the row, since the uploads and downloads in this test
    // came from 127.0.0.1.
    if (str(op, "client") != "127.0.0.2") continue;
    EXPECT_TRUE(flag(op, "done"));
    EXPECT_EQ(str(op, "detail"), "Copying - failed");
    EXPECT_EQ(num(op, "bytes"), 100);
  }

  // The listing sorts by start time; finished work drops out 45 s after its end.
  std::this_thread::sleep_until(uploadEnded + std::chrono::seconds(46));
  std::vector<std::string> kinds;
  for (auto& op : opsList()) kinds.push_back(str(op, "kind"));
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "capture-upload"), 0);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "deploy-apply"), 2);  // one still runs, one ended just now
}

// An upload its client cut off and a download whose client went away: each row ends
// failed, says what happened, and the log has a line for it.
TEST_F(ImagesApi, CutUploadAndCutDownloadEndFailed) {
  // Builds a small Python client. `request` is a Python bytes expression holding the request head,
  // and `afterHead` is the Python code that runs between sending that head and closing the socket.
  auto tls = [&](const std::string& request, const std::string& afterHead) {
    return "import socket,ssl,sys\n"
           "s=socket.socket()\n"
           "s.setsockopt(socket.SOL_SOCKET,socket.SO_RCVBUF,4096)\n"
           "s.connect(('127.0.0.1'," +
           std::to_string(s_->port()) +
           "))\n"
           "c=ssl.create_default_context()\n"
           "c.check_hostname=False\n"
           "c.verify_mode=ssl.CERT_NONE\n"
           "t=c.wrap_socket(s)\n"
           "t.sendall(" + request + ")\n" + afterHead +
           "s.close()\n";
  };
  // Waits until the operation is marked done, because the server may notice a lost connection only
  // after the client has exited. On a timeout the test fails and the result is null.
  auto endedOp = [&](std::string_view kind) {
    bj::value found;
    EXPECT_TRUE(testsupport::WaitFor([&] {
      bj::value op = findOp(kind);
      if (op.is_null() || !flag(op, "done")) return false;
      found = op;
      return true;
    })) << admin("GET", "/api/v1/operations").body;
    return found;
  };
  // One decimal in units of 1048576 bytes, as in the server's messages: 1048576 gives "1.0 MiB".
  auto mib = [](int64_t n) { return fmt::format("{:.1f} MiB", static_cast<double>(n) / 1048576.0); };

  // The client declares the whole file, sends its first MiB and goes away. It ends
  // its side and drains what the server sent: a close with unread bytes (the
  // session tickets) would reset the connection and drop what it had not sent yet.
  std::string wim = makeWim(work_, "cut", 1, 3 << 20, "9");
  // The payload of 3 MiB makes sure that the 1 MiB sent is less than the length the request
  // declares.
  const int64_t size = static_cast<int64_t>(fs::file_size(wim));
  ProgramResult sent = RunTool(
      {"python3", "-c",
       tls("b'POST /api/v1/images?name=Cut HTTP/1.1\\r\\nHost: x\\r\\nAuthorization: Bearer " + code_ +
               "\\r\\nContent-Length: " + std::to_string(size) + "\\r\\n\\r\\n'",
           "t.sendall(open('" + wim + "','rb').read(1048576))\n"
           "t.shutdown(socket.SHUT_WR)\n"
           "t.settimeout(30)\n"
           "try:\n"
           "  while t.recv(65536): pass\n"
           "except OSError: pass\n")});
  ASSERT_EQ(sent.status, 0) << sent.err;
  bj::value up = endedOp("capture-upload");
  EXPECT_TRUE(flag(up, "failed")) << str(up, "detail");
  EXPECT_EQ(str(up, "detail"), "cut off after 1.0 MiB of " + mib(size) + " \u2014 not stored");
  // The count is what arrived, not what was declared, and it agrees with the 1.0 MiB in the text.
  EXPECT_EQ(num(up, "bytes"), 1048576);
  // The part that was received must not stay behind in the images folder.
  EXPECT_TRUE(storedFiles(storeDir()).empty());
  // Polled, not read once, as the log line need not be there the moment the row is done.
  EXPECT_TRUE(testsupport::WaitFor([&] {
    return s_->log().find("capture-upload \"Cut\" from 127.0.0.1 by Anna did not complete: cut off after 1.0 MiB of " +
                          mib(size) + " \u2014 not stored") != std::string::npos;
  })) << s_->log();

  // A reader that takes a little of a 6 MiB image and closes the connection.
  std::string big = makeWim(work_, "whole", 1, 6 << 20, "9");
  Reply stored = upload(big, "name=Whole", true);
  ASSERT_EQ(stored.status, 201) << stored.body;
  const std::string id = str(ParseBody(stored.body), "id");
  const int64_t bigSize = static_cast<int64_t>(fs::file_size(big));
  // Closes with most of the image unread, so the server's next writes fail. The earlier client had
  // to avoid such a reset; here it is what the test wants.
  ProgramResult read = RunTool(
      {"python3", "-c",
       tls("b'GET /api/v1/images/" + id + "/file HTTP/1.1\\r\\nHost: x\\r\\nAuthorization: Bearer " + code_ +
               "\\r\\n\\r\\n'",
           "t.recv(1000)\n")});
  ASSERT_EQ(read.status, 0) << read.err;
  bj::value down = endedOp("deploy-download");
  EXPECT_TRUE(flag(down, "failed")) << str(down, "detail");
  const std::string detail = str(down, "detail");
  // How much was sent before the close depends on socket buffers, so just the start and the end of
  // the text are compared.
  EXPECT_TRUE(detail.starts_with("cut off after ")) << detail;
  EXPECT_TRUE(detail.ends_with(" of " + mib(bigSize) + " \u2014 the client did not get the whole image")) << detail;
  EXPECT_LT(num(down, "bytes"), bigSize);
  EXPECT_TRUE(testsupport::WaitFor([&] {
    return s_->log().find("deploy-download \"Whole\" from 127.0.0.1 by Anna did not complete: cut off after ") !=
           std::string::npos;
  })) << s_->log();

  // A whole download is no failure.
  Reply whole = tech("GET", "/api/v1/images/" + id + "/file", {"-o", "/dev/null"});
  EXPECT_EQ(whole.status, 200);
  int finishedWhole = 0;
  // Two downloads are listed by now and findOp could return the cut one, so the rows are counted
  // by their outcome and size.
  for (auto& op : opsList()) {
    if (str(op, "kind") == "deploy-download" && !flag(op, "failed") && num(op, "bytes") == bigSize) ++finishedWhole;
  }
  EXPECT_EQ(finishedWhole, 1);
}

TEST_F(ImagesApi, StorageMoveAndAdopt) {
  std::string wim = makeWim(work_, "one", 1, 4096, "9");
  std::string id = str(ParseBody(upload(wim, "name=Keep%20me&category=Lab").body), "id");
  bj::value st = ParseBody(admin("GET", "/api/v1/storage").body);
  EXPECT_EQ(str(st, "path"), storeDir());
  EXPECT_EQ(str(st, "source"), "default");
  EXPECT_EQ(num(st, "image_count"), 1);
  EXPECT_EQ(num(st, "images_bytes"), static_cast<int64_t>(fs::file_size(wim)));
  EXPECT_GT(num(st, "total_bytes"), 0);
  // The field is left out entirely here, not sent empty.
  EXPECT_EQ(st.as_object().count("fell_from"), 0u);

  const std::string bad = R"(body must be JSON: {"path": "...", "migrate": true|false})";
  // An empty body, broken JSON, a blank path and fields of the wrong type share one answer.
  for (const char* body : {"", "nope", R"({"path":"  "})", R"({"path":5})", R"({"path":"/x","migrate":"yes"})"}) {
    EXPECT_EQ(admin("POST", "/api/v1/storage", {"--data", body}).body, ErrorBody(bad)) << body;
  }
  // The path is normalised before the comparison, so "store/./" is recognised as the current
  // place.
  EXPECT_EQ(admin("POST", "/api/v1/storage", {"--data", "{\"path\":\"" + storeDir() + "/./\",\"migrate\":true}"}).body,
            ErrorBody("image store is already at " + storeDir()));

  // A settings file that cannot be saved: nothing moves.
  const std::string moved = work_ + "/moved";
  // Broken JSON in the settings file makes the save fail. The checks below show that the image and
  // the reported path are then unchanged and that the target holds no catalog.
  WriteFile(s_->dataDir() + "/config.json", "{not json");
  Reply unsaved = admin("POST", "/api/v1/storage", {"--data", "{\"path\":\"" + moved + "\",\"migrate\":true}"});
  EXPECT_EQ(unsaved.status, 500);
  EXPECT_EQ(unsaved.body.rfind("{\"error\":\"saving config failed: ", 0), 0u) << unsaved.body;
  EXPECT_TRUE(fs::exists(storeDir() + "/images/" + id + ".wim"));
  EXPECT_FALSE(fs::exists(moved + "/catalog.json"));
  EXPECT_EQ(str(ParseBody(admin("GET", "/api/v1/storage").body), "path"), storeDir());
  // Removes the broken file, or the real move that follows would fail in the same way.
  fs::remove(s_->dataDir() + "/config.json");

  // migrate true: everything moves, the old root is emptied, the setting is saved.
  Reply mv = admin("POST", "/api/v1/storage", {"--data", "{\"path\":\" " + work_ + "//moved/x/.. \",\"migrate\":true}"});
  ASSERT_EQ(mv.status, 200) << mv.body;
  bj::value mst = ParseBody(mv.body);
  // The path was sent with spaces around it, a double slash and a trailing "x/.."; what is
  // reported and saved is the trimmed and normalised form.
  EXPECT_EQ(str(mst, "path"), moved);
  EXPECT_EQ(str(mst, "source"), "config");
  EXPECT_EQ(num(mst, "image_count"), 1);
  EXPECT_TRUE(fs::exists(moved + "/images/" + id + ".wim"));
  EXPECT_FALSE(fs::exists(storeDir() + "/images/" + id + ".wim"));
  EXPECT_FALSE(fs::exists(storeDir() + "/catalog.json"));
  EXPECT_NE(ReadFile(s_->dataDir() + "/config.json").find("\"image_store\": \"" + moved + "\""), std::string::npos);
  EXPECT_NE(s_->log().find("image store now at " + moved + " (migrate=true)"), std::string::npos);
  // Reads through the API to show that the running server uses the new root without a restart. The
  // category list has moved along too.
  EXPECT_EQ(tech("GET", "/api/v1/images/" + id + "/file").body, ReadFile(wim));
  EXPECT_EQ(admin("GET", "/api/v1/categories").body, "[\"Lab\"]\n");

  // A root that already holds a store is refused for a move.
  const std::string second = work_ + "/second";
  // With migrate false nothing is copied: the server switches to the new folder and starts there
  // with an empty library.
  Reply adoptEmpty = admin("POST", "/api/v1/storage", {"--data", "{\"path\":\"" + second + "\",\"migrate\":false}"});
  ASSERT_EQ(adoptEmpty.status, 200) << adoptEmpty.body;
  EXPECT_EQ(num(ParseBody(adoptEmpty.body), "image_count"), 0);
  EXPECT_EQ(admin("GET", "/api/v1/images").body, "[]\n");
  ASSERT_EQ(upload(wim, "name=Second").status, 201);
  EXPECT_TRUE(fs::exists(moved + "/images/" + id + ".wim"));  // left untouched
  // The first library still lies at this path, so moving there would mix two stores. The request
  // is refused with 422.
  Reply refused = admin("POST", "/api/v1/storage", {"--data", "{\"path\":\"" + moved + "\",\"migrate\":true}"});
  EXPECT_EQ(refused.status, 422);
  EXPECT_NE(refused.body.find("already contains"), std::string::npos) << refused.body;

  // migrate false adopts the library already there, and the choice survives a restart.
  Reply adopt = admin("POST", "/api/v1/storage", {"--data", "{\"path\":\"" + moved + "\",\"migrate\":false}"});
  ASSERT_EQ(adopt.status, 200) << adopt.body;
  EXPECT_EQ(num(ParseBody(adopt.body), "image_count"), 1);
  EXPECT_EQ(str(ParseBody(admin("GET", "/api/v1/images").body).as_array()[0], "id"), id);
  // Copied first, because the reference from dataDir() ends with the object.
  std::string dataDir = s_->dataDir();
  // The old server must have stopped before the new one opens the same folder. Assigning straight
  // away would build the new one first and have both running.
  s_.reset();
  s_ = std::make_unique<ServerProcess>(std::vector<std::string>{}, dataDir);
  ASSERT_TRUE(s_->started());
  // Logs in again on the new server, so the administrator's calls below do not depend on the old
  // session.
  ASSERT_EQ(admin("POST", "/api/v1/auth/login", {"--data", R"({"password":"correct horse battery"})"}).status, 200);
  bj::value after = ParseBody(admin("GET", "/api/v1/storage").body);
  EXPECT_EQ(str(after, "path"), moved);
  EXPECT_EQ(str(after, "source"), "config");
  EXPECT_EQ(num(after, "image_count"), 1);
}

// A relative path names no place of its own (it would land under the server's working
// folder): refused before anything moves or is adopted, the library stays where it is.
TEST_F(ImagesApi, RelativeStorePathRefused) {
  std::string wim = makeWim(work_, "stay", 1, 4096, "9");
  std::string id = str(ParseBody(upload(wim, "name=Stay").body), "id");
  // Kept to compare the complete listing after the refused requests.
  const std::string before = admin("GET", "/api/v1/images").body;
  // The second value is the path as the error quotes it: trimmed, but not normalised, so "./store"
  // keeps its dot.
  const std::pair<std::string, std::string> cases[] = {
      {"relative/path", "relative/path"}, {" relative/path ", "relative/path"}, {"store", "store"},
      {"./store", "./store"}, {"../store", "../store"}};
  for (const auto& [path, shown] : cases) {
    // The rule holds for moving and for adopting alike.
    for (const char* migrate : {"false", "true"}) {
      const std::string body = R"({"path":")" + path + R"(","migrate":)" + migrate + "}";
      Reply r = admin("POST", "/api/v1/storage", {"--data", body});
      EXPECT_EQ(r.status, 400) << body;
      EXPECT_EQ(r.body, ErrorBody("image store path must be an absolute local or UNC path: \"" + shown + "\"")) << body;
    }
  }
  bj::value st = ParseBody(admin("GET", "/api/v1/storage").body);
  EXPECT_EQ(str(st, "path"), storeDir());
  EXPECT_EQ(str(st, "source"), "default");
  EXPECT_EQ(num(st, "image_count"), 1);
  EXPECT_EQ(admin("GET", "/api/v1/images").body, before);
  EXPECT_TRUE(fs::exists(storeDir() + "/images/" + id + ".wim"));
  // The settings file may exist for other reasons; what counts is that no image_store was saved in
  // it.
  EXPECT_FALSE(fs::exists(s_->dataDir() + "/config.json") &&
               ReadFile(s_->dataDir() + "/config.json").find("image_store") != std::string::npos);
}

// An upload whose body is still arriving holds the store: a move in the middle
// is refused, and every upload answered 201 stays listed and downloadable through
// the moves that follow.
TEST_F(ImagesApi, StoreMoveDuringUploadLosesNothing) {
  const std::string wim = makeWim(work_, "raced", 1, 4096, "9");
  const std::string bytes = ReadFile(wim);
  std::vector<std::string> uploaded;
  // Each round moves the library to a new folder, so the image of the first round goes through 20
  // moves by the end.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // curl reads the body from a pipe, so the test decides when the rest arrives.
    const std::string status = work_ + "/status";
    // "-T -" reads the body from standard input, and the empty Expect header keeps curl from
    // waiting for a 100 Continue. The reply body and the status code go to separate files, to be
    // read once curl has ended.
    std::string cmd = "curl -sk --max-time 120 -o " + work_ + "/reply -w '%{http_code}' -X POST -H 'Expect:' -H " +
                      "'Authorization: Bearer " + code_ + "' -T - '" +
                      s_->url("/api/v1/images?name=Raced%20" + std::to_string(round)) + "' > " + status;
    FILE* body = ::popen(cmd.c_str(), "w");
    ASSERT_NE(body, nullptr);
    const size_t half = bytes.size() / 2;
    ASSERT_EQ(std::fwrite(bytes.data(), 1, half, body), half);
    // Half of this small file fits into the stdio buffer; without the flush nothing might reach
    // curl, and the wait below would run out.
    std::fflush(body);
    // Ended uploads stay listed for a while, marked done.
    auto uploading = [&] {
      for (const auto& op : opsList()) {
        if (str(op, "kind") == "capture-upload" && !flag(op, "done")) return true;
      }
      return false;
    };
    // The move may be tried only once the server knows of the upload; before that it would have no
    // reason to refuse.
    EXPECT_TRUE(testsupport::WaitFor(uploading, std::chrono::minutes(1)));

    // The same request is sent twice, refused during the upload and accepted after it, so the
    // running upload is what makes the difference.
    const std::string moveBody = "{\"path\":\"" + work_ + "/store-" + std::to_string(round) + "\",\"migrate\":true}";
    Reply during = admin("POST", "/api/v1/storage", {"--data", moveBody});
    EXPECT_EQ(during.status, 409) << during.body;
    EXPECT_EQ(during.body, ErrorBody("cannot move the image store while uploads are running"));

    ASSERT_EQ(std::fwrite(bytes.data() + half, 1, bytes.size() - half, body), bytes.size() - half);
    // pclose ends the body by closing the pipe and waits for curl to exit, so both files are
    // complete when they are read.
    ASSERT_EQ(::pclose(body), 0);
    ASSERT_EQ(ReadFile(status), "201") << ReadFile(work_ + "/reply");
    uploaded.push_back(str(ParseBody(ReadFile(work_ + "/reply")), "id"));

    Reply after = admin("POST", "/api/v1/storage", {"--data", moveBody});
    ASSERT_EQ(after.status, 200) << after.body;
    bj::value listed = ParseBody(admin("GET", "/api/v1/images").body);
    ASSERT_TRUE(listed.is_array());
    std::vector<std::string> ids;
    for (const auto& img : listed.as_array()) ids.push_back(str(img, "id"));
    // Checks the images of the earlier rounds too, not just the newest, since a later move could
    // lose an older one.
    for (const auto& id : uploaded) {
      EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
    }
    EXPECT_EQ(tech("GET", "/api/v1/images/" + uploaded.back() + "/file").body, bytes);
  }
  // After the last move the contents are compared once more, because the listing alone would not
  // show a missing or damaged file.
  for (const auto& id : uploaded) EXPECT_EQ(tech("GET", "/api/v1/images/" + id + "/file").body, bytes) << id;
}

TEST_F(ImagesApi, LineageConfigReadsNeverSave) {
  EXPECT_EQ(admin("GET", "/api/v1/lineage-config").body, "{\"keep\":0}\n");
  const std::string bad = R"(body must be JSON: {"keep": N}  (0 = default 3, -1 = disabled))";
  struct Case {
    // Refused rows leave the setting alone. The last one is accepted in spite of the text behind
    // the object and leaves keep at 1, the value the HEAD check below starts from.
    std::string body;
    int status;
    std::string reply;
  } cases[] = {{R"({"keep":-2})", 400, ErrorBody("keep must be >= -1")},
               {R"({"keep":1.5})", 400, ErrorBody(bad)},
               {"nope", 400, ErrorBody(bad)},
               {R"({"keep":1} trailing)", 200, "{\"keep\":1,\"removed\":[]}\n"}};
  for (const auto& c : cases) {
    Reply r = admin("POST", "/api/v1/lineage-config", {"--data", c.body});
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  EXPECT_NE(s_->log().find("rollback retention set to keep=1 (0 existing snapshot(s) removed)"), std::string::npos);
  EXPECT_NE(ReadFile(s_->dataDir() + "/config.json").find("\"lineage_keep\": 1"), std::string::npos);

  // A HEAD carrying a body is a read.
  std::string cookie;
  {
    std::ifstream jar(jar_);
    std::string line;
    while (std::getline(jar, line)) {
      // In curl's cookie file the value follows the name after a tab. "corvane_session" and the
      // tab make 16 characters, so the value starts at `at` + 16.
      auto at = line.find("corvane_session\t");
      if (at != std::string::npos) cookie = line.substr(at + 16);
    }
  }
  ASSERT_FALSE(cookie.empty());
  const std::string body = R"({"keep":-1})";
  // Written by hand to send a HEAD with a body. The body asks for -1, so a server that treated the
  // request as a write would change the stored 1.
  std::string req = "HEAD /api/v1/lineage-config HTTP/1.1\r\nHost: localhost\r\nCookie: corvane_session=" + cookie +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body;
  // -quiet also keeps s_client from leaving at the end of its input, so the reply is still read;
  // "Connection: close" then ends the session.
  auto raw = RunTool({"openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(s_->port())}, req);
  EXPECT_EQ(raw.out.rfind("HTTP/1.1 200", 0), 0u) << raw.out;
  EXPECT_EQ(admin("GET", "/api/v1/lineage-config").body, "{\"keep\":1}\n");
  EXPECT_NE(ReadFile(s_->dataDir() + "/config.json").find("\"lineage_keep\": 1"), std::string::npos);
  // Going back to the default removes the entry from the settings file instead of storing a 0.
  EXPECT_EQ(admin("POST", "/api/v1/lineage-config", {"--data", R"({"keep":0})"}).body, "{\"keep\":0,\"removed\":[]}\n");
  EXPECT_EQ(ReadFile(s_->dataDir() + "/config.json").find("lineage_keep"), std::string::npos);
}

// The server runs in namespace a with pxe_interface set to its veth address; the
// broadcast reaches a receiver in namespace b, beside wakeonlan's packet for the
// same MAC sent to the same receiver.
TEST(WakeOnLan, PacketFromTheServerMatchesWakeonlan) {
  // Does without the fixture, because the server needs its own settings file before it starts and
  // must run inside a namespace.
  NetnsPair net;
  if (!net.ok()) GTEST_SKIP() << "network namespaces are not available";
  std::string data = TempDir("corvane-wake-") + "/data";
  fs::create_directories(data);
  WriteFile(data + "/config.json", "{\"pxe_interface\":\"" + net.ipA + "\"}");
  testsupport::SeedAdminPassword(data, "correct horse battery");
  // Listens on the loopback address of namespace a, which cannot be reached from outside; that is
  // why the curl calls below run under the same wrapper.
  ServerProcess s({}, data, {}, false, net.inA());
  ASSERT_TRUE(s.started());
  std::string jar = fs::path(data).parent_path().string() + "/cookies";
  auto admin = [&](const std::string& path, const std::string& body) {
    return Curl(s.url(path), {"-X", "POST", "-b", jar, "-c", jar, "--data", body}, net.inA());
  };
  ASSERT_EQ(admin("/api/v1/auth/login", R"({"password":"correct horse battery"})").status, 200);

  // Prints "ready" once the port is bound, then the sender's address and the payload in hex for
  // two packets. It gives up when none arrives for 20 seconds.
  const std::string receiver =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
      "s.setsockopt(socket.SOL_SOCKET,socket.SO_BROADCAST,1)\n"
      "s.bind(('0.0.0.0',9))\n"
      "s.settimeout(20)\n"
      "print('ready',flush=True)\n"
      "for _ in range(2):\n"
      "  d,a=s.recvfrom(2048)\n"
      "  print(a[0],d.hex(),flush=True)\n";
  std::vector<std::string> rx = net.inB();
  for (const char* a : {"python3", "-c"}) rx.push_back(a);
  rx.push_back(receiver);
  testsupport::ChildProgram got(rx);
  // The receiver prints its line once it is bound.
  ASSERT_TRUE(testsupport::WaitFor([&] { return got.out().starts_with("ready"); }, std::chrono::minutes(1)))
      << got.err();

  const std::string mac = "0A-1B-2C-3D-4E-5F";
  // Sent first and answered before wakeonlan starts, so the receiver should print the server's
  // packet ahead of the tool's.
  Reply sent = admin("/api/v1/wake", "{\"mac\":\"" + mac + "\"}");
  EXPECT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.body, "{\"mac\":\"0A-1B-2C-3D-4E-5F\",\"status\":\"sent\"}\n");
  std::vector<std::string> wol = net.inA();
  // The same MAC in lower case and with colons. The packets carry the bytes, not the spelling, so
  // they can still be equal.
  for (const std::string& a : {std::string("wakeonlan"), std::string("-i"), net.ipB, std::string("-p"), std::string("9"),
                               std::string("0a:1b:2c:3d:4e:5f")}) {
    wol.push_back(a);
  }
  run(wol);
  ProgramResult out = got.wait();
  std::istringstream lines(out.out);
  std::string ready, fromServer, ours, fromTool, theirs;
  // Reading by white space splits the output into "ready" and two pairs of address and payload.
  lines >> ready >> fromServer >> ours >> fromTool >> theirs;
  EXPECT_EQ(ready, "ready") << out.err;
  EXPECT_EQ(fromServer, net.ipA);
  // A magic packet is 6 bytes of ff and 16 copies of the 6-byte MAC: 6 + 96 = 102 bytes, or 204
  // hex digits. The first 12 digits are the ff bytes.
  EXPECT_EQ(ours.size(), 204u);
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(ours.substr(0, 12), "ffffffffffff");

  EXPECT_EQ(admin("/api/v1/wake", R"({"mac":" "})").body, ErrorBody(R"(body must be JSON: {"mac": "AA:BB:CC:DD:EE:FF"})"));
  // Five groups instead of six: the text is read as a MAC and refused, while the blank one above
  // counts as a missing field.
  EXPECT_EQ(admin("/api/v1/wake", R"({"mac":"00:11:22:33:44"})").body, ErrorBody("\"00:11:22:33:44\" is not a MAC address"));
  // A valid MAC but no cookie jar, so the 401 is about the login alone.
  EXPECT_EQ(Curl(s.url("/api/v1/wake"), {"-X", "POST", "--data", "{\"mac\":\"" + mac + "\"}"}, net.inA()).status, 401);
  fs::remove_all(fs::path(data).parent_path());
}

}  // namespace
}  // namespace corvane::testing
