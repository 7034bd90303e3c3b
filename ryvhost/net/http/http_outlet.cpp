#include "ryvhost/net/http/http_outlet.h"

#include <string>

#include "ryvhost/net/http/http_api.h"
#include "ryvhost/net/http/http_server.h"

namespace ryvhost {
namespace {

class HttpOutlet : public Outlet {
 public:
  HttpOutlet(OutletContext& context, std::unique_ptr<HttpApi> api,
             std::unique_ptr<HttpServer> server)
      : api_(std::move(api)), server_(std::move(server)) {
    for (const std::string& a : server_->addresses())
      where_ += (where_.empty() ? "http://" : ", http://") + a + "/";
    context.log.line(Priority::info,
                     "dashboard on " + where_ + " (metrics at /metrics, JSON under /api/v1/)");
  }

  std::vector<OutletAddress> addresses() const override {
    return {{"dashboard " + where_, OutletAddress::Kind::address}};
  }
  void finish(std::chrono::milliseconds) override { server_.reset(); }

 private:
  std::unique_ptr<HttpApi> api_;
  std::unique_ptr<HttpServer> server_;
  std::string where_;
};

}  // namespace

std::unique_ptr<Outlet> start_http_outlet(OutletContext& context) {
  const std::optional<HttpConfig>& config = context.config.http;
  if (!config) return nullptr;
  auto api = std::make_unique<HttpApi>(context.units, context.history, &context.history_reads,
                                       context.wall);
  api->show_turns_of(context.loop);
  std::unique_ptr<HttpServer> server = listen_or_skip(
      "HTTP server", config->required, context.log,
      [&] { return std::make_unique<HttpServer>(*config, *api, context.loop, context.log); });
  if (!server) return nullptr;
  return std::make_unique<HttpOutlet>(context, std::move(api), std::move(server));
}

}  // namespace ryvhost
