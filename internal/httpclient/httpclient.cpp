/*
 * Runs outgoing HTTP exchanges and follows their redirects one hop at a time. The public calls
 * share Exchange and differ in the sink they give it: the caller's own, one that fills a string,
 * or one that writes a temporary file. Exchange checks the request, then works out address,
 * method, headers and body anew after each redirect until a reply is final. Failures are wrapped
 * with the method and origin but keep their cause chain, which ReachFailureText reads to give
 * advice.
 */
#include "internal/httpclient/httpclient.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdio>
#include <optional>

#include "internal/core/files.h"
#include "internal/core/temp_names.h"
#include "internal/core/text.h"
#include "internal/httpclient/transfer.h"
#include "internal/platform/file.h"
#include "internal/platform/fsops.h"

namespace corvane::httpclient {

namespace {

using Clock = std::chrono::steady_clock;

// "GET https://host" for error texts; the method alone when the address is unreadable.
std::string Where(std::string_view method, std::string_view url) {
  std::string o = Origin(url);
  return o.empty() ? std::string(method) : fmt::format("{} {}", method, o);
}

core::Error Named(std::string_view method, std::string_view url, core::Error cause) {
  // The text is built before the cause is moved into the new error; the other order would read a
  // moved-from object.
  std::string msg = fmt::format("httpclient: {}: {}", Where(method, url), cause.message());
  return core::Error::WithCause(std::move(msg), std::move(cause));
}

bool HttpScheme(boost::urls::url_view u) {
  return u.scheme_id() == boost::urls::scheme::http || u.scheme_id() == boost::urls::scheme::https;
}

// The address as the next hop sends it, or why it cannot be one.
core::Result<std::string> CheckAddress(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return core::Fail(core::Error("address is not an absolute URL"));
  if (!HttpScheme(*u)) return core::Fail(core::Error(ErrSchemeNotAllowed));
  if (u->encoded_host().empty()) return core::Fail(core::Error("address has no host"));
  // Tested here so that the first address and every redirect target are both covered before
  // anything is sent to them.
  if (InvalidHost(url)) {
    return core::Fail(core::Wrapf(core::Error(ErrReservedName), "the name {} is reserved and never exists (.invalid)",
                                  core::AsciiLower(u->encoded_host())));
  }
  boost::urls::url out(*u);
  out.remove_fragment();
  return std::string(out.buffer());
}

std::string HostOf(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  return u ? core::AsciiLower(u->encoded_host()) : std::string();
}

// Credentials go only to the host they were meant for.
void DropCredentials(httpd::Headers& h) {
  for (std::string_view name : {"Authorization", "Proxy-Authorization", "Cookie", "Cookie2"}) h.Del(name);
}

core::Status StopOrFail(const BodyLimit& limit, int64_t have, std::string_view data, std::string& body,
                        bool& truncated) {
  // With a cap of 10 and 8 bytes held, room is 2: a piece of 2 still fits and is no truncation,
  // while a piece of 5 either fails or leaves its first 2 bytes and sets truncated.
  int64_t room = limit.maxBytes - have;
  if (static_cast<int64_t>(data.size()) <= room) {
    body.append(data);
    return core::Ok();
  }
  if (!limit.truncate) return core::Fail(core::Wrapf(core::Error(ErrBodyTooLarge), "reply body exceeds {} bytes",
                                                     limit.maxBytes));
  // The lower bound of zero matters for a negative cap, where the cast would otherwise give a huge
  // length.
  body.append(data.substr(0, static_cast<size_t>(std::max<int64_t>(room, 0))));
  truncated = true;
  // A sink can end the exchange only by returning an error, so a wanted stop has a mark of its
  // own.
  return core::Fail(core::Error(detail::errStopReading));
}

// One exchange with its redirects. Errors of the sink come back unchanged unless
// `nameSinkErrors` asks for the method and the address in front of them.
core::Result<ResponseHead> Exchange(const Options& opts, const core::Context& ctx, const Request& req,
                                    const BodySink& sink, bool nameSinkErrors) {
  // Fixed once before the loop, so all hops share one deadline and a redirect does not restart the
  // clock.
  std::optional<Clock::time_point> deadline;
  if (opts.timeout.count() > 0) deadline = Clock::now() + opts.timeout;

  auto first = CheckAddress(req.url);
  if (!first) {
    core::Error e = std::move(first).error();
    // A reserved name keeps its own mark. Other faults of the first address, a forbidden scheme
    // among them, become ErrInvalidRequest with the reason kept as text.
    if (e.is(ErrReservedName)) return core::Fail(Named(req.method, req.url, std::move(e)));
    return core::Fail(Named(req.method, req.url, core::Wrapf(core::Error(ErrInvalidRequest), "{}", e.message())));
  }
  if (req.method.empty() || !detail::ValidHeaderField(req.method, "")) {
    return core::Fail(Named(req.method, req.url, core::Wrapf(core::Error(ErrInvalidRequest), "bad method")));
  }
  for (const auto& [name, value] : req.headers.Entries()) {
    if (!detail::ValidHeaderField(name, value)) {
      return core::Fail(Named(req.method, req.url,
                              core::Wrapf(core::Error(ErrInvalidRequest), "bad header field {}", core::Quote(name))));
    }
  }

  std::string method = req.method;
  std::string url = *first;
  // Working copies, since redirects change them while the caller's request stays const.
  httpd::Headers headers = req.headers;
  std::string body = req.body;
  const std::string firstHost = HostOf(url);

  for (int redirects = 0;; ++redirects) {
    detail::Hop hop{.method = method, .url = url, .headers = &headers, .body = &body, .opts = &opts,
                    .deadline = deadline};
    detail::HopReply reply;
    if (auto st = detail::RunHop(ctx, hop, sink, reply); !st) {
      // stream promises its caller the sink's error unchanged; send and download ask for it to be
      // named.
      if (reply.sinkFailed && !nameSinkErrors) return core::Fail(std::move(st).error());
      return core::Fail(Named(method, url, std::move(st).error()));
    }
    if (!reply.redirect) return std::move(reply.head);

    auto ref = boost::urls::parse_uri_reference(reply.location);
    boost::urls::url next;
    if (!ref || !boost::urls::resolve(boost::urls::url_view(url), *ref, next)) {
      return core::Fail(Named(method, url, core::Error("redirect to a malformed Location")));
    }
    // Tested ahead of CheckAddress so that a forbidden scheme keeps its mark; the last branch
    // below reports other failures as a missing host.
    if (!HttpScheme(next)) {
      return core::Fail(Named(method, url, core::Wrapf(core::Error(ErrSchemeNotAllowed),
                                                       "redirect to {}: only http and https are allowed",
                                                       core::AsciiLower(next.scheme()))));
    }
    auto to = CheckAddress(next.buffer());
    if (!to) {
      core::Error e = std::move(to).error();
      if (e.is(ErrReservedName)) {
        return core::Fail(Named(method, url, core::Wrapf(e, "redirect to {}: {}", Origin(next.buffer()), e.message())));
      }
      return core::Fail(Named(method, url, core::Error("redirect to an address without a host")));
    }
    // The counter starts at 0, so ten redirects are followed and an eleventh fails here, before
    // checkRedirect is asked about it.
    if (redirects >= kMaxRedirects) return core::Fail(Named(method, url, core::Error(ErrTooManyRedirects)));

    // 301, 302 and 303 go on as GET without a body (HEAD stays HEAD); 307 and 308
    // repeat the request as it was.
    int status = reply.head.status;
    if (status == 301 || status == 302 || status == 303) {
      if (method != "GET" && method != "HEAD") method = "GET";
      body.clear();
      // These fields describe the body just dropped and would be wrong on a request without one.
      for (std::string_view name : {"Content-Type", "Content-Length", "Content-Encoding"}) headers.Del(name);
    }
    // The fields are deleted from the working copy, so a later redirect back to the first host
    // does not bring them back.
    if (HostOf(*to) != firstHost) DropCredentials(headers);

    if (opts.checkRedirect) {
      // Built after the changes above, so the callback sees the method the next request will use.
      // The number counts from 1.
      RedirectHop h{.from = url, .to = *to, .status = status, .method = method, .number = redirects + 1};
      if (auto s = opts.checkRedirect(h); !s) {
        core::Error e = std::move(s).error();
        return core::Fail(Named(method, url, core::Wrapf(e, "redirect to {}: {}", Origin(*to), e.message())));
      }
    }
    url = std::move(*to);
  }
}

}  // namespace

// Matches "invalid" itself and names below it, with or without trailing dots: "x.invalid." counts,
// "notinvalid" does not.
bool InvalidHost(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority()) return false;
  std::string host = core::AsciiLower(u->encoded_host());
  while (host.ends_with('.')) host.pop_back();
  return host == "invalid" || host.ends_with(".invalid");
}

