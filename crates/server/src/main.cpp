// quorbel-service: the recipient-tracking back end over HTTP/1.1.
#include <boost/asio/ip/tcp.hpp>
#include <boost/program_options.hpp>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "handler.hpp"
#include "seed.hpp"
#include "server.hpp"
#include "store.hpp"
#include "store_factory.hpp"

namespace {

namespace po = boost::program_options;
using boost::asio::ip::tcp;

constexpr const char* kVersion = "quorbel-service 0.1.0";

// Every error the command line or start-up can meet, as one line on stderr.
int fail(int status, const std::string& message) {
  std::fprintf(stderr, "quorbel-service: %s\n", message.c_str());
  return status;
}

// "HOST:PORT", "[V6]:PORT"; HOST an address or localhost.
std::optional<tcp::endpoint> parse_listen(const std::string& text) {
  std::string host;
  std::string port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned short number = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || error != std::errc{} || end != port.data() + port.size()) return std::nullopt;
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(address, number);
}

// The token: the file's text without its trailing line break, visible ASCII.
std::expected<std::string, std::string> read_token(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read the write token file " + path);
  std::ostringstream text;
  text << in.rdbuf();
  std::string token = text.str();
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  if (token.empty()) return std::unexpected("the write token file " + path + " is empty");
  for (const char c : token) {
    if (c <= ' ' || c > '~') {
      return std::unexpected("the write token in " + path +
                             " must be one line of visible ASCII characters");
    }
  }
  return token;
}

std::string url_of(const tcp::endpoint& endpoint) {
  const std::string host = endpoint.address().to_string();
  return "http://" + (endpoint.address().is_v6() ? "[" + host + "]" : host) + ":" +
         std::to_string(endpoint.port());
}

int run(int argc, char** argv) {
  po::options_description options("quorbel-service [options]");
  options.add_options()                         //
      ("help", "show this help and exit")       //
      ("version", "show the version and exit")  //
      ("listen", po::value<std::string>()->default_value("127.0.0.1:8080"),
       "HOST:PORT to listen on; port 0 picks a free one")  //
      ("threads",
       po::value<unsigned>()->default_value(std::max(1U, std::thread::hardware_concurrency())),
       "threads that serve requests")  //
      ("store", po::value<std::string>()->default_value("memory"),
       "memory, or a PostgreSQL connection URI (postgresql://...)")  //
      ("seed", po::value<std::string>(),
       "JSON Lines file of records to store before the data routes open")  //
      ("write-token-file", po::value<std::string>(),
       "file holding the bearer token that writes must carry")  //
      ("request-timeout-ms", po::value<unsigned>()->default_value(10'000),
       "cut a connection whose request has not arrived whole within this time")  //
      ("access-log", "print a line for every request on stdout");
  po::variables_map vm;
  try {
    po::store(po::parse_command_line(argc, argv, options), vm);
    po::notify(vm);
  } catch (const po::error& e) {
    return fail(2, std::string(e.what()) + " (see --help)");
  }
  if (vm.contains("help")) {
    std::cout << options << '\n';
    return 0;
  }
  if (vm.contains("version")) {
    std::cout << kVersion << '\n';
    return 0;
  }

  server::ServerOptions server_options;
  const auto listen = parse_listen(vm["listen"].as<std::string>());
  if (!listen) return fail(2, "--listen takes HOST:PORT, as 127.0.0.1:8080 or [::1]:8080");
  server_options.listen = *listen;
  server_options.threads = vm["threads"].as<unsigned>();
  if (server_options.threads == 0) return fail(2, "--threads must be at least 1");
  server_options.request_timeout =
      std::chrono::milliseconds(vm["request-timeout-ms"].as<unsigned>());
  server_options.access_log = vm.contains("access-log");

  std::optional<std::string> token;
  if (vm.contains("write-token-file")) {
    auto read = read_token(vm["write-token-file"].as<std::string>());
    if (!read) return fail(2, read.error());
    token = std::move(*read);
  } else if (!listen->address().is_loopback()) {
    return fail(2, "refusing to listen on " + url_of(*listen) +
                       " without --write-token-file: anyone who can reach that address could "
                       "write to the store");
  }

  auto store = server::make_store(vm["store"].as<std::string>(), server_options.threads);
  if (!store) return fail(1, store.error());
  server::Service service(std::move(*store), std::move(token));

  std::optional<server::Server> http;
  try {
    http.emplace(service, server_options);
  } catch (const boost::system::system_error& e) {
    return fail(1, "cannot listen on " + url_of(*listen) + ": " + e.code().message());
  }
  http->stop_on_signals();
  std::printf("listening on %s\n", url_of(http->local_endpoint()).c_str());
  std::fflush(stdout);
  http->start();

  if (vm.contains("seed")) {
    const auto seeded = server::load_seed(service.store(), vm["seed"].as<std::string>());
    if (!seeded) {
      std::fprintf(stderr, "%s\n", seeded.error().c_str());
      return 1;
    }
  }
  service.mark_started();
  http->wait();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    // Nothing expected ends here: out of memory, say.
    std::fprintf(stderr, "quorbel-service: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "quorbel-service: an unknown error\n");
  }
  return 1;
}
