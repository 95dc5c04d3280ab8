// pressleaf_probe: a Markdown file rendered to HTML or PDF.
//
//   pressleaf_probe [--html-only] [--style NAME] [--page SIZE[,ORIENT[,MARGIN]]]
//                   [--footer JSON] [--cover JSON] [--toc JSON] [--watermark JSON] IN.md OUT
//
// The JSON options carry the fields of the renderer's records by their
// names ({"Title":"Report"}, {"Position":"center","ShowPageNumber":true}).
// Writes the HTML (--html-only) or the PDF to OUT; a failure prints
// "error\t<text>" and exits 2.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "pressleaf/pressleaf.h"
#include "tests/probes/probe_help.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage = "usage: pressleaf_probe [options] IN.md OUT";

namespace lang = framework::core::lang;

namespace {

// Thrown by run and its helpers to abandon the conversion. main turns it into the error line and
// exit code 2.
struct Failure {
  std::string text;
};

// Accepts only a JSON object: "[1]" parses but is refused just like broken JSON, because the
// readers below look fields up by key. The option name in `flag` serves only the message.
lang::Value parseJSON(const std::string& flag, const std::string& text) {
  auto v = lang::json::Parse(text);
  if (!v || v->kind() != lang::Kind::Map) throw Failure{"invalid JSON for " + flag + ": " + text};
  return *v;
}

// A missing key and a value of another kind both give "", so {"Title":5} reads as no title and
// raises no error.
std::string text(const lang::Value& m, std::string_view key) {
  const lang::Value* v = m.Find(key);
  return v && v->IsString() ? v->AsString() : "";
}

// Gives 0 for a missing or non-numeric field, so a caller cannot tell an absent field from an
// explicit 0.
double number(const lang::Value& m, std::string_view key) {
  const lang::Value* v = m.Find(key);
  return v && v->IsNumeric() ? v->AsFloat() : 0;
}

// True only for a JSON true; the string "true" and the number 1 both count as false.
bool flag(const lang::Value& m, std::string_view key) {
  const lang::Value* v = m.Find(key);
  return v && v->IsBool() && v->AsBool();
}

// Reads up to three comma-separated parts in fixed order. "A4,landscape,20" sets all three, while
// "A4" alone leaves orientation and margin at the defaults of PageSettings. An empty part in the
// middle still counts: "A4,,20" sets the orientation to "".
pressleaf::PageSettings page(const std::string& spec) {
  pressleaf::PageSettings p;
  std::stringstream in(spec);
  std::string part;
  if (std::getline(in, part, ',')) p.Size = part;
  if (std::getline(in, part, ',')) p.Orientation = part;
  if (std::getline(in, part, ',')) {
    // std::stod throws when the text does not start with a number or is out of range. Both
    // exceptions derive from std::exception, so one handler turns them into a Failure.
    try {
      p.Margin = std::stod(part);
    } catch (const std::exception&) {
      throw Failure{"invalid margin: " + part};
    }
  }
  return p;
}

// Collects all arguments first, then reads, converts and writes. The output file is opened only
// after conversion and closing have succeeded, so an earlier failure leaves an existing OUT as it
// was.
int run(int argc, char** argv) {
  pressleaf::ConvertInput input;
  std::vector<pressleaf::Option> options;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next word and moves i past it, so the loop does not see it again as an option or a
    // file. The word is taken as it stands: "--style --html-only" makes "--html-only" the style
    // name.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw Failure{"missing value for " + arg};
      return argv[++i];
    };
    if (arg == "--html-only") {
      input.HTMLOnly = true;
    } else if (arg == "--style") {
      options.push_back(pressleaf::WithStyle(value()));
    } else if (arg == "--page") {
      input.Page = page(value());
    } else if (arg == "--footer") {
      lang::Value f = parseJSON(arg, value());
      // The values are matched by position, not by name. Their order must follow the declaration
      // of Footer, since two swapped strings would still compile. The same holds for Cover, TOC
      // and Watermark below.
      input.Footer = pressleaf::Footer{text(f, "Position"), flag(f, "ShowPageNumber"), text(f, "Date"),
                                       text(f, "Status"),   text(f, "Text"),          text(f, "DocumentID")};
    } else if (arg == "--cover") {
      lang::Value c = parseJSON(arg, value());
      input.Cover = pressleaf::Cover{text(c, "Title"),        text(c, "Subtitle"),    text(c, "Logo"),
                                     text(c, "Author"),       text(c, "AuthorTitle"), text(c, "Organization"),
                                     text(c, "Date"),         text(c, "Version"),     text(c, "ClientName"),
                                     text(c, "ProjectName"),  text(c, "DocumentType"), text(c, "DocumentID"),
                                     text(c, "Description"),  text(c, "Department")};
    } else if (arg == "--toc") {
      lang::Value t = parseJSON(arg, value());
      // Depths arrive as doubles and the cast drops the fraction, so 2.9 becomes 2; a missing
      // depth is passed as 0.
      input.TOC = pressleaf::TOC{text(t, "Title"), static_cast<int>(number(t, "MinDepth")),
                                 static_cast<int>(number(t, "MaxDepth")), flag(t, "NoNumber")};
    } else if (arg == "--watermark") {
      lang::Value w = parseJSON(arg, value());
      input.Watermark = pressleaf::Watermark{text(w, "Text"), text(w, "Color"), number(w, "Opacity"), number(w, "Angle")};
    } else if (arg.starts_with("--")) {
      throw Failure{"unknown option: " + arg};
    } else {
      // Any word without a leading "--" is a file name, and files may stand between options.
      files.push_back(arg);
    }
  }
  if (files.size() != 2) throw Failure{kProbeUsage};
  std::ifstream in(files[0], std::ios::binary);
  if (!in) throw Failure{"cannot read " + files[0]};
  std::ostringstream md;
  // An empty input file inserts no characters and sets the fail state of md, but str() still
  // returns "", so an empty document reaches the converter.
  md << in.rdbuf();
  input.Markdown = md.str();

  auto converter = pressleaf::NewConverter(options);
  if (!converter) throw Failure{converter.error().Error()};
  auto result = (*converter)->Convert(lang::Background(), input);
  // Close runs before either outcome is examined, so the converter is also closed after a failed
  // conversion. If both fail, the conversion error is the one reported.
  lang::error closed = (*converter)->Close();
  if (!result) throw Failure{result.error().Error()};
  if (closed) throw Failure{closed.Error()};
  std::ofstream out(files[1], std::ios::binary);
  out << (input.HTMLOnly ? result->HTML : result->PDF);
  // This also catches a file that could not be opened, since its stream is already in the fail
  // state.
  if (!out) throw Failure{"cannot write " + files[1]};
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  try {
    return run(argc, argv);
  } catch (const Failure& f) {
    std::printf("error\t%s\n", f.text.c_str());
  } catch (const lang::Panic& p) {
    std::printf("error\t%s\n", p.Text().c_str());
  }
  // Reached only from the handlers above; a successful run returns its 0 directly.
  return 2;
}
