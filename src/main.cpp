// Start-up: command line -> logger -> server record -> routes -> listen -> serve.
#include <string>
#include <vector>

#include "platform/command_line.hpp"
#include "platform/console.hpp"
#include "platform/flag.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "platform/router.hpp"
#include "server.hpp"

using namespace kerbday;
using namespace std::chrono_literals;

namespace {

// words: the command line, the invocation name first.
int run(const std::vector<std::string>& words) {
  // On POSIX this points any closed descriptor from 0 to 2 at /dev/null, so it must come before
  // anything that opens one: a listening socket given number 2 would receive the log lines.
  keepStandardStreamsOpen();
  ignoreBrokenPipes();  // the usage text too may meet a reader that has gone
  std::string envUPRN = environmentText("UPRN");

  FlagSet flags(!words.empty() ? words.front() : "kerbday");
  std::string* uprnFlag = flags.String("uprn", "", "Your Unique Property Reference Number (UPRN)");
  Duration* updateInterval =
      flags.DurationFlag("updateInterval", 24h, "Data younger than this value will be served from the cache");
  std::string* bind = flags.String("http", ":8080", "The address and/or port to bind to the HTTP server");
  bool* quiet = flags.Bool("q", false, "Disables all logging except for errors");
  // The command line may be empty, and stepping past begin() would then be undefined, hence the
  // zero.
  std::vector<std::string> args(words.begin() + (words.empty() ? 0 : 1), words.end());
  if (flags.Parse(args) != FlagSet::Outcome::Parsed) {
    writeStandardError(flags.errorText());
    return 2;
  }

  server s;
  s.Logger = newDefaultLogger(*quiet);
  s.router = std::make_unique<Router>();
  s.httpClient = &defaultHttpClient();
  s.updateInterval = *updateInterval;

  const Context none;
  // The flag outranks the environment, but an explicit -uprn="" counts as not given and falls back
  // to UPRN.
  std::string uprn = !uprnFlag->empty() ? *uprnFlag : envUPRN;
  if (uprn.empty()) {
    s.Log(LevelError, none, "UPRN was not set. Set with \"UPRN\" env var or -uprn=\"your-uprn\" flag");
    return 1;
  }
  // Both bounds are inclusive: 24h and 168h pass, while 23h59m or 168h1s ends start-up with exit
  // code 1.
  if (s.updateInterval < 24h) {
    s.Log(LevelError, none, "Invalid updateInterval set. Must be at least 24h");
    return 1;
  }
  if (s.updateInterval > 168h) {
    s.Log(LevelError, none, "Invalid updateInterval set. Must be at most 168h (7 days)");
    return 1;
  }
  s.uprn = uprn;
  s.routes();

  auto [listener, err] = listen("tcp", *bind);
  if (err) {
    s.Log(LevelError, none, "%s", err.message());
    return 1;
  }
  // LevelAll is 0, below LevelWarn's 2, so this line appears even with -q.
  s.Log(LevelAll, none, "Serving calendar at http://%s/%s", listener->Addr(), "collections.ics");

  Router* router = s.router.get();
  // The chain holds this server's address and the bare router pointer, so s must neither move nor
  // be destroyed while serve runs; as a local of run it outlasts the call.
  Handler handler = s.middleware([router](ResponseWriter& w, const Request& r) { router->ServeHTTP(w, r); });
  // A return from serve counts as failure whatever it carries, so the process then exits with 1.
  Error served = serve(*listener, handler);
  s.Log(LevelError, none, "Error from HTTP server: %v", served);
  return 1;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) { return run(commandLineWords(argc, argv)); }
#else
int main(int argc, char** argv) { return run(commandLineWords(argc, argv)); }
#endif
