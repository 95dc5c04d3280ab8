/*
 * Checks how a text message finds its command and which Origin headers a handshake may carry. Both
 * tests walk a table of cases and call the internal functions directly, with no hub or network; a
 * command's answer is read back from the queue of the connection it was given.
 */
#include <gtest/gtest.h>

#include "framework/core/api/websocket/websocket.h"
#include "framework/core/config/system_config.h"
#include "framework/lib/httpserver/recorder.h"

namespace framework::core::api::websocket {
namespace {

// Does not wait: ParseMessage has queued its answer by the time it returns, so "" means that
// nothing was sent.
std::string Reply(WebsocketConnection& c) {
  return c.signalChannel().TryReceive().value_or("");
}

TEST(Commands, MessagesNameTheirCommand) {
  (void)InitWebSocket(config::WebsocketConfig{});  // registers "help"
  std::vector<std::string> got;
  // The name is registered trimmed and in lower case, as the help text below shows.
  HandleWebSocketCommand("  Echo\t", "echo the words", [&](WebsocketConnection& c, const std::vector<std::string>& words) {
    got = words;
    (void)c.WritePrivateMessage("echoed");
  });
  const std::string help = internal::HelpMessage();
  EXPECT_EQ(help, "COMMAND LIST\necho, echo the words\nhelp, type `help` for more commands\n");

  struct Case {
    std::string message;
    std::string reply;
    std::vector<std::string> words;  // what the command received
  };
  // Words are split at single spaces, so "a  b" yields an empty word between the two. Lookup trims
  // and lower-cases the first word, but the command receives it as typed: "echo\t" finds echo and
  // arrives with its tab.
  const Case cases[] = {
      {"HELP", "PRIVATE " + help, {}},
      {"help more words", "PRIVATE " + help, {}},
      {"nosuch", "PRIVATE " + help, {}},
      {"", "PRIVATE " + help, {}},
      {" echo", "PRIVATE " + help, {}},  // the first word is empty
      {"ECHO a  b", "PRIVATE echoed", {"ECHO", "a", "", "b"}},
      {"echo\t", "PRIVATE echoed", {"echo\t"}},
  };
  for (const Case& c : cases) {
    WebsocketConnection conn("iiiiiiiiiiiiiiiiiiii");
    // Cases answered with the help text never run the lambda, so words left from an earlier case
    // would otherwise be compared.
    got.clear();
    internal::ParseMessage(conn, c.message);
    EXPECT_EQ(Reply(conn), c.reply) << "[" << c.message << "]";
    EXPECT_EQ(got, c.words) << "[" << c.message << "]";
  }
}

TEST(Commands, OriginCheck) {
  struct Case {
    std::string name;
    std::vector<std::string> origins;  // the request's Origin headers
    std::string host;
    bool skip;
    std::vector<std::string> permitted;
    bool want;
  };
  // Host and port must both match, ignoring case, while the scheme is not compared. A permitted
  // entry without a port does not cover "evil.test:81", and two Origin headers are refused even
  // when each alone would pass.
  const Case cases[] = {
      {"no origin", {}, "srv:2900", false, {}, true},
      {"same host and port", {"http://srv:2900"}, "srv:2900", false, {}, true},
      {"same host, other case", {"https://SRV:2900"}, "srv:2900", false, {}, true},
      {"other port", {"http://srv:8080"}, "srv:2900", false, {}, false},
      {"other host", {"http://evil.test"}, "srv:2900", false, {}, false},
      {"permitted host", {"http://Evil.test"}, "srv:2900", false, {"evil.test"}, true},
      {"permitted needs the port", {"http://evil.test:81"}, "srv:2900", false, {"evil.test"}, false},
      {"not a URL", {"null"}, "srv:2900", false, {"null"}, false},
      {"two origins", {"http://srv:2900", "http://srv:2900"}, "srv:2900", false, {}, false},
      {"skip verification", {"http://evil.test"}, "srv:2900", true, {}, true},
  };
  for (const Case& c : cases) {
    httpserver::Request r = httpserver::NewRequest("GET", "/ws");
    r.Host = c.host;
    for (const std::string& o : c.origins) r.Header.Add("Origin", o);
    EXPECT_EQ(internal::CheckOrigin(r, c.skip, c.permitted), c.want) << c.name;
  }
}

}  // namespace
}  // namespace framework::core::api::websocket
