/*
 * Renders Markdown to an HTML fragment with fixed options: task lists, highlighting and hard
 * breaks off, the report extensions on.
 */
#include "pressleaf/internal/pipeline/fragment.h"

#include "framework/core/lang/context.h"

namespace pressleaf::pipeline {

// base is a copy, so the caller's options stay unchanged; fields not set here keep their values.
MarkdownOptions WithReportExtensions(MarkdownOptions base) {
  base.HeadingAttributes = true;
  base.DefinitionLists = true;
  base.SmartPunctuation = true;
  base.NoIntrawordEmphasis = true;
  base.ExternalLinksInNewTab = true;
  return base;
}

lang::Result<std::string> MarkdownToFragment(std::string_view markdown) {
  MarkdownOptions options;
  options.TaskLists = false;
  options.Highlight = false;
  options.HardBreaks = false;
  return RenderMarkdown(lang::Background(), markdown, WithReportExtensions(options));
}

}  // namespace pressleaf::pipeline
