// File: yuque.h
// The Yuque connector ("yuque"): the knowledge books of a user or group
// account, the documents in them with their place in each book's table of
// contents (`rich_categories`), and for a group its members. Each kind of
// document has its own switch. Every run is a full crawl under stable ids.
//
//   yuque:
//     token: "..."                 # sent as "X-Auth-Token"
//     indexing_books: true
//     indexing_docs: true
//     include_private_book: false
//     include_private_doc: false
//     skip_indexing_book_toc: false
//     indexing_users: false        # group tokens only
//     indexing_groups: false
//
// Listings are paged by offset, 100 at a time. A failed request or an
// answer that does not decode ends the run with its error.
//
// Threads: a run does everything on its pipeline's thread, one request at a
// time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/config/system_config.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "plugins/connectors/common/processor_base.h"
#include "plugins/connectors/common/rest/rest.h"

namespace plugins::connectors::yuque {

namespace lang = framework::core::lang;
namespace pipeline = framework::core::pipeline;
namespace rest = plugins::connectors::common::rest;

inline constexpr std::string_view kName = "yuque";
inline constexpr std::string_view kAPIURL = "https://www.yuque.com";
inline constexpr std::string_view kWebURL = "https://www.yuque.com";
inline constexpr int kPageSize = 100;

struct YuqueConfig {
  framework::core::config::SecretString Token;
  bool IncludePrivateBook = false;
  bool IncludePrivateDoc = false;
  bool IndexingBooks = false;
  bool SkipIndexingBookToc = false;
  bool IndexingDocs = false;
  bool IndexingUsers = false;
  bool IndexingGroups = false;
};
DECLARE_RECORD(YuqueConfig);

// The token's account, a member's user and a member's group.
struct Group {
  int64_t ID = 0;
  std::string Type;
  std::string Login;
  std::string Name;
  std::string AvatarURL;
  int64_t BooksCount = 0;
  int64_t PublicBooksCount = 0;
  int64_t MembersCount = 0;
  int64_t FollowersCount = 0;
  int64_t FollowingCount = 0;
  int64_t Public = 0;
  std::string Description;
  std::optional<lang::Time> CreatedAt;
  std::optional<lang::Time> UpdatedAt;
};
DECLARE_RECORD(Group);
using User = Group;

struct GroupUser {
  int64_t ID = 0;
  int64_t GroupID = 0;
  int64_t UserID = 0;
  int64_t Role = 0;
  std::optional<yuque::Group> Group;
  std::optional<yuque::User> User;
};
DECLARE_RECORD(GroupUser);

struct Book {
  int64_t ID = 0;
  std::string Type;
  std::string Slug;
  std::string Name;
  int64_t UserID = 0;
  std::string Description;
  int64_t CreatorID = 0;
  int64_t Public = 0;
  int64_t ItemsCount = 0;
  int64_t LikesCount = 0;
  int64_t WatchesCount = 0;
  std::optional<lang::Time> CreatedAt;
  std::optional<lang::Time> UpdatedAt;
  std::optional<yuque::User> User;
  std::string Namespace;
  std::string TocYml;
};
DECLARE_RECORD(Book);
using BookDetail = Book;

struct BookToc {
  std::string UUID;
  std::string Type;
  std::string Title;
  std::string URL;
  std::string Slug;
  int64_t Level = 0;
  std::string ParentUUID;
};
DECLARE_RECORD(BookToc);

struct Document {
  int64_t ID = 0;
  std::string Type;
  std::string Slug;
  std::string Title;
  std::string Description;
  std::string Cover;
  int64_t UserID = 0;
  int64_t BookID = 0;
  int64_t LastEditorID = 0;
  std::string Format;
  std::string Body;
  int64_t Public = 0;
  int64_t Status = 0;
  int64_t LikesCount = 0;
  int64_t ReadCount = 0;
  int64_t CommentsCount = 0;
  int64_t WordCount = 0;
  std::optional<lang::Time> CreatedAt;
  std::optional<lang::Time> UpdatedAt;
  std::optional<yuque::User> User;
};
DECLARE_RECORD(Document);
using DocumentDetail = Document;

// Document slug to its category path in the book.
using LabelTable = std::map<std::string, std::vector<core::RichLabel>>;

// The label table from a book's table of contents: each DOC entry's chain
// of parents, lowest level first, behind a label for the book. A parent
// that is missing or already on the chain ends the walk.
LabelTable BuildLabelTable(const Book& book, const std::vector<BookToc>& toc);

std::string getIconKey(std::string_view type);

class Plugin final : public common::ConnectorProcessorBase, public common::ConnectorAPI {
 public:
  std::string Name() const override { return std::string(kName); }
  lang::error Fetch(pipeline::Context* ctx, const core::Connector& connector,
                    const core::DataSource& datasource) override;

  YuqueConfig Settings;
};

lang::Result<pipeline::ProcessorPtr> New(const framework::core::config::Config& cfg);

// Registers the processor "yuque".
void Register();

}  // namespace plugins::connectors::yuque
