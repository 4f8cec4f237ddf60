/*
 * Reads the oldest queued code before emptying the queue, so leftovers cannot surface in later
 * messages.
 */
#include "internal/core/openssl_error.h"

#include <openssl/err.h>

namespace corvane::core {

std::string TakeOpenSSLError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return {};
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace corvane::core
