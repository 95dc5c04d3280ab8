/*
 * Exercises form parsing, Basic credentials and the header token helpers on requests that
 * NewRequest builds in memory, so no server or socket takes part. The form tests set Content-Type
 * before the first parsing call, because that header decides how the body is read. Bodies are
 * sized just past a limit to show which error comes back and where file data ends up. The
 * multipart test also follows a temporary file through the life of the form that owns it.
 */
#include "framework/lib/httpserver/request.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "framework/core/lang/base64.h"
#include "framework/lib/httpserver/body.h"
#include "framework/lib/httpserver/recorder.h"

namespace framework::lib::httpserver {
namespace {

// The boundary "XX" is fixed here, so a test using this body must name the same boundary in its
// Content-Type. The file content is fileSize bytes of 'z', which lets a test choose which side of
// the memory limit it falls on.
std::string Multipart(size_t fileSize) {
  return "--XX\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nreport\r\n"
         "--XX\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"a.bin\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" +
         std::string(fileSize, 'z') + "\r\n--XX--\r\n";
}

TEST(Request, ParseFormPutsBodyValuesBeforeQueryValues) {
  Request r = NewRequest("POST", "/f?a=q&only=query", "a=body&b=2");
  r.Header.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  ASSERT_EQ(r.ParseForm(), nullptr);
  // "a" is in both places, and the body value comes first, so a lookup of the first value lets the
  // body win over the query.
  EXPECT_EQ(*r.Form->Find("a"), (std::vector<std::string>{"body", "q"}));
  EXPECT_EQ(r.PostForm->Get("only"), "");
  EXPECT_EQ(r.FormValue("only"), "query");
  EXPECT_EQ(r.PostFormValue("b"), "2");
}

TEST(Request, FormBodiesAreBounded) {
  // 10 << 20 is 10485760, so this body is two bytes over the limit for URL-encoded forms.
  Request big = NewRequest("POST", "/", std::string((10 << 20) + 2, 'a'));
  big.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  ASSERT_NE(big.ParseForm(), nullptr);
  // The failed call still counts as the one parse, so a caller that drops the first error will not
  // see it again.
  EXPECT_EQ(big.ParseForm(), nullptr) << "parsed once";

  Request limited = NewRequest("POST", "/", "a=1234567890");
  limited.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  ResponseRecorder w;
  // The wrapper has to replace Body before parsing. The body is 12 bytes and the limit 5, so the
  // error of the reader itself comes through ParseForm, with its type kept.
  limited.Body = MaxBytesReader(w, limited.Body, 5);
  lang::error err = limited.ParseForm();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Error(), "http: request body too large");
  ASSERT_NE(lang::As<MaxBytesError>(err), nullptr);
  EXPECT_EQ(lang::As<MaxBytesError>(err)->Limit, 5);
  EXPECT_EQ(w.Header().Get("Connection"), "close");
}

TEST(Request, MultipartFilesSpillToTemporaryFilesUntilTheFormIsDropped) {
  std::string tmpfile;
  {
    // 5000 bytes against the 1024 passed below forces the file part to disk. The inner scope ends
    // the request, and its form with it, before the last check.
    Request r = NewRequest("POST", "/up", Multipart(5000));
    r.Header.Set("Content-Type", "multipart/form-data; boundary=XX");
    ASSERT_EQ(r.ParseMultipartForm(1024), nullptr);
    EXPECT_EQ(r.FormValue("title"), "report");
    auto f = r.FormFile("upload");
    ASSERT_TRUE(f) << f.error().Error();
    EXPECT_EQ(f->FileHeader->Filename, "a.bin");
    EXPECT_EQ(f->FileHeader->Size, 5000);
    // Copied to the outer string because FileHeader points into the form and dangles once the form
    // is gone.
    tmpfile = f->FileHeader->tmpfile;
    ASSERT_FALSE(tmpfile.empty()) << "a file over the memory limit goes to disk";
    auto bytes = ReadAll(*f->File);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, std::string(5000, 'z'));
    f->File->Close();
    EXPECT_EQ(r.FormFile("missing").error(), ErrMissingFile());
    struct stat st;
    // Closing the opened file does not remove it; the form still holds it.
    EXPECT_EQ(::stat(tmpfile.c_str(), &st), 0);
  }
  struct stat st;
  EXPECT_NE(::stat(tmpfile.c_str(), &st), 0) << "removed with the last holder of the form";
}

TEST(Request, MultipartErrors) {
  struct Case {
    const char* contentType;
    lang::error want;
  } cases[] = {
      {"", ErrNotMultipart()},
      {"text/plain", ErrNotMultipart()},
      {"multipart/form-data", ErrMissingBoundary()},
  };
  for (const auto& tc : cases) {
    Request r = NewRequest("POST", "/", "x");
    // The empty case leaves the header out altogether, so it covers a request with no
    // Content-Type.
    if (*tc.contentType) r.Header.Set("Content-Type", tc.contentType);
    EXPECT_EQ(r.ParseMultipartForm(1024), tc.want) << tc.contentType;
  }
}

TEST(Request, BasicAuth) {
  // The credentials split at the first colon: "al:ice:pw" gives user "al" and password "ice:pw".
  // An empty password is accepted, a missing colon is not, and the scheme name matches in either
  // case.
  struct Case {
    std::string header;
    bool ok;
    std::string user, pass;
  } cases[] = {
      {"Basic " + [] { std::string s; lang::AppendBase64(s, "al:ice:pw"); return s; }(), true, "al", "ice:pw"},
      {"basic " + [] { std::string s; lang::AppendBase64(s, "u:"); return s; }(), true, "u", ""},
      {"Basic !!!", false, "", ""},
      {"Bearer abc", false, "", ""},
      {"Basic " + [] { std::string s; lang::AppendBase64(s, "nocolon"); return s; }(), false, "", ""},
  };
  for (const auto& tc : cases) {
    Request r = NewRequest("GET", "/");
    r.Header.Set("Authorization", tc.header);
    auto c = r.BasicAuth();
    ASSERT_EQ(c.has_value(), tc.ok) << tc.header;
    if (c) {
      EXPECT_EQ(c->Username, tc.user);
      EXPECT_EQ(c->Password, tc.pass);
    }
  }
}

TEST(Header, TokensInCommaSeparatedValues) {
  struct Case {
    std::string_view value, token;
    bool want;
  };
  // A token must equal a whole element once the blanks around it are trimmed: "upgraded" does not
  // contain "upgrade", and the space inside "clos e" is not removed.
  const Case cases[] = {
      {"keep-alive, Upgrade", "upgrade", true}, {" close ", "close", true},   {"upgraded", "upgrade", false},
      {"a,,b", "b", true},                      {"", "close", false},         {"clos e", "close", false},
      {"\tUPGRADE\t,x", "upgrade", true},       {"kept-alive", "keep-alive", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HasToken(c.value, c.token), c.want) << "[" << c.value << "]";
  EXPECT_TRUE(EqualFold("Content-TYPE", "content-type"));
  EXPECT_FALSE(EqualFold("a@", "a`"));  // differ in bit 0x20 only, and are no letters
}

}  // namespace
}  // namespace framework::lib::httpserver