std::string Origin(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority()) return {};
  // Taking only host and port leaves out a user name and password written in the address, as well
  // as path and query.
  return fmt::format("{}://{}", core::AsciiLower(u->scheme()), core::AsciiLower(u->encoded_host_and_port()));
}

std::string ReachFailureText(const core::Error& e, std::string_view url) {
  std::string host;
  if (auto u = boost::urls::parse_uri(url); u && u->has_authority()) host = core::AsciiLower(u->encoded_host());
  if (host.empty()) host = "the server";
  if (e.is(ErrReservedName)) {
    return fmt::format("the name {} is a placeholder that never exists (.invalid) - enter the real address", host);
  }
  if (e.is(ErrNameNotResolved)) {
    return fmt::format("the name {} does not resolve - check this server's DNS settings and its internet access", host);
  }
  if (e.is(ErrCannotConnect)) {
    return fmt::format("no connection to {} could be made - check this server's internet access, its firewall and "
                       "any proxy it must use",
                       host);
  }
  if (e.is(ErrTLSFailed)) {
    // The transfer library's own words sit just above the mark in the chain.
    std::string why;
    // Keeps the message of the last error but one. In a chain of wrapper, library error and mark,
    // that is the library error. If the mark stands alone, why stays empty and the brackets are
    // left out.
    for (const core::Error* c = &e; c != nullptr && c->cause() != nullptr; c = c->cause()) {
      if (c->cause()->cause() == nullptr) why = c->message();
    }
    return fmt::format("the secure connection to {} failed{} - check this server's clock, the certificate the "
                       "server presents and any proxy that inspects https traffic",
                       host, why.empty() ? "" : " (" + why + ")");
  }
  if (e.is(ErrTimeout)) {
    return fmt::format("{} did not answer in time - check this server's internet access and try again later", host);
  }
  return {};
}

