// The route table, the trailing-slash redirects and 404, and the run of a middleware chain.

#include "platform/http/router.hpp"

#include <fmt/format.h>

namespace velto::http::detail {

namespace {

// The same path with a trailing slash added, or taken away.
std::string other_path(std::string_view path) {
  if (path.size() > 1 && path.back() == '/') return std::string(path.substr(0, path.size() - 1));
  return std::string(path) + '/';
}

net::awaitable<void> not_found(Context& ctx) {
  ctx.text(404, "text/plain", "404 page not found");
  co_return;
}

// The answer of a request whose path is registered the other way round (see Router::route):
// 301 with a small page for GET, 307 otherwise; the query goes along.
net::awaitable<void> redirect(Context& ctx) {
  std::string location = other_path(ctx.path());
  std::string_view target = ctx.request().target();
  std::size_t query = target.find('?');
  if (query != std::string_view::npos) location.append(target.substr(query));
  ctx.header("Location", location);
  if (ctx.request().method_string() == "GET")
    ctx.text(301, "text/html; charset=utf-8",
             fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", location));
  else
    ctx.text(307, {}, {});
  co_return;
}

const Handler kNotFound = not_found;
const Handler kRedirect = redirect;

}  // namespace

std::size_t Router::handle(std::string_view method, std::string path, Handler handler) {
  Route route{std::string(method), layers_, std::move(handler)};
  const std::size_t handlers = route.layers.size() + 1;
  std::vector<Route>& routes = routes_[std::move(path)];
  for (Route& r : routes)
    if (r.method == route.method) {
      r = std::move(route);
      return handlers;
    }
  routes.push_back(std::move(route));
  return handlers;
}

const Router::Route* Router::find(std::string_view path, std::string_view method) const {
  auto it = routes_.find(path);
  if (it == routes_.end()) return nullptr;
  for (const Route& r : it->second)
    if (r.method == method) return &r;
  return nullptr;
}

Chain Router::route(const Context& ctx) const {
  std::string_view path = ctx.path();
  std::string_view method = ctx.request().method_string();
  if (const Route* route = find(path, method)) return {&route->layers, &route->handler};
  if (find(other_path(path), method)) return {&layers_, &kRedirect};
  return {&layers_, &kNotFound};
}

net::awaitable<void> ChainRun::run(Chain chain, Context& ctx) {
  chain_ = chain;
  ctx_ = &ctx;
  // Two words of capture: std::function keeps them without allocating.
  for (std::size_t i = nexts_.size(); i < chain.layers->size(); ++i)
    nexts_.emplace_back([this, i] { return call(i + 1); });
  return call(0);
}

// No frame of its own: it hands on the awaitable of the layer or the handler.
net::awaitable<void> ChainRun::call(std::size_t i) const {
  if (i == chain_.layers->size()) return (*chain_.handler)(*ctx_);
  return (*chain_.layers)[i](*ctx_, nexts_[i]);
}

}  // namespace velto::http::detail
