#pragma once
// A sink over Boost.JSON's event parser with a handler of the caller's own, for
// readers that bind a record as the text goes by. Like every sink, it is written
// into only by a Feeder (DecodeInto, ParseInto).

#include <utility>

#include <boost/json/basic_parser_impl.hpp>

#include "internal/core/json.h"

namespace corvane::core::json {

template <class Handler>
class HandlerSink : public ValueSink {
 public:
  template <class... Args>
  explicit HandlerSink(const boost::json::parse_options& opts, Args&&... args)
      : p_(opts, std::forward<Args>(args)...) {}
  bool done() const final { return p_.done(); }

 protected:
  size_t writeSome(const char* data, size_t size, boost::system::error_code& ec) final {
    return p_.write_some(true, data, size, ec);
  }
  void finish(boost::system::error_code& ec) final {
    if (!p_.done()) p_.write_some(false, nullptr, 0, ec);
  }

 private:
  boost::json::basic_parser<Handler> p_;
};

}  // namespace corvane::core::json
