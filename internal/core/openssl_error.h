#pragma once
// The text of OpenSSL's errors, for the messages of the components that use it.

#include <string>

namespace corvane::core {

// The text of the earliest error on this thread's OpenSSL error queue; the queue is
// cleared. Empty when it holds none.
std::string TakeOpenSSLError();

}  // namespace corvane::core
