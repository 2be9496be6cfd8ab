// The /metrics handler: a fresh gather per request, encoded as the client asks.
// It keeps the families named by "name[]" (all when there is none), encodes
// them in the negotiated format and gzips them when the client asks for it
// (or sends them uncompressed when no compressor can be had).
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "gzip.h"
#include "http_message.h"
#include "registry.h"

class MetricsHandler : public HttpHandler {
 public:
  // Fills a snapshot afresh and finishes it.
  using GatherFn = std::function<MaybeError(Snapshot*)>;

  // `reg` must outlive the handler.
  explicit MetricsHandler(const Registry& reg);
  explicit MetricsHandler(GatherFn gather);

  // Called on the server's one thread, one request after another: the
  // compressor is shared between requests without a lock.
  HttpResponse serve(const HttpRequest& req) override;

 private:
  GatherFn gather_;
  Gzip gzip_;
  // The last whole exposition's size, so the next body is allocated once;
  // like the compressor, only the server's thread touches it.
  size_t bodyHint_ = 0;
};

// Every value of the query parameter `key`, the query read as web servers
// do: pairs split on "&", "+" as a space, %XX decoded. A pair with ";" or a
// malformed escape is ignored.
std::vector<std::string> queryValues(std::string_view target, std::string_view key);