Client::Client(Options opts) : opts_(std::move(opts)) {}

core::Result<ResponseHead> Client::stream(const core::Context& ctx, const Request& req, const BodySink& sink) const {
  return Exchange(opts_, ctx, req, sink, false);
}

core::Result<Response> Client::send(const core::Context& ctx, const Request& req, BodyLimit limit) const {
  Response resp;
  BodySink sink;
  sink.onHead = [&](const ResponseHead& head) -> core::Status {
    // Assigns only the head part of the response and leaves body and truncated alone.
    static_cast<ResponseHead&>(resp) = head;
    // A reply to HEAD announces the length of a body it does not carry.
    if (!limit.truncate && req.method != "HEAD" && head.contentLength > limit.maxBytes) {
      return core::Fail(core::Wrapf(core::Error(ErrBodyTooLarge), "reply body of {} bytes exceeds {} bytes",
                                    head.contentLength, limit.maxBytes));
    }
    return core::Ok();
  };
  sink.onData = [&](std::string_view data) -> core::Status {
    return StopOrFail(limit, static_cast<int64_t>(resp.body.size()), data, resp.body, resp.truncated);
  };
  ASSIGN_OR_RETURN(ResponseHead head, Exchange(opts_, ctx, req, sink, true));
  // The body was already collected by onData, so again only the head part is replaced.
  static_cast<ResponseHead&>(resp) = std::move(head);
  return resp;
}

