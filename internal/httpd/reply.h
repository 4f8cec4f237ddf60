#pragma once
// The reply writer of a connection: the status line and headers, a body sent with
// its Content-Length, chunked or until the close, "100 Continue", files by
// sendfile on plain HTTP. Not part of httpd's interface.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/httpd/httpd.h"
#include "internal/httpd/stream.h"

namespace corvane::httpd::detail {

class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Stream& s, bool head, bool http11) : s_(s), head_(head), http11_(http11) {}

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  core::Result<size_t> Write(std::string_view data) override;
  core::Result<int64_t> ReadFrom(Reader& src, const Progress& progress) override;
  core::Status Flush() override;

  // "100 Continue" goes out before anything of the reply.
  core::Status sendContinue();
  // Ends the reply after the handler returned. False when the connection must close.
  bool finish();
  // Drops the unsent reply after a handler fault; false when some of it went out.
  bool reset();

  bool committed() const { return committed_; }
  bool failed() const { return err_.has_value(); }
  void setCloseAfter() { closeAfter_ = true; }
  bool closeAfter() const { return closeAfter_; }
  int status() const { return status_; }

 private:
  core::Result<int64_t> copyFrom(Reader& src, const Progress& progress);
  core::Error fail(core::Error e);
  // Commits the reply while it goes on, with the body bytes held back so far.
  core::Status start();
  void commit(bool final);
  core::Status sendBody(std::string_view data);
  core::Status flushOut();

  Stream& s_;
  bool head_;
  bool http11_;
  Headers header_, sent_;
  bool wroteHeader_ = false;
  bool committed_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  int status_ = 0;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string pending_;  // body bytes held back until the reply is committed
  std::string out_;      // bytes ready for the socket
  std::optional<core::Error> err_;
};

// Writes a whole error reply on a connection that closes after it.
void WriteConnError(Stream& s, int code, std::string_view text);

}  // namespace corvane::httpd::detail
