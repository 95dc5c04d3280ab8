/*
 * Exercises the mail processor end to end against a Python SMTP server run as a child process, and
 * the text helpers directly. The fixture makes certificates once for the suite and points
 * SSL_CERT_FILE at their CA, so the client verifies the peer as it would a real server. A
 * processor test starts a Peer, builds a processor from YAML with Make, passes it JSON messages
 * through Run and compares the returned panic text, where an empty string means success. It then
 * reads what the peer recorded through Mails. The SMTPTextTest cases need no server.
 */
#include "framework/plugins/smtp/smtp.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "framework/core/lang/json.h"
#include "framework/core/pipeline/context.h"
#include "framework/core/util/testing/require_peer.h"
#include "framework/plugins/queue/consumer/consumer.h"
#include "framework/core/util/testing/child_process.h"
#include "framework/core/util/testing/panic_text.h"
#include "framework/core/util/testing/scoped_env.h"
#include "framework/core/util/testing/temp_dir.h"
#include "framework/core/util/testing/wait_for.h"
#include "framework/plugins/smtp/mime_writer.h"
#include "framework/plugins/smtp/smtp_client.h"

namespace framework::plugins::smtp {
namespace {

namespace queue = framework::core::queue;
namespace testing_util = framework::core::util::testing;
using testing_util::PanicText;

lang::Value BatchValue(std::vector<queue::Message> messages) {
  return framework::plugins::queue::consumer::MessagesValue(
      std::make_shared<const std::vector<queue::Message>>(std::move(messages)));
}

const char* const kPython = "/usr/bin/python3";  // Debian's, which has python3-aiosmtpd

// RUVO_SOURCE_DIR is a macro supplied by the build, so the script is found whatever the working
// directory.
std::string PeerScript() { return std::string(RUVO_SOURCE_DIR) + "/tests/peers/smtp_peer.py"; }

// One mail as the peer saw it: the envelope, the raw data, the AUTH mechanism used and whether TLS
// was on.
struct Received {
  std::string from, data, mechanism;
  std::vector<std::string> rcpts;
  bool tls = false;
};

// One stand-in SMTP server for a test, recording into its own directory.
class SMTPPeer {
 public:
  // An empty `certDir`: no TLS at all.
  SMTPPeer(const std::string& certDir, std::vector<std::string> extra) {
    // The record directory is made before the child starts, since its path is handed over on the
    // command line.
    std::filesystem::create_directories(dir_.Path("rec"));
    std::vector<std::string> argv{kPython, PeerScript(), "--record", dir_.Path("rec")};
    if (!certDir.empty()) {
      argv.insert(argv.end(), {"--cert", certDir + "/server.pem", "--key", certDir + "/server.key"});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<testing_util::ChildProcess>(argv);
  }
  int port() const { return proc_->port(); }
  // Reads 1.json, 2.json and so on, and stops at the first number that does not exist, so the
  // result is in recording order. It does not wait: call it after Run has returned, when the
  // client has had the server's final answer.
  std::vector<Received> Mails() {
    std::vector<Received> out;
    for (int n = 1;; n++) {
      const std::string path = dir_.Path("rec/" + std::to_string(n) + ".json");
      if (!std::filesystem::exists(path)) return out;
      auto v = lang::json::Parse(testing_util::ReadFile(path));
      EXPECT_TRUE(v.has_value());
      Received r{v->Find("mail_from")->AsString(), v->Find("data")->AsString(), v->Find("mechanism")->AsString(),
                 {}, v->Find("tls")->AsBool()};
      for (const auto& t : v->Find("rcpt_tos")->AsList()) r.rcpts.push_back(t.AsString());
      out.push_back(std::move(r));
    }
  }

 private:
  testing_util::TempDir dir_{"smtp_peer"};
  // Declared after dir_ so that it is destroyed first, and the process object is gone before the
  // directory it records into.
  std::unique_ptr<testing_util::ChildProcess> proc_;
};

// Counts occurrences, overlapping ones included, because the search resumes one character after
// each hit. The text looked for must not be empty.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The certificates and the environment variable are static and shared by all tests of the suite,
// while each test starts its own peers.
class SMTPProcessorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = std::make_unique<testing_util::TempDir>("smtp_certs");
    testing_util::ChildProcess make({kPython, PeerScript(), "--make-certs", certs_->path()}, false);
    // The script has to finish before a peer can load its files. The wait lasts at most 30
    // seconds, and a failed run shows up in SetUp as a missing server.pem.
    testing_util::WaitFor([&] { return make.Exited(); }, std::chrono::seconds(30));
    // OpenSSL reads this variable when the client loads its default trust paths, so the test CA is
    // trusted without any setting in the processor.
    caEnv_ = std::make_unique<testing_util::ScopedEnv>("SSL_CERT_FILE", certs_->Path("ca.pem").c_str());
  }
  static void TearDownTestSuite() {
    // The variable is restored before the directory holding ca.pem is removed, so it does not
    // point at a deleted file.
    caEnv_.reset();
    certs_.reset();
  }
  void SetUp() override {
    RUVO_REQUIRE_PEER(std::filesystem::exists(certs_->Path("server.pem"))) << "no test certificates";
  }
  std::unique_ptr<SMTPPeer> Peer(std::vector<std::string> extra = {}, bool tls = true) {
    auto p = std::make_unique<SMTPPeer>(tls ? certs_->path() : std::string(), std::move(extra));
    // Port 0 means the peer is not listening. The failure is recorded here, with a hint, rather
    // than left to appear later as a connection error.
    if (p->port() == 0) ADD_FAILURE() << "smtp peer did not start (python3-aiosmtpd missing?)";
    return p;
  }
  // A processor with the server "s" on the port and the template "t".
  static pipeline::ProcessorPtr Make(int port, const std::string& server, const std::string& templates,
                                     bool implicitTLS = false, const std::string& host = "localhost") {
    // The pieces are joined as text, so callers must indent them to fit: server lines by four
    // spaces to fall under "s", template lines by two. Each server line has to end in a newline,
    // or "templates:" would be glued to it.
    std::string yaml = "servers:\n  s:\n    server: {host: " + host + ", port: " + std::to_string(port) +
                       (implicitTLS ? ", tls: true" : "") + "}\n    auth: {username: user, password: secret}\n    sender: from@example.com\n" + server +
                       "templates:\n" + templates;
    auto tree = config::NewConfigWithYAML(yaml, "smtp.yml");
    EXPECT_TRUE(tree.has_value()) << yaml;
    auto p = New(*tree);
    EXPECT_TRUE(p.has_value()) << yaml;
    return *p;
  }
  // Puts all messages into one batch under the "messages" key and returns the text of the panic
  // Process raised, or "" when it raised none.
  static std::string Run(const pipeline::ProcessorPtr& p, const std::vector<std::string>& messages) {
    std::vector<queue::Message> batch;
    for (const auto& m : messages) batch.push_back(queue::Message{0, {}, {}, 0, m});
    pipeline::Context ctx;
    ctx.Set("messages", BatchValue(std::move(batch)));
    return PanicText([&] { p->Process(&ctx); }, "");
  }

