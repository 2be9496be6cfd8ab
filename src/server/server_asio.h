// Asio for the server's own files, and the names they use of it. Only the
// files that need Asio include this: each one costs seconds of build time.
#pragma once

// <utility> first: Asio's awaitable uses std::exchange without including it.
#include <utility>

// Under sanitizers GCC warns inside Asio's fences, which TSan cannot model.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#include <boost/asio.hpp>
#pragma GCC diagnostic pop

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using error_code = boost::system::error_code;
