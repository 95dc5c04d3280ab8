/*
 * Turns queued JSON messages into e-mails, using servers and templates from the configuration. The
 * constructor fills in missing sender data, loads body files and parses the placeholders once, and
 * after that the configuration is only read. Process takes the batch from the context and hands
 * each message to SendMessage, which picks the server and template, collects the addresses and
 * fills in the variables. Then send assembles the mail, has WriteMail turn it into text and passes
 * that to SendMail with the full list of addresses. Errors on the way are raised as panics, which
 * end the batch at that message.
 */
#include "framework/plugins/smtp/smtp.h"

#include <openssl/ssl.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/pipeline/context.h"
#include "framework/plugins/queue/consumer/consumer.h"
#include "framework/lib/placeholder/template.h"
#include "framework/plugins/smtp/mime_writer.h"
#include "framework/plugins/smtp/smtp_client.h"

namespace framework::plugins::smtp {

namespace placeholder = framework::lib::placeholder;
namespace queue = framework::core::queue;
namespace consumer = framework::plugins::queue::consumer;

// These descriptions tie each member to its configuration key, and unpacking in New depends on
// them. A new setting needs a line here as well as a member in the struct.
DESCRIBE_RECORD(ServerAddress, NO_BASES,
                (Host, R"(config:"host")"),
                (Port, R"(config:"port")"),
                (TLS, R"(config:"tls")"));
DESCRIBE_RECORD(ServerAuth, NO_BASES,
                (Username, R"(config:"username")"),
                (Password, R"(config:"password")"));
DESCRIBE_RECORD(ServerRecipients, NO_BASES,
                (To, R"(config:"to")"),
                (CC, R"(config:"cc")"),
                (BCC, R"(config:"bcc")"));
// The key of SendFrom is `sender`, not the member's name.
DESCRIBE_RECORD(ServerConfig, NO_BASES,
                (Server, R"(config:"server")"),
                (Auth, R"(config:"auth")"),
                (MinTLSVersion, R"(config:"min_tls_version")"),
                (SendFrom, R"(config:"sender")"),
                (Recipients, R"(config:"recipients")"));
DESCRIBE_RECORD(Attachment, NO_BASES,
                (File, R"(config:"file")"),
                (ContentType, R"(config:"content_type")"),
                (Inline, R"(config:"inline")"),
                (CID, R"(config:"cid")"));
DESCRIBE_RECORD(Template, NO_BASES,
                (ContentType, R"(config:"content_type")"),
                (Subject, R"(config:"subject")"),
                (Body, R"(config:"body")"),
                (BodyFile, R"(config:"body_file")"),
                (Attachments, R"(config:"attachments")"));
DESCRIBE_RECORD(Config, NO_BASES,
                (DialTimeoutInSeconds, R"(config:"dial_timeout_in_seconds")"),
                (MessageField, R"(config:"message_field")"),
                (VariableStartTag, R"(config:"variable_start_tag")"),
                (VariableEndTag, R"(config:"variable_end_tag")"),
                (Variables, R"(config:"variables")"),
                (Servers, R"(config:"servers")"),
                (Templates, R"(config:"templates")"));

namespace internal {

// The comparison is exact, and every name not listed, the empty default included, gives TLS 1.2.
int MinTLSVersion(const std::string& name) {
  if (name == "TLS10") return TLS1_VERSION;
  if (name == "TLS11") return TLS1_1_VERSION;
  if (name == "TLS13") return TLS1_3_VERSION;
  return TLS1_2_VERSION;
}

}  // namespace internal

SMTPProcessor::SMTPProcessor(Config cfg) : config_(std::move(cfg)) {
  for (auto& [id, server] : config_.Servers) {
    if (server.Auth.Username.empty() && !server.SendFrom.empty()) server.Auth.Username = server.SendFrom;
    if (server.SendFrom.empty() && !server.Auth.Username.empty()) server.SendFrom = server.Auth.Username;
  }
  for (auto& [name, tmpl] : config_.Templates) {
    // A body file replaces an inline body. It is read only here, so later changes to it take
    // effect with a new processor, and one that cannot be opened stops construction.
    if (!tmpl.BodyFile.empty()) {
      const std::string path = std::filesystem::absolute(tmpl.BodyFile).string();
      std::ifstream in(path, std::ios::binary);
      if (!in) throw lang::Panic(lang::Errorf("open %s: no such file or directory", path));
      std::ostringstream text;
      text << in.rdbuf();
      tmpl.Body = text.str();
    }
    // Creates an entry even for a template without placeholders, so the at() in SendMessage finds
    // one for every configured template.
    Parsed& p = parsed_[name];
    // Text without the start tag is not parsed. Its pointer stays null, which tells Fill to use
    // the plain text.
    if (tmpl.Body.find(config_.VariableStartTag) != std::string::npos) {
      p.body = std::make_unique<placeholder::Template>();
      if (lang::error err = p.body->Reset(tmpl.Body, config_.VariableStartTag, config_.VariableEndTag)) {
        throw lang::Panic(err);
      }
    }
    if (tmpl.Subject.find(config_.VariableStartTag) != std::string::npos) {
      p.subject = std::make_unique<placeholder::Template>();
      if (lang::error err = p.subject->Reset(tmpl.Subject, config_.VariableStartTag, config_.VariableEndTag)) {
        throw lang::Panic(err);
      }
    }
  }
}

// Defined here because the header only declares placeholder::Template, and destroying the
// unique_ptr members needs the complete type.
SMTPProcessor::~SMTPProcessor() = default;

namespace {

// Gives null for a value that is not an object, so callers can probe message data of any shape
// without checking it first.
const lang::Value* Member(const lang::Value& obj, std::string_view key) {
  return obj.IsMapLike() ? obj.Find(key) : nullptr;
}

bool IsNonEmptyString(const lang::Value* v) { return v && v->IsString() && !v->AsString().empty(); }

// Returns the plain text when there is no parsed template; otherwise the callback is asked for the
// value of each tag.
std::string Fill(const placeholder::Template* t, const std::string& plain, const util::MapStr& vars) {
  if (!t) return plain;
  return t->ExecuteFuncString(
      [&vars](const framework::lib::bytepool::Writer& w, std::string_view tag) -> framework::lib::bytepool::IOResult {
        lang::Result<lang::Value> v = vars.GetValue(tag);
        if (!v) return {0, v.error()};
        // Only strings are written. A variable holding the number 5 leaves its placeholder blank,
        // just as an empty string does, whereas a failed lookup is passed back as an error.
        if (!v->IsString() || v->AsString().empty()) return {0, nullptr};
        const std::string& s = v->AsString();
        return w(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
      });
}

}  // namespace

void SMTPProcessor::SendMessage(const std::string& data) const {
  lang::Result<lang::Value> msg = lang::json::Parse(data);
  if (!msg) throw lang::Panic(msg.error());
  if (!msg->IsMapLike()) throw lang::Panic(lang::Errorf("json: cannot unmarshal %T into Go value of type util.MapStr", *msg));
  // The object is required even if the template uses no variables; an empty one is enough.
  const lang::Value* variables = Member(*msg, "variables");
  if (!variables || !variables->IsMapLike()) throw lang::Panic(lang::NewError("variables not found in message"));

  std::string serverID;
  // A string in the message wins, even an empty one, which is then looked up as it stands. The
  // configured variable is used only when the message has no string here.
  if (const lang::Value* id = Member(*msg, "server_id"); id && id->IsString()) {
    serverID = id->AsString();
  } else if (auto def = config_.Variables.find("server_id");
             def != config_.Variables.end() && IsNonEmptyString(&def->second)) {
    serverID = def->second.AsString();
  } else {
    throw lang::Panic(lang::NewError("server_id is empty"));
  }
  auto server = config_.Servers.find(serverID);
  if (server == config_.Servers.end()) throw lang::Panic(lang::Errorf("server_id [%v] not found", serverID));

  std::vector<std::string> recipients;
  const lang::Value* email = Member(*msg, "email");
  // The first matching form wins. An empty string falls through to the `email` variable, but an
  // empty list does not, because the list branch has already been taken.
  if (IsNonEmptyString(email)) {
    recipients.push_back(email->AsString());
  } else if (email && email->IsList()) {
    for (const lang::Value& e : email->AsList()) {
      if (IsNonEmptyString(&e)) recipients.push_back(e.AsString());
    }
  } else if (const lang::Value* ve = Member(*variables, "email"); IsNonEmptyString(ve)) {
    recipients.push_back(ve->AsString());
  }
  // The server's fixed recipients are added to those of the message, so a message without an
  // address can still be sent. Duplicates are kept.
  for (const auto& to : server->second.Recipients.To) recipients.push_back(to);
  if (lang::DebugMode()) LOG_TRACEF("send to: %v", recipients);

  const lang::Value* templateName = Member(*msg, "template");
  if (!templateName || !templateName->IsString()) throw lang::Panic(lang::NewError("template is not a string"));
  auto tmpl = config_.Templates.find(templateName->AsString());
  if (tmpl == config_.Templates.end()) throw lang::Panic(lang::Errorf("template [%v] not found", templateName->AsString()));

  // The message may override the template's type through its variables. If both are empty,
  // WriteMail falls back to text/plain.
  std::string contentType = tmpl->second.ContentType;
  if (const lang::Value* ct = Member(*variables, "content_type"); IsNonEmptyString(ct)) contentType = ct->AsString();

  // A copy, because addresses from the message are appended below and the configuration is shared
  // by concurrent calls.
  std::vector<std::string> cc = server->second.Recipients.CC;
  if (const lang::Value* extra = Member(*variables, "cc")) {
    if (extra->IsString()) {
      cc.push_back(extra->AsString());
    } else if (extra->IsList()) {
      for (const lang::Value& c : extra->AsList()) {
        if (c.IsString()) cc.push_back(c.AsString());
      }
    }
  }

  // The order matters: message variables are written last and replace configured ones of the same
  // name. With name set to "host" in the configuration and "disk" in the message, the template
  // shows "disk".
  util::MapStr vars;
  for (const auto& [k, v] : config_.Variables) vars[k] = v;
  for (const auto& [k, v] : variables->AsMap()) vars[k] = v;

  const Parsed& parsed = parsed_.at(tmpl->first);
  // Filled before WriteMail checks the headers, so a line break that arrives through a variable is
  // caught there and the mail is refused.
  const std::string subject = Fill(parsed.subject.get(), tmpl->second.Subject, vars);
  const std::string body = Fill(parsed.body.get(), tmpl->second.Body, vars);
  LOG_INFOF("start to send mail to: %v, subject: %v", recipients, subject);

  std::vector<TextAttachment> texts;
  if (const lang::Value* list = Member(*msg, "attachments"); list && list->IsList()) {
    for (const lang::Value& a : list->AsList()) {
      const lang::Value* name = Member(a, "filename");
      const lang::Value* content = Member(a, "content");
      // An entry without a file name or content is left out, and the mail still goes out with the
      // rest.
      if (!IsNonEmptyString(name) || !IsNonEmptyString(content)) continue;
      const lang::Value* type = Member(a, "content_type");
      texts.push_back({name->AsString(), content->AsString(), type && type->IsString() ? type->AsString() : ""});
    }
  }

  // Raised as a panic so that Process stops here instead of going on to the next message.
  if (lang::error err = send(server->second, recipients, cc, tmpl->second, contentType, subject, body, texts)) {
    throw lang::Panic(err);
  }
}

lang::error SMTPProcessor::send(const ServerConfig& server, const std::vector<std::string>& recipients,
                                const std::vector<std::string>& cc, const Template& tmpl,
                                const std::string& contentType, const std::string& subject, const std::string& body,
                                const std::vector<TextAttachment>& attachments) const {
  // Checked before files are read or a connection is opened. Cc and Bcc addresses alone do not
  // count as recipients.
  if (recipients.empty()) return lang::NewError("no recipient found");
  Mail mail;
  mail.From = server.SendFrom;
  mail.To = recipients;
  mail.Cc = cc;
  mail.Subject = subject;
  mail.ContentType = contentType;
  mail.Body = body;
  for (const Attachment& a : tmpl.Attachments) {
    MailFile f;
    if (!a.ContentType.empty()) f.Headers.emplace_back("Content-Type", a.ContentType);
    std::string cid = a.CID;
    // Removes brackets and spaces from both ends, so "logo", "<logo>" and " <logo> " all give the
    // header value "<logo>".
    const auto trim = [](char c) { return c == '<' || c == '>' || c == ' '; };
    while (!cid.empty() && trim(cid.front())) cid.erase(cid.begin());
    while (!cid.empty() && trim(cid.back())) cid.pop_back();
    if (!cid.empty()) f.Headers.emplace_back("Content-ID", "<" + cid + ">");
    // The recipient sees only the last part of the path: /srv/mail/logo.png is sent as logo.png.
    f.FileName = std::filesystem::path(a.File).filename().string();
    f.Content = a.File;
    // WriteMail opens the file for each mail, so a changed attachment is picked up without a new
    // processor, unlike a body file.
    f.ReadFromPath = true;
    // A content ID is enough to embed the file even if Inline is not set, since an HTML body
    // refers to it by that ID.
    if (a.Inline || !cid.empty()) {
      mail.Embedded.push_back(std::move(f));
    } else {
      mail.Attached.push_back(std::move(f));
    }
  }
  // ReadFromPath keeps its default of false, so the content from the message is sent as it is and
  // not taken as a path.
  for (const TextAttachment& t : attachments) {
    MailFile f;
    if (!t.ContentType.empty()) f.Headers.emplace_back("Content-Type", t.ContentType);
    f.FileName = t.FileName;
    f.Content = t.Content;
    mail.Attached.push_back(std::move(f));
  }
  lang::Result<std::string> text = WriteMail(mail);
  if (!text) return text.error();

  // The envelope decides who gets the mail. Bcc addresses are added only here and never given to
  // WriteMail, so they do not appear in the headers.
  std::vector<std::string> envelope = recipients;
  envelope.insert(envelope.end(), cc.begin(), cc.end());
  envelope.insert(envelope.end(), server.Recipients.BCC.begin(), server.Recipients.BCC.end());

  SMTPDial dial;
  dial.Host = server.Server.Host;
  dial.Port = server.Server.Port;
  dial.ImplicitTLS = server.Server.TLS;
  // The configured name is translated for each mail, because the configuration keeps it as text.
  dial.MinTLSVersion = internal::MinTLSVersion(server.MinTLSVersion);
  dial.Username = server.Auth.Username;
  dial.Password = server.Auth.Password.Get();
  dial.DialTimeout = lang::Duration::Seconds(config_.DialTimeoutInSeconds);
  return SendMail(dial, server.SendFrom, envelope, *text);
}

lang::error SMTPProcessor::Process(pipeline::Context* ctx) {
  std::shared_ptr<const std::vector<queue::Message>> messages = consumer::GetMessages(ctx, config_.MessageField);
  if (!messages) {
    // Absent is fine; anything else under the key is a broken chain.
    lang::Value other = ctx->Get(config_.MessageField);
    // Without a batch there is nothing to send, and the step succeeds.
    if (other.IsNull()) return nullptr;
    throw lang::Panic(lang::Errorf("interface conversion: interface {} is %T, not []queue.Message", other));
  }
  LOG_TRACEF("get %v messages from context", messages->size());
  // Messages go out one after another. If the third one panics, the first two have already been
  // sent and the later ones have not been tried.
  for (const queue::Message& m : *messages) SendMessage(m.Data);
  return nullptr;
}

lang::Result<pipeline::ProcessorPtr> New(const config::Config& cfg) {
  Config c;
  // Only unpacking errors come back as a result. Panics from the constructor, such as an
  // unreadable body file, pass through to the caller.
  if (lang::error err = cfg.Unpack(&c)) {
    return lang::Fail(lang::Errorf("failed to unpack the configuration of smtp processor: %w", err));
  }
  return std::make_shared<SMTPProcessor>(std::move(c));
}

void Register() {
  // The flag is shared by all calls, so calling Register again has no effect.
  static std::once_flag once;
  std::call_once(once, [] { pipeline::RegisterProcessorPlugin("smtp", New); });
}

}  // namespace framework::plugins::smtp
