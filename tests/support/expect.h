// Helpers that compare the exact error text, never just "it failed".
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "base/error.h"

namespace tovik::test {

// The outermost message, or "<ok>" when the result succeeded.
template <class T>
std::string message_of(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

// The whole chain on one line, or "<ok>".
template <class T>
std::string chain_of(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().one_line();
}

}  // namespace tovik::test
