// What the HTTPS client's tests share.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "quandrivel/https.hpp"

namespace orvellan::testing {

// The row of the failure a request ends with; a request that succeeds is a
// test failure.
inline quandrivel::https::Failure failure_of(const std::function<void()>& request) {
  try {
    request();
  } catch (const quandrivel::https::RequestFailed& e) {
    return e.failure();
  }
  ADD_FAILURE() << "the request did not fail";
  return quandrivel::https::Failure::Connection;
}

}  // namespace orvellan::testing
