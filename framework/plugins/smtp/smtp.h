// File: smtp.h
// The processor "smtp": every message of the batch found in the context
// (under `message_field`, where the queue consumer puts it) is a JSON object
// naming a configured server and template, with recipients, template
// variables and optional text attachments; each becomes one e-mail, filled
// from the template and sent over SMTP. A message that cannot be sent raises
// a failure, so inside the consumer's chain the batch is read again.
//
//   processor:
//     - consumer:
//         queue_selector: {keys: [email_messages]}
//         processor:
//           - smtp:
//               servers:
//                 main:
//                   server: {host: smtp.example.com, port: 587}
//                   auth: {username: ops@example.com, password: "$[[keystore.smtp]]"}
//               templates:
//                 alert: {content_type: text/html, subject: "Alert $[[name]]", body_file: alert.html}
//
// A message: {"server_id":"main","template":"alert","email":["a@example.com"],
// "variables":{"name":"disk"},"attachments":[{"filename":"a.txt","content":"..."}]}.
// Process may run on several threads at once; the configuration is only read.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/config/config.h"
#include "framework/core/config/system_config.h"
#include "framework/core/lang/record.h"
#include "framework/core/pipeline/processor.h"
#include "framework/core/util/mapstr.h"

namespace framework::lib::placeholder {
class Template;
}

namespace framework::plugins::smtp {

namespace lang = framework::core::lang;
namespace config = framework::core::config;
namespace pipeline = framework::core::pipeline;
namespace util = framework::core::util;

struct ServerAddress {
  std::string Host;
  int Port = 0;
  bool TLS = false;
};
DECLARE_RECORD(ServerAddress);

struct ServerAuth {
  std::string Username;
  config::SecretString Password;
};
DECLARE_RECORD(ServerAuth);

struct ServerRecipients {
  std::vector<std::string> To;
  std::vector<std::string> CC;
  std::vector<std::string> BCC;
};
DECLARE_RECORD(ServerRecipients);

struct ServerConfig {
  ServerAddress Server;
  ServerAuth Auth;
  std::string MinTLSVersion;
  std::string SendFrom;
  ServerRecipients Recipients;
};
DECLARE_RECORD(ServerConfig);

struct Attachment {
  std::string File;
  std::string ContentType;
  bool Inline = false;
  std::string CID;
};
DECLARE_RECORD(Attachment);

struct Template {
  std::string ContentType;
  std::string Subject;
  std::string Body;
  std::string BodyFile;
  std::vector<Attachment> Attachments;
};
DECLARE_RECORD(Template);

struct Config {
  int DialTimeoutInSeconds = 30;
  std::string MessageField = "messages";
  std::string VariableStartTag = "$[[";
  std::string VariableEndTag = "]]";
  lang::Map Variables;
  std::map<std::string, ServerConfig> Servers;
  std::map<std::string, Template> Templates;
};
DECLARE_RECORD(Config);

// One text attachment of a message.
struct TextAttachment {
  std::string FileName;
  std::string Content;
  std::string ContentType;
};

class SMTPProcessor final : public pipeline::Processor {
 public:
  explicit SMTPProcessor(Config cfg);
  ~SMTPProcessor() override;
  std::string Name() const override { return "smtp"; }
  // Sends one mail per message; raises on the first that fails. Returns none.
  lang::error Process(pipeline::Context* ctx) override;

  // Builds and sends one mail; "no recipient found" without recipients.
  lang::error send(const ServerConfig& server, const std::vector<std::string>& recipients,
                   const std::vector<std::string>& cc, const Template& tmpl, const std::string& contentType,
                   const std::string& subject, const std::string& body,
                   const std::vector<TextAttachment>& attachments) const;

 private:
  struct Parsed {
    std::unique_ptr<framework::lib::placeholder::Template> subject;
    std::unique_ptr<framework::lib::placeholder::Template> body;
  };
  void SendMessage(const std::string& data) const;

  Config config_;
  std::map<std::string, Parsed> parsed_;
};

// The constructor registered as "smtp". Error: "failed to unpack the
// configuration of smtp processor: %w". An unreadable `body_file` and a
// template that does not parse panic.
lang::Result<pipeline::ProcessorPtr> New(const config::Config& cfg);

// Registers "smtp" (once per process).
void Register();

namespace internal {
// The lowest TLS version of `min_tls_version` as an OpenSSL constant.
int MinTLSVersion(const std::string& name);
}  // namespace internal

}  // namespace framework::plugins::smtp