core::Result<ResponseHead> Client::download(const core::Context& ctx, const Request& req, const std::string& path,
                                            const DownloadOptions& opts) const {
  // "a/b.bin" splits into "a" and "b.bin", "/b.bin" into "/" and "b.bin", and a bare name gets
  // ".". The temporary file is made in that same folder, so the final rename does not cross file
  // systems.
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // An empty path or one ending in a slash names no file.
  if (base.empty()) {
    return core::Fail(Named(req.method, req.url, core::Wrapf(core::Error(ErrInvalidRequest), "no file name in {}",
                                                             core::Quote(path))));
  }

  std::optional<core::TempFile> tmp;
  // Does nothing until onHead has made the file, so failures before that point can call it too. A
  // negative fd means the descriptor is already closed and only the file is left to remove.
  auto discard = [&] {
    if (!tmp) return;
    if (tmp->fd >= 0) (void)platform::CloseFile(tmp->fd, tmp->path);
    (void)platform::RemoveFile(tmp->path);
    tmp.reset();
  };
  int64_t received = 0;
  int64_t total = 0;
  BodySink sink;
  sink.onHead = [&](const ResponseHead& head) -> core::Status {
    // Other statuses fail before the temporary file exists, so an error page never lands on disk.
    if (head.status != 200) {
      return core::Fail(core::Wrapf(core::Error(ErrUnexpectedStatus), "unexpected status {}", head.statusText)
                            .WithPayload(StatusError{.status = head.status, .statusText = head.statusText}));
    }
    if (opts.maxBytes > 0 && head.contentLength > opts.maxBytes) {
      return core::Fail(core::Wrapf(core::Error(ErrBodyTooLarge), "reply body of {} bytes exceeds {} bytes",
                                    head.contentLength, opts.maxBytes));
    }
    if (opts.admitHead) TRY(opts.admitHead(head));
    ASSIGN_OR_RETURN(core::TempFile t, core::CreateTemp(dir, base + std::string(core::temps::kPackagePart)));
    tmp = std::move(t);
    total = std::max<int64_t>(head.contentLength, 0);
    if (opts.progress) opts.progress(0, total);
    return core::Ok();
  };
  sink.onData = [&](std::string_view data) -> core::Status {
    // Tested before writing: with a cap of 100 and 90 received, a piece of 20 is refused whole.
    if (opts.maxBytes > 0 && received + static_cast<int64_t>(data.size()) > opts.maxBytes) {
      return core::Fail(core::Wrapf(core::Error(ErrBodyTooLarge), "reply body exceeds {} bytes", opts.maxBytes));
    }
    if (opts.admitBytes) TRY(opts.admitBytes(data.size()));
    TRY(core::WriteAll(tmp->fd, data, tmp->path));
    // Runs after the write succeeded, so a digest built here covers just the bytes handed to the
    // file.
    if (opts.observe) opts.observe(data);
    received += static_cast<int64_t>(data.size());
    if (opts.progress) opts.progress(received, total);
    return core::Ok();
  };

  auto head = Exchange(opts_, ctx, req, sink, true);
  if (!head) {
    discard();
    return head;
  }
  if (!tmp) {
    // A HEAD request has no body to keep.
    return core::Fail(Named(req.method, req.url, core::Wrapf(core::Error(ErrInvalidRequest), "nothing to download")));
  }
  int fd = tmp->fd;
  // The descriptor is closed below whatever happens, and the -1 keeps discard from closing it a
  // second time.
  tmp->fd = -1;
  // On disk before it takes its name: a list that names it may be saved next.
  auto flushed = platform::FlushFile(fd, tmp->path);
  // Closed even when the flush failed, so the descriptor does not leak. If both fail, the flush
  // error is reported because it came first.
  auto closed = platform::CloseFile(fd, tmp->path);
  if (!closed || !flushed) {
    core::Error e = flushed ? closed.error() : flushed.error();
    discard();
    return core::Fail(Named(req.method, head->url, std::move(e)));
  }
  // The check sees a complete, flushed and closed file still under its temporary name, so a
  // refusal leaves the target untouched. Its error is returned without method or address.
  if (opts.check) {
    if (auto ok = opts.check(tmp->path); !ok) {
      discard();
      return core::Fail(ok.error());
    }
  }
  // The target changes only in this step; every failure before it leaves an existing file at path
  // as it was.
  if (auto moved = platform::ReplaceFile(tmp->path, path); !moved) {
    discard();
    return core::Fail(Named(req.method, head->url, moved.error()));
  }
  tmp.reset();
  return head;
}

}  // namespace corvane::httpclient
