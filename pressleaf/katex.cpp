// The KaTeX style and scripts, linked from the document's head.
#include <filesystem>

#include "framework/core/lang/format.h"
#include "pressleaf/internal.h"
#include "pressleaf/internal/fileutil/fileutil.h"

namespace pressleaf {

// The deferred scripts run in document order, so KaTeX is loaded before auto-render, whose onload
// then typesets the $$ and $ spans of the body.
std::string injectKaTeX(std::string html, const std::string& dir) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::absolute(dir, ec);
  // A file URL needs an absolute path; if none can be worked out, the folder is used as given.
  if (ec) base = dir;
  std::string block = lang::Sprintf(
      "<link rel=\"stylesheet\" href=\"%s\">\n<script defer src=\"%s\"></script>\n<script defer src=\"%s\"\n"
      "  onload=\"renderMathInElement(document.body, {delimiters: [\n    {left: '$$', right: '$$', display: true},\n"
      "    {left: '$', right: '$', display: false}\n  ]});\"></script>",
      fileutil::FileURL((base / "katex.min.css").generic_string()), fileutil::FileURL((base / "katex.min.js").generic_string()),
      fileutil::FileURL((base / "contrib" / "auto-render.min.js").generic_string()));
  // Both searches want the literal tag, and 7 and 6 are the lengths replaced. With neither tag
  // present the HTML comes back unchanged.
  if (size_t at = html.find("</head>"); at != std::string::npos) {
    html.replace(at, 7, block + "\n</head>");
  } else if (size_t body = html.find("<body>"); body != std::string::npos) {
    html.replace(body, 6, block + "\n<body>");
  }
  return html;
}

}  // namespace pressleaf
