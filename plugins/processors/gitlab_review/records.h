// File: records.h
// The processor's settings and the records exchanged with GitLab's REST API
// of version 4. MRDiff, ChangeV12 and FileContent are written back out as
// JSON for the assistants, so their members keep GitLab's order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/core/lang/record.h"

namespace plugins::processors::gitlab_review {

// Settings of one processor, filled by New from the pipeline configuration. The initial values
// below are what a processor gets when no configuration is passed.
struct Config {
  std::string Token;
  std::string Endpoint;
  std::string SummaryAssistant;
  std::string ReportAssistant;
  // Sent as per_page, and also the yardstick for the last page: fewer files than this end the
  // paging.
  int PageSize = 10;
  // A limit in bytes for each large assistant input on its own; CutToBudget may add three dots
  // beyond it.
  int MaxInputLength = 102400;
  // Files per summary call. New refuses values below 1.
  int MaxBatchSize = 10;
  bool ViaCurl = true;
  // Searched for within the event's action, so "open" alone would also cover "reopen".
  std::vector<std::string> OnEvents = {"open", "update", "reopen"};
  // Names the HTTP client entry for both routes; the curl route reads its TLS settings from there.
  std::string HttpClient = "default";
  // Project ids or `path_with_namespace` whose merge requests are reviewed.
  std::vector<std::string> AllowedProjects;
};
DECLARE_RECORD(Config);

struct EventUser {
  std::string Name;
};
DECLARE_RECORD(EventUser);

struct EventProject {
  int64_t ID = 0;
  std::string PathWithNamespace;
};
DECLARE_RECORD(EventProject);

struct EventRepository {
  std::string Name;
};
DECLARE_RECORD(EventRepository);

struct EventAttributes {
  int64_t IID = 0;
  std::string Action;
  std::string Title;
  std::string TargetBranch;
};
DECLARE_RECORD(EventAttributes);

struct MergeRequestEvent {
  EventUser User;
  EventProject Project;
  EventRepository Repository;
  EventAttributes ObjectAttributes;
};
DECLARE_RECORD(MergeRequestEvent);

struct GitlabVersion {
  std::string Version;
  std::string Revision;
};
DECLARE_RECORD(GitlabVersion);

struct MRDiff {
  std::string Diff;
  bool Collapsed = false;
  bool TooLarge = false;
  std::string NewPath;
  // The path looked up on the target branch and the key of the file in the old_files input.
  std::string OldPath;
  std::string AMode;
  std::string BMode;
  bool NewFile = false;
  bool RenamedFile = false;
  bool DeletedFile = false;
  bool GeneratedFile = false;
};
DECLARE_RECORD(MRDiff);

struct ChangeV12 {
  std::string OldPath;
  std::string NewPath;
  std::string AMode;
  std::string BMode;
  bool NewFile = false;
  bool RenamedFile = false;
  bool DeletedFile = false;
  std::string Diff;
};
DECLARE_RECORD(ChangeV12);

// Read for GitLab majors up to 15, where one reply lists the changes without paging.
struct MergeRequestV12 {
  std::vector<ChangeV12> Changes;
};
DECLARE_RECORD(MergeRequestV12);

struct FileContent {
  std::string FileName;
  std::string FilePath;
  int64_t Size = 0;
  std::string Encoding;
  std::string ContentSha256;
  std::string Ref;
  std::string BlobID;
  std::string CommitID;
  std::string LastCommitID;
  bool ExecuteFilemode = false;
  std::string Content;
};
DECLARE_RECORD(FileContent);

struct MergeRequestNote {
  int64_t ID = 0;
  std::string Body;
};
DECLARE_RECORD(MergeRequestNote);

}  // namespace plugins::processors::gitlab_review
