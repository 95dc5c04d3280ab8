/*
 * Connects the disk backend to the rest of the program: reads the settings and the stored queue
 * definitions, registers the backend with the queue facade, and runs two background threads.
 * Segment events travel from a registered listener into a channel, and the event thread takes them
 * out and passes them to the backend. Setup has to come before Start, because it creates the
 * backend, the channel and the definitions that Start and both threads use. When the module is
 * disabled, Setup creates none of them, and Start and Stop return at once.
 */
#include "framework/modules/queue/disk_queue/disk_queue_module.h"

#include <fstream>
#include <sstream>

#include "framework/core/env/env.h"
#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/queue/consumer.h"
#include "framework/core/s3/s3.h"
#include "framework/core/util/files.h"
#include "framework/core/lang/format.h"
#include "framework/lib/s3client/s3client.h"
#include "framework/modules/queue/common/local_config.h"
#include "framework/modules/queue/disk_queue/capacity.h"
#include "framework/modules/queue/disk_queue/paths.h"

namespace framework::modules::queue::disk_queue {

namespace env = framework::core::env;
namespace errors = framework::core::errors;
namespace global = framework::core::global;
namespace json = framework::core::lang::json;
namespace s3 = framework::core::s3;
namespace s3client = framework::lib::s3client;
namespace util = framework::core::util;

namespace {

// The object-store client's keys beside the `s3` block of the section.
struct S3ClientConfig {
  std::string Endpoint;
  std::string AccessKey;
  config::SecretString SecretKey;
};
DECLARE_RECORD(S3ClientConfig);
DESCRIBE_RECORD(S3ClientConfig, NO_BASES,
                (Endpoint, R"(config:"endpoint")"),
                (AccessKey, R"(config:"access_key")"),
                (SecretKey, R"(config:"secret_key")"));

// False as well when no system config is loaded, so a bad section is then tolerated.
bool PanicOnConfigError() {
  auto system = global::Env()->GetSystemConfig();
  return system && system->Configs.PanicOnConfigError;
}

// Registers the client under s3.server when an endpoint is configured; keys
// that do not unpack count as absent unless configs.panic_on_config_error.
void RegisterS3Client(const config::S3BucketConfig& bucket) {
  S3ClientConfig c;
  lang::Result<bool> found = env::ParseConfig("disk_queue.s3", &c);
  // `!found` means that parsing failed, not that the value is false.
  if (!found && PanicOnConfigError()) throw lang::Panic(found.error());
  if (!found || c.Endpoint.empty() || bucket.Server.empty()) return;
  s3::Register(bucket.Server, s3client::New({.Endpoint = c.Endpoint,
                                             .AccessKey = c.AccessKey,
                                             .SecretKey = c.SecretKey.Get(),
                                             .DefaultRegion = bucket.Location.empty() ? "us-east-1" : bucket.Location}));
}

// The stored queue definitions by name; none when the file is absent.
std::map<std::string, queue::QueueConfigPtr> ReadLocalConfigs() {
  std::map<std::string, queue::QueueConfigPtr> cfgs;
  const std::string path = common::GetLocalQueueConfigPath();
  if (!util::FileExists(path)) return cfgs;
  std::ifstream in(path, std::ios::binary);
  // A file that exists but cannot be opened is an error, unlike an absent one, so stored queues
  // are not silently left out.
  if (!in) throw lang::Panic(errors::Errorf("open %v: cannot be read", path));
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = json::Parse(text.str());
  if (!parsed) throw lang::Panic(parsed.error());
  if (!parsed->IsMapLike()) throw lang::Panic(errors::Errorf("invalid queue configs in %v", path));
  // Decode takes JSON text, so each member is written back to text first. The map key is the
  // member's key, which may differ from the name inside the definition.
  for (const auto& [name, value] : parsed->AsMap()) {
    std::string member;
    if (lang::error err = json::Write(member, value)) throw lang::Panic(err);
    auto c = std::make_shared<queue::QueueConfig>();
    if (lang::error err = json::Decode(member, *c)) throw lang::Panic(err);
    cfgs.emplace(name, std::move(c));
  }
  return cfgs;
}

}  // namespace

DiskQueueModule::~DiskQueueModule() {
  // The event thread blocks in Receive. Closing the channel here ends its loop before the thread
  // members are destroyed, where a jthread joins; without it that join would not return.
  if (messages_) messages_->Close();
}

void DiskQueueModule::Setup() {
  cfg_ = std::make_shared<DiskQueueConfig>();
  lang::Result<bool> found = env::ParseConfig("disk_queue", cfg_.get());
  if (!found && PanicOnConfigError()) throw lang::Panic(found.error());
  if (!cfg_->Enabled) return;

  cfgs_ = ReadLocalConfigs();
  dq_ = std::make_shared<DiskQueue>(cfg_);
  // A negative setting becomes 0; cast directly, -1 would turn into the largest size_t.
  messages_ = std::make_shared<lang::Channel<Event>>(static_cast<size_t>(std::max(cfg_->NotifyChanBuffer, 0)));
  // The listener may be called after this module is gone. It holds only a weak reference, so it
  // then finds no channel and does nothing.
  std::weak_ptr<lang::Channel<Event>> weak = messages_;
  RegisterEventListener([weak](const std::string& q, const EventType& type, int64_t segment) -> lang::error {
    if (auto ch = weak.lock()) (void)ch->Send(Event{q, type, segment});  // dropped once closed
    return nullptr;
  });
  RegisterS3Client(cfg_->S3);
  queue::Register("disk", dq_);
  if (cfg_->Default) queue::RegisterDefaultHandler(dq_);
}

lang::error DiskQueueModule::Start() {
  if (!cfg_ || !cfg_->Enabled) return nullptr;
  // Checked before a thread is started, so a failed check leaves nothing running.
  if (lang::error err = checkCapacity(*cfg_)) return err;
  eventThread_ = std::jthread([this] { eventLoop(); });
  // Delivery sends into messages_, so the receiving thread is started first; with a buffer of 0 a
  // send needs a receiver.
  DeliverHeldEvents();
  for (auto& [name, c] : cfgs_) {
    if (c->ID.empty()) c->ID = c->Name;
    // A definition without a type belongs to this backend only when it is the default handler.
    // uploadSweep applies the same test.
    if (c->Type == "disk" || (c->Type.empty() && cfg_->Default)) {
      queue::IniQueue(c);
      // One definition that fails to register is logged and the others still go on.
      if (lang::error err = queue::RegisterConfig(c)) LOG_ERROR(err);
    }
  }
  // Started after the loop above, which fills in missing IDs: the sweep reads cfgs_ without a
  // lock.
  if (cfg_->UploadToS3) sweepThread_ = std::jthread([this] { uploadSweep(); });
  return nullptr;
}

lang::error DiskQueueModule::Stop() {
  if (!cfg_ || !cfg_->Enabled) return nullptr;
  // The order matters: both threads call into dq_, so they are joined before it is closed, and the
  // event thread can be joined only after its channel is closed. The joinable checks let Stop run
  // when Start failed or was not called.
  if (sweepThread_.joinable()) sweepThread_.join();
  if (messages_) messages_->Close();
  if (eventThread_.joinable()) eventThread_.join();
  if (dq_) (void)dq_->Close();
  return nullptr;
}

void DiskQueueModule::eventLoop() {
  lang::RunGuarded(
      [this] {
        while (auto e = messages_->Receive()) {
          if (e->Type == ReadComplete) {
            dq_->onReadComplete(*e);
          } else if (e->Type == WriteComplete) {
            dq_->onWriteComplete(*e);
          }
        }
      },
      [](const lang::Panic& p) { LOG_ERRORF("error in disk_module [%v]", p.Text()); });
}

void DiskQueueModule::uploadSweep() {
  lang::RunGuarded(
      [this] {
        for (const auto& [name, c] : cfgs_) {
          if (!(c->Type == "disk" || (c->Type.empty() && cfg_->Default))) continue;
          const int64_t last = GetLastS3UploadFileNum(c->ID);
          LOG_TRACEF("last upload:%v,%v", c->ID, last);
          const queue::Offset offset = queue::LatestOffset(c);
          LOG_TRACEF("check offset %v/%v/%v,%v, last upload:%v", c->Name, c->ID,
                     lang::Sprintf("{%v %v %v}", offset.Segment, offset.Position, offset.Version), offset.Segment,
                     last);
          // The segment at offset.Segment is still being written and is left out. With last 2 and
          // write segment 4, segments 2 and 3 are tried; a negative last starts at 0.
          for (int64_t n = std::max<int64_t>(last, 0); n < offset.Segment; ++n) {
            if (lang::DebugMode()) LOG_TRACEF("try to upload %v/%v", c->ID, n);
            dq_->uploadToS3(c->ID, n);
          }
        }
      },
      [](const lang::Panic& p) { LOG_ERRORF("error in disk_module [%v]", p.Text()); });
}

void Register() { module::RegisterSystemModule(std::make_shared<DiskQueueModule>()); }

}  // namespace framework::modules::queue::disk_queue