  static inline std::unique_ptr<testing_util::TempDir> certs_;
  static inline std::unique_ptr<testing_util::ScopedEnv> caEnv_;
};

TEST_F(SMTPProcessorTest, RecipientsInOrderAndBccOnlyInTheEnvelope) {
  auto peer = Peer();
  // Recipients come from three places here: the message's email list, the server's configuration
  // and the cc variable. The empty string and the number 3 in the email list must be dropped.
  auto p = Make(peer->port(),
                "    recipients: {to: [srv@example.com], cc: [cc1@example.com], bcc: [hidden@example.com]}\n",
                "  t: {content_type: text/plain, subject: \"Hi $[[name]]\", body: \"Dear $[[name]] = ok\"}\n");
  EXPECT_EQ(Run(p, {R"({"server_id":"s","template":"t","email":["a@example.com","",3],)"
                    R"("variables":{"name":"Bob","cc":"cc2@example.com"}})"}),
            "");
  std::vector<Received> mails = peer->Mails();
  ASSERT_EQ(mails.size(), 1u);
  const Received& m = mails[0];
  EXPECT_EQ(m.from, "from@example.com");
  // The expected order is To, Cc, Bcc. Within To the message's address precedes the configured
  // one, while within Cc the configured address precedes the variable's.
  EXPECT_EQ(m.rcpts, (std::vector<std::string>{"a@example.com", "srv@example.com", "cc1@example.com",
                                                "cc2@example.com", "hidden@example.com"}));
  EXPECT_NE(m.data.find("To: a@example.com, srv@example.com\r\n"), std::string::npos) << m.data;
  EXPECT_NE(m.data.find("Cc: cc1@example.com, cc2@example.com\r\n"), std::string::npos) << m.data;
  EXPECT_NE(m.data.find("Subject: Hi Bob\r\n"), std::string::npos) << m.data;
  EXPECT_NE(m.data.find("Content-Transfer-Encoding: quoted-printable"), std::string::npos) << m.data;
  // A literal '=' has to be escaped in quoted-printable, hence "=3D".
  EXPECT_NE(m.data.find("Dear Bob =3D ok"), std::string::npos) << m.data;
  // The hidden address is among the envelope recipients above but must appear nowhere in the data,
  // headers included.
  EXPECT_EQ(m.data.find("hidden@example.com"), std::string::npos) << m.data;
  EXPECT_EQ(m.mechanism, "CRAM-MD5");
  EXPECT_TRUE(m.tls);
}

TEST_F(SMTPProcessorTest, MechanismFollowsTheOffer) {
  struct Row {
    // PLAIN is preferred to LOGIN when both are offered, LOGIN is used only without PLAIN, and
    // CRAM-MD5 wins over both.
    std::string offer, want;
  } rows[] = {{"PLAIN,LOGIN", "PLAIN"}, {"LOGIN", "LOGIN"}, {"PLAIN", "PLAIN"}, {"PLAIN,LOGIN,CRAM-MD5", "CRAM-MD5"}};
  for (const Row& row : rows) {
    auto peer = Peer({"--mechanisms", row.offer});
    auto p = Make(peer->port(), "", "  t: {subject: s, body: b}\n");
    EXPECT_EQ(Run(p, {R"({"server_id":"s","template":"t","email":"a@example.com","variables":{}})"}), "") << row.offer;
    std::vector<Received> mails = peer->Mails();
    ASSERT_EQ(mails.size(), 1u) << row.offer;
    EXPECT_EQ(mails[0].mechanism, row.want) << row.offer;
  }
}

TEST_F(SMTPProcessorTest, InlineAndTextAttachments) {
  testing_util::TempDir files("smtp_files");
  testing_util::WriteFile(files.Path("logo.png"), "PNGDATA");
  testing_util::WriteFile(files.Path("report.txt"), "report");
  // The peer expects TLS from the first byte, so Make is given implicitTLS as true to match;
  // otherwise each side would wait for or misread the other.
  auto peer = Peer({"--implicit-tls"});
  auto p = Make(peer->port(), "",
                "  t:\n    content_type: text/html\n    subject: s\n    body: '<img src=\"cid:x\">'\n"
                "    attachments:\n      - {file: " + files.Path("logo.png") + ", content_type: image/png, cid: \"<x>\"}\n"
                "      - {file: " + files.Path("report.txt") + "}\n",
                true);
  EXPECT_EQ(Run(p, {R"({"server_id":"s","template":"t","email":"a@example.com","variables":{},)"
                    R"("attachments":[{"filename":"dir/notes.txt","content":"hello","content_type":"text/plain"},)"
                    R"({"filename":"empty.txt","content_type":"text/plain"}]})"}),
            "");
  std::vector<Received> mails = peer->Mails();
  ASSERT_EQ(mails.size(), 1u);
  const std::string& d = mails[0].data;
  EXPECT_TRUE(mails[0].tls);
  // The two counts together show that the configured cid is written once and unchanged, and that
  // the attachments without one get no Content-ID.
  EXPECT_EQ(Count(d, "Content-ID: <x>\r\n"), 1u) << d;
  EXPECT_EQ(Count(d, "Content-ID:"), 1u) << d;
  EXPECT_NE(d.find("multipart/related"), std::string::npos) << d;
  EXPECT_NE(d.find("Content-Disposition: inline; filename=\"logo.png\""), std::string::npos) << d;
  EXPECT_NE(d.find("Content-Disposition: attachment; filename=\"report.txt\""), std::string::npos) << d;
  // The directory part of a file name given in the message is kept, while report.txt, configured
  // with a full path, shows only its base name.
  EXPECT_NE(d.find("Content-Disposition: attachment; filename=\"dir/notes.txt\""), std::string::npos) << d;
  EXPECT_NE(d.find("aGVsbG8="), std::string::npos) << d;  // "hello"
  EXPECT_EQ(d.find("empty.txt"), std::string::npos) << d;
}

TEST_F(SMTPProcessorTest, MessagesThatCannotBecomeMail) {
  auto peer = Peer();
  auto p = Make(peer->port(), "", "  t: {subject: \"$[[subject]]\", body: b}\n");
  // The first three messages also lack the subject variable the template needs, yet report the
  // server or template problem, so those lookups come before the template is filled in. In the
  // fourth, an empty email list is not replaced by the email variable.
  struct Row {
    std::string message, want;
  } rows[] = {
      {R"({"template":"t","email":"a@example.com","variables":{}})", "server_id is empty"},
      {R"({"server_id":"nope","template":"t","email":"a@example.com","variables":{}})", "server_id [nope] not found"},
      {R"({"server_id":"s","template":"nope","email":"a@example.com","variables":{}})", "template [nope] not found"},
      {R"({"server_id":"s","template":"t","email":[],"variables":{"email":"v@example.com","subject":"x"}})",
       "no recipient found"},
      {R"({"server_id":"s","template":"t","email":"a@example.com","variables":{"subject":"a\r\nBcc: evil@example.com"}})",
       "invalid header value: \"a\\r\\nBcc: evil@example.com\""},
  };
  for (const Row& row : rows) EXPECT_EQ(Run(p, {row.message}), row.want) << row.message;
  // Here the subject variable is missing. Only the start of the text is compared, since rfind with
  // position 0 returns 0 just when the text begins with the prefix.
  EXPECT_EQ(Run(p, {R"({"server_id":"s","template":"t","email":"a@example.com","variables":{}})"}).rfind(
                "unexpected error: ", 0),
            0u);
  // None of the failures above may have left a mail with the server.
  EXPECT_TRUE(peer->Mails().empty());
}

TEST_F(SMTPProcessorTest, MinimumTLSVersionIsEnforced) {
  auto peer = Peer({"--tls-max", "1.2"});
  // The peer stops at TLS 1.2 while this processor demands 1.3, so the handshake fails and the
  // error carries the client's "tls" prefix.
  auto strict = Make(peer->port(), "    min_tls_version: TLS13\n", "  t: {subject: s, body: b}\n");
  const std::string msg = R"({"server_id":"s","template":"t","email":"a@example.com","variables":{}})";
  EXPECT_EQ(Run(strict, {msg}).rfind("tls: ", 0), 0u);
  // Names are case-sensitive: lower-case "tls13" is not recognised and falls back to TLS 1.2, so
  // the same peer is accepted.
  auto usual = Make(peer->port(), "    min_tls_version: tls13\n", "  t: {subject: s, body: b}\n");
  EXPECT_EQ(Run(usual, {msg}), "");
  // One mail in total, from the second processor, shows that the strict one delivered nothing.
  EXPECT_EQ(peer->Mails().size(), 1u);
}

// A non-loopback address of this machine, or "" when it has none.
std::string OutsideAddress() {
  testing_util::TempDir d("smtp_addr");
  // The command's result is not looked at: if it fails, the file is empty and the function returns
  // "".
  std::system(("hostname -I > " + d.Path("a") + " 2>/dev/null").c_str());
  std::istringstream in(testing_util::ReadFile(d.Path("a")));
  for (std::string a; in >> a;) {
    // A dot selects IPv4 addresses, and anything beginning with "127." is skipped as loopback.
    if (a.find('.') != std::string::npos && a.rfind("127.", 0) != 0) return a;
  }
  return "";
}

// Both peers offer AUTH without TLS. The only difference that matters is the address: loopback is
// allowed to log in, the machine's outside address is not.
TEST_F(SMTPProcessorTest, CredentialsGoOnlyOverTLSOrToLoopback) {
  const std::string msg = R"({"server_id":"s","template":"t","email":"a@example.com","variables":{}})";
  {
    auto plain = Peer({"--plain-auth"}, false);
    auto p = Make(plain->port(), "", "  t: {subject: s, body: b}\n", false, "127.0.0.1");
    EXPECT_EQ(Run(p, {msg}), "");
    std::vector<Received> mails = plain->Mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_FALSE(mails[0].tls);
    EXPECT_EQ(mails[0].mechanism, "CRAM-MD5");
  }
  const std::string outside = OutsideAddress();
  // The skip comes after the loopback half, so that half is still checked on a machine without a
  // network address.
  if (outside.empty()) GTEST_SKIP() << "no non-loopback address here";
  // Bound to the outside address, the connection's remote endpoint is not loopback even though the
  // peer runs on the same machine.
  auto stripped = Peer({"--plain-auth", "--bind", outside}, false);
  auto p = Make(stripped->port(), "", "  t: {subject: s, body: b}\n", false, outside);
  EXPECT_EQ(Run(p, {msg}), "refusing to authenticate over an unencrypted connection");
  EXPECT_TRUE(stripped->Mails().empty());
}

TEST(SMTPTextTest, MinTLSVersionNames) {
  struct Row {
    // An empty or unknown name, "tls13" included, means TLS 1.2.
    std::string name;
    int want;
  } rows[] = {{"TLS10", TLS1_VERSION}, {"TLS11", TLS1_1_VERSION}, {"TLS12", TLS1_2_VERSION},
              {"tls13", TLS1_2_VERSION}, {"", TLS1_2_VERSION},     {"TLS13", TLS1_3_VERSION}};
  for (const Row& row : rows) EXPECT_EQ(internal::MinTLSVersion(row.name), row.want) << row.name;
}

TEST(SMTPTextTest, DotStuffingAndLineEnds) {
  struct Row {
    // In the first row ".b" gains one dot and "..c" becomes "...c", for one dot is added however
    // many there are, and the missing final line end is supplied. The second shows that existing
    // CRLF is not doubled, the third that empty stays empty.
    std::string in, want;
  } rows[] = {{"a\n.b\n..c", "a\r\n..b\r\n...c\r\n"}, {".\r\nx\r\n", "..\r\nx\r\n"}, {"", ""}};
  for (const Row& row : rows) EXPECT_EQ(internal::DotStuff(row.in), row.want) << row.in;
}

TEST(SMTPTextTest, QuotedPrintableBody) {
  struct Row {
    // A space at a line's end becomes "=20", because trailing blanks may be lost in transit, and
    // each UTF-8 byte is escaped separately. In the last row 75 characters and the soft break "="
    // fill the 76-column limit, leaving 5 for the next line.
    std::string in, want;
  } rows[] = {
      {"a=b", "a=3Db"},
      {"trailing \nx", "trailing=20\r\nx"},
      {"caf\xc3\xa9", "caf=C3=A9"},
      {std::string(80, 'x'), std::string(75, 'x') + "=\r\n" + std::string(5, 'x')},
  };
  for (const Row& row : rows) EXPECT_EQ(internal::QuotedPrintable(row.in), row.want) << row.in;
}

TEST(SMTPTextTest, HeadersRefuseLineBreaksAndQuoteFileNames) {
  EXPECT_EQ(CheckHeaderValue("ok"), nullptr);
  EXPECT_EQ(CheckHeaderValue("a\nb").Error(), "invalid header value: \"a\\nb\"");
  EXPECT_EQ(internal::QuoteParam("a\"b\\c"), "\"a\\\"b\\\\c\"");
  Mail m;
  m.From = "a@example.com";
  m.To = {"b@example.com"};
  // The line break sits in an attachment's own header, so this shows that WriteMail checks those
  // values too and not just the main headers.
  m.Attached.push_back(MailFile{{{"Content-Type", "text/plain\r\nX: y"}}, "f.txt", "x", false});
  EXPECT_FALSE(WriteMail(m).has_value());
  EXPECT_EQ(internal::ChooseMechanism("plain login"), "PLAIN");
  // 60 bytes encode to 80 characters, so the first line break must fall after 76 and leave 4 for
  // the second line.
  EXPECT_EQ(internal::Base64Lines(std::string(60, 'a')).find("\r\n"), 76u);
}

}  // namespace
}  // namespace framework::plugins::smtp
