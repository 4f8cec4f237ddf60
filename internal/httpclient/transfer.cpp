/*
 * Sends one request through a libcurl easy handle that a private multi handle drives on the
 * calling thread, so that cancellation or the hop's deadline can break off the wait. While it
 * runs, libcurl hands each header line to OnHeader and the body piece by piece to OnData. Both
 * work on one State on RunHop's stack: OnHeader gathers the fields and, at the blank line that
 * ends the final head, fills the HopReply and shows it to the sink; OnData then passes the body
 * on. A callback can only abort the transfer, so it leaves the reason in State, and RunHop looks
 * there before it trusts libcurl's result code.
 */
#include "internal/httpclient/transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/core/text.h"

namespace corvane::httpclient::detail {

namespace {

using Clock = std::chrono::steady_clock;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds ASCII upper case to lower ('A' 0x41 becomes 'a' 0x61). Only letters
  // land in a..z this way, and bytes from 0x80 up keep their high bit and fail.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the callbacks of one transfer share with the loop that drives it.
struct State {
  const BodySink* sink = nullptr;
  HopReply* out = nullptr;
  bool headDone = false;
  bool stopped = false;  // reading ended on purpose (a redirect, or the sink had enough)
  std::vector<std::pair<std::string, std::string>> fields;  // of the reply being read
  std::optional<core::Error> sinkErr;
};

// "HTTP/1.1 404 Not Found" -> 404, "404 Not Found".
bool ParseStatusLine(std::string_view line, int& code, std::string& text) {
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view rest = line.substr(sp + 1);
  if (rest.size() < 3) return false;
  int c = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return false;
    c = c * 10 + (rest[i] - '0');
  }
  code = c;
  text = std::string(rest);
  return true;
}

// Gives -1 for an empty value or one that is not all digits. With at most 18 digits the largest
// result is 999,999,999,999,999,999, which fits an int64_t, so the loop needs no overflow check.
int64_t ParseLength(std::string_view v) {
  v = core::TrimSpace(v);
  if (v.empty() || v.size() > 18) return -1;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string FormatDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

bool IsRedirectStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// Returning anything but `len` makes libcurl abort with CURLE_WRITE_ERROR. The line comes with a
// length and no terminating NUL. Fields wait in `fields` until the blank line, because a folded
// line may still extend the last one.
size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
  auto* st = static_cast<State*>(ud);
  size_t len = size * n;
  if (st->headDone) return len;  // trailers
  std::string_view line(p, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  ResponseHead& head = st->out->head;
  if (core::HasPrefix(line, "HTTP/")) {
    // A new reply: the first, or the final one after "100 Continue".
    st->fields.clear();
    if (!ParseStatusLine(line, head.status, head.statusText)) return 0;
    return len;
  }
  if (line.empty()) {
    // The end of an interim head: headDone stays false, so the next status line starts afresh.
    if (head.status >= 100 && head.status < 200) return len;
    st->headDone = true;
    for (auto& [k, v] : st->fields) head.headers.Add(k, v);
    st->fields.clear();
    head.contentLength = ParseLength(head.headers.Get("Content-Length"));
    std::string loc = head.headers.Get("Location");
    // A redirect status without a Location is an ordinary reply and goes to the sink. With one,
    // onHead is skipped, and OnData ends the transfer if a body follows.
    if (IsRedirectStatus(head.status) && !loc.empty()) {
      st->out->redirect = true;
      st->out->location = std::move(loc);
      return len;
    }
    if (st->sink->onHead) {
      auto s = st->sink->onHead(head);
      if (!s) {
        // Unlike in OnData, errStopReading gets no special treatment here: whatever error onHead
        // returns fails the hop.
        st->sinkErr = std::move(s).error();
        return 0;
      }
    }
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation of the previous field.
    if (!st->fields.empty()) {
      std::string& v = st->fields.back().second;
      v += ' ';
      v += core::TrimSpace(line);
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  st->fields.emplace_back(std::string(line.substr(0, colon)), std::string(core::TrimSpace(line.substr(colon + 1))));
  return len;
}

size_t OnData(char* p, size_t size, size_t n, void* ud) {
  auto* st = static_cast<State*>(ud);
  size_t len = size * n;
  if (!st->headDone || st->out->redirect) {
    // Aborting spares the download of a redirect's body; the flag lets RunHop tell this from a
    // real write error.
    st->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // Without onData the body is still read to its end and dropped.
  if (!st->sink->onData) return len;
  auto s = st->sink->onData(std::string_view(p, len));
  if (!s) {
    if (s.error().is(errStopReading)) {
      st->stopped = true;
    } else {
      st->sinkErr = std::move(s).error();
    }
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

// Lets a context's cancellation wake the poll loop from another thread, and never
// touches the multi handle once the loop let go of it.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
};

std::string CurlText(CURLcode rc, const char* errbuf) {
  std::string_view msg = core::TrimSpace(errbuf);
  return msg.empty() ? std::string(curl_easy_strerror(rc)) : std::string(msg);
}

// The transfer's failure, marked when the server was never reached, so that callers
// can word it for an administrator.
core::Error CurlError(CURLcode rc, const char* errbuf) {
  const core::ErrorValue* reach = nullptr;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      reach = &ErrNameNotResolved;
      break;
    case CURLE_COULDNT_CONNECT:
      reach = &ErrCannotConnect;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      reach = &ErrTLSFailed;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      reach = &ErrTimeout;
      break;
    default:
      break;
  }
  // Codes not listed above stay unmarked. For the others the text is still libcurl's and the mark
  // travels as the cause.
  if (reach == nullptr) return core::Error(CurlText(rc, errbuf));
  return core::Error::WithCause(CurlText(rc, errbuf), core::Error(*reach));
}

}  // namespace

bool ValidHeaderField(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  for (unsigned char c : value) {
    // CR or LF would end the field's line early, and a NUL would cut it short where it is passed
    // on as a C string.
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Blocks until the exchange ends. The pointers in `hop` must be set and what they point to must
// outlive the call.
core::Status RunHop(const core::Context& ctx, const Hop& hop, const BodySink& sink, HopReply& out) {
  TRY(ctx.err());
  GlobalInit();
  out = HopReply{};
  out.head.url = hop.url;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return core::Fail(core::Error("cannot start libcurl"));
  CURL* e = easy.get();
  const Options& opts = *hop.opts;

  State st;
  st.sink = &sink;
  st.out = &out;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // Headers: the caller's, a User-Agent unless given, and no "Expect: 100-continue".
  curl_slist* raw = nullptr;
  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto append = [&](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(raw, line.c_str());
    if (next == nullptr) return false;
    raw = next;
    // curl_slist_append returns the same head once the list has an element. Without the release,
    // reset would free the very list it is being given.
    list.release();
    list.reset(raw);
    return true;
  };
  bool haveUA = false;
  for (const auto& [name, value] : hop.headers->Entries()) {
    if (core::AsciiEqualFold(name, "User-Agent")) haveUA = true;
    // libcurl drops "Name:" with nothing after it; "Name;" sends an empty value.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) return core::Fail(core::Error("out of memory"));
  }
  if (!haveUA && !opts.userAgent.empty()) append("User-Agent: " + opts.userAgent);
  append("Expect:");

  curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for time-outs, which does not suit a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // This is the lowest version accepted; TLS 1.3 can still be negotiated.
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts.caFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, opts.caFile.c_str());
    // Turns off the default certificate directory, so that the given file replaces it instead of
    // adding to it.
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
#ifdef _WIN32
  // Windows has no bundle file: its own certificate store is the trust there.
  if (opts.caFile.empty()) curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  // Larger reads than the 16 KiB default: fewer callbacks and writes per download.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 128L * 1024);
  // Otherwise a proxy's reply to CONNECT would reach OnHeader, and its blank line would set
  // headDone before the server's own head came.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);

  if (hop.method == "GET" && hop.body->empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // Also the way for a GET with a body and for methods such as PUT or DELETE: set up as a POST,
    // with only the method's name replaced below.
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
    // libcurl does not copy these bytes, so the body must stay unchanged until the transfer is
    // over. The explicit size lets it contain NULs.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, hop.body->data());
    if (hop.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) return core::Fail(core::Error("cannot start libcurl"));
  auto waker = std::make_shared<Waker>();
  waker->multi = multi.get();
  // curl_multi_wakeup may be called from another thread, and a wake-up that comes before the poll
  // makes the next poll return at once. The callback shares ownership of the Waker, so a late run
  // still finds it alive.
  uint64_t cb = ctx.onDone([waker] {
    std::lock_guard lk(waker->mu);
    if (waker->multi != nullptr) curl_multi_wakeup(waker->multi);
  });

  std::optional<core::Error> loopErr;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      loopErr = core::Error(curl_multi_strerror(mc));
      break;
    }
    // Tested before the context and the deadline: a transfer that finished in this round counts,
    // even if time ran out meanwhile.
    if (running == 0) break;
    if (auto s = ctx.err(); !s) {
      loopErr = std::move(s).error();
      break;
    }
    long waitMs = 1000;
    if (hop.deadline) {
      // Rounded up, so 0.4 ms left gives a wait of 1 ms and not a time-out reported early. With
      // 2,500 ms left the wait is capped at 1,000; with 250 left it is 250.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*hop.deadline - Clock::now()).count();
      if (left <= 0) {
        loopErr = core::Wrapf(core::Error(ErrTimeout), "exchange exceeded the time-out of {}",
                              FormatDuration(opts.timeout));
        break;
      }
      waitMs = std::min<long>(waitMs, static_cast<long>(left));
    }
    mc = curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(waitMs), nullptr);
    if (mc != CURLM_OK) {
      loopErr = core::Error(curl_multi_strerror(mc));
      break;
    }
  }
  ctx.removeCallback(cb);
  {
    // Waits for a callback that is in the middle of its wake-up; one that comes later finds null.
    // This must happen before the multi handle is destroyed.
    std::lock_guard lk(waker->mu);
    waker->multi = nullptr;
  }

  CURLcode rc = CURLE_OK;
  bool finished = false;
  int left = 0;
  // The result has to be read before the handle is removed, since removal discards its message.
  while (CURLMsg* m = curl_multi_info_read(multi.get(), &left)) {
    if (m->msg == CURLMSG_DONE && m->easy_handle == e) {
      rc = m->data.result;
      finished = true;
    }
  }
  curl_multi_remove_handle(multi.get(), e);

  // The sink's error comes first: the abort it caused also shows up as CURLE_WRITE_ERROR, which
  // would hide the real reason.
  if (st.sinkErr) {
    out.sinkFailed = true;
    return core::Fail(std::move(*st.sinkErr));
  }
  if (loopErr) return core::Fail(std::move(*loopErr));
  if (!finished) return core::Fail(core::Error("transfer ended without a result"));
  if (rc == CURLE_WRITE_ERROR && st.stopped) return core::Ok();
  if (rc != CURLE_OK) return core::Fail(CurlError(rc, errbuf));
  if (!st.headDone) return core::Fail(core::Error("connection closed before a complete reply"));
  return core::Ok();
}

}  // namespace corvane::httpclient::detail
