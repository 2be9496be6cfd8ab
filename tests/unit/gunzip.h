// Test helper: the plain text of one complete gzip stream.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "inflate.h"

inline std::string gunzip(const std::string& in) {
  Inflated r = inflateGzip(in);
  EXPECT_EQ(r.status, Z_STREAM_END) << "not one complete gzip stream";
  EXPECT_EQ(r.left, 0u) << "bytes after the gzip stream";
  return r.text;
}
