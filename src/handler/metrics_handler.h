// The /metrics handler: gathers the registry afresh on every request, keeps
// the families asked for by "name[]", encodes them in the negotiated format
// and gzips them when the client asks for it.
#pragma once

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "gzip_pool.h"
#include "http_message.h"
#include "registry.h"

class MetricsHandler : public HttpHandler {
 public:
  // Fills a snapshot afresh and finishes it.
  using GatherFn = std::function<MaybeError(Snapshot*)>;

  // `reg` must outlive the handler.
  explicit MetricsHandler(const Registry& reg);
  explicit MetricsHandler(GatherFn gather);

  // Thread-safe: nothing is shared between requests but the compressors.
  HttpResponse serve(const HttpRequest& req) override;

 private:
  GatherFn gather_;
  GzipPool gzip_;
  // The last whole exposition's size, so the next body is allocated once.
  std::atomic<size_t> bodyHint_{0};
};

// Every value of the query parameter `key`, the query read as web servers
// do: pairs split on "&", "+" as a space, %XX decoded. A pair with ";" or a
// malformed escape is ignored.
std::vector<std::string> queryValues(std::string_view target, std::string_view key);
