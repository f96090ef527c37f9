/*
 * Pins down how the application's page is served from memory: a URL becomes a file path, the path
 * gets a content type and a body, and the HTML gains the tags that load the shell's two scripts.
 * Further tests cover the generated JavaScript, where names and event payloads have to be quoted
 * so that they cannot break the script. PageFiles joins these pieces, so its test compares its
 * results with those of the single functions.
 */
#include "app/shell/page_files.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvo::app::shell {
namespace {

TEST(PagePathTest, NamesTheFileOfAURLInThePagesOrigin) {
  struct Case {
    std::string url;
    std::optional<std::string> path;
  };
  // The host must match whole, so "application" is not "app". Query and fragment are dropped, a
  // folder means its index.html, and a malformed escape such as %zz is kept as it stands while %20
  // becomes a blank.
  const std::vector<Case> cases = {
      {"tolvo://app", "index.html"},
      {"tolvo://app/", "index.html"},
      {"tolvo://app/app.js", "app.js"},
      {"tolvo://app/assets/avatars/animal-01-cat.svg?v=2#top", "assets/avatars/animal-01-cat.svg"},
      {"tolvo://app/docs/", "docs/index.html"},
      {"tolvo://app/my%20file.js", "my file.js"},
      {"tolvo://app/bad%zzescape", "bad%zzescape"},
      {"tolvo://app?x=1", "index.html"},
      {"tolvo://application/", std::nullopt},
      {"tolvo://other/index.html", std::nullopt},
      {"https://app/index.html", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PagePath(c.url), c.path) << c.url;
}

TEST(ContentTypeTest, FollowsTheExtension) {
  EXPECT_EQ(ContentTypeFor("index.html"), "text/html");
  // The extension is matched without regard to case, and a name without one falls back to the
  // generic binary type.
  EXPECT_EQ(ContentTypeFor("app.JS"), "text/javascript");
  EXPECT_EQ(ContentTypeFor("assets/icon.png"), "image/png");
  EXPECT_EQ(ContentTypeFor("assets/vendor/driver.css"), "text/css");
  EXPECT_EQ(ContentTypeFor("fonts/dm-sans.woff2"), "font/woff2");
  EXPECT_EQ(ContentTypeFor("LICENSE"), "application/octet-stream");
}

TEST(WithRuntimeTagsTest, LoadsTheShellScriptsBeforeThePagesOwn) {
  const std::string tags = "<script src=\"/shell/runtime.js\"></script><script src=\"/shell/bindings.js\"></script>";
  struct Case {
    std::string html, want;
  };
  // The tags go right after the opening head tag, whatever its case or attributes; without one,
  // after the html tag; without either, at the very front. "<header>" must not be taken for
  // "<head>".
  const std::vector<Case> cases = {
      {"<html><head><script src=app.js></script></head></html>",
       "<html><head>" + tags + "<script src=app.js></script></head></html>"},
      {"<!DOCTYPE html><HTML lang=en><HEAD data-x=\"1\">x</HEAD>",
       "<!DOCTYPE html><HTML lang=en><HEAD data-x=\"1\">" + tags + "x</HEAD>"},
      {"<html><header>no head</header></html>", "<html>" + tags + "<header>no head</header></html>"},
      {"<p>bare</p>", tags + "<p>bare</p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithRuntimeTags(c.html), c.want) << c.html;
}

TEST(BindingsScriptTest, HasOneStubPerOperationWhateverItsName) {
  std::string script = BindingsScript({"GetStatus", "Odd\"Name</script>"});
  EXPECT_NE(script.find("App[\"GetStatus\"] = (...args) => call(\"GetStatus\", args);"), std::string::npos);
  // The quote in the name is escaped in both places. "</script>" may stay as it is, because the
  // stubs are served as a script of their own and not inside HTML.
  EXPECT_NE(script.find("App[\"Odd\\\"Name</script>\"] = (...args) => call(\"Odd\\\"Name</script>\", args);"),
            std::string::npos);
  EXPECT_NE(script.find("window.go.main.App = App;"), std::string::npos);
}

TEST(EventScriptTest, HandsEachEventToThePageInOrder) {
  std::vector<PageEvent> events = {{"refreshUI", std::nullopt}, {"progress", R"({"done":1,"note":"a\"b"})"}};
  // The payload is passed as a string, so its JSON is escaped once more: the \" inside the note
  // becomes \\\" in the script. An event without a payload gets no second argument.
  EXPECT_EQ(EventScript(events),
            "window.__tolvo && window.__tolvo.event(\"refreshUI\");\n"
            "window.__tolvo && window.__tolvo.event(\"progress\", \"{\\\"done\\\":1,\\\"note\\\":\\\"a\\\\\\\"b\\\"}\");\n");
}

// The invalid byte becomes U+FFFD, whose UTF-8 form is EF BF BD. The literals are split because a
// hex escape takes in every hex digit that follows, and "b" is one.
TEST(JSLiteralTest, ReplacesInvalidUTF8) { EXPECT_EQ(JSLiteral("a\xff" "b\n"), "\"a\xEF\xBF\xBD" "b\\n\""); }

TEST(PageFilesTest, ServesFilesRuntimeAndStubsOfTheCurrentOperations) {
  std::vector<std::string> names = {"A"};
  // The names are captured by reference and fetched again through the callback, which is why the
  // change made below shows up without building a new PageFiles.
  PageFiles files({{"index.html", "<head></head>hi"}, {"assets/x.json", "{}"}}, [&] { return names; });

  auto index = files.Serve("index.html");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.contentType, "text/html");
  EXPECT_EQ(index.body, WithRuntimeTags("<head></head>hi"));

  auto json = files.Serve("assets/x.json");
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.contentType, "application/json");
  EXPECT_EQ(json.body, "{}");

  auto runtime = files.Serve("shell/runtime.js");
  EXPECT_EQ(runtime.contentType, "text/javascript");
  EXPECT_EQ(runtime.body, PageRuntimeScript());

  EXPECT_EQ(files.Serve("shell/bindings.js").body, BindingsScript({"A"}));
  names.push_back("B");  // an operation registered later is bound at the next load
  EXPECT_EQ(files.Serve("shell/bindings.js").body, BindingsScript({"A", "B"}));

  auto missing = files.Serve("assets/none.png");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.contentType, "text/plain");
}

TEST(IsWebLinkTest, OnlyWebAndMailLinks) {
  // The scheme is compared without regard to case. The page's own scheme is refused along with
  // file and javascript.
  EXPECT_TRUE(IsWebLink("https://example.com/"));
  EXPECT_TRUE(IsWebLink("HTTP://example.com/"));
  EXPECT_TRUE(IsWebLink("mailto:someone@example.com"));
  EXPECT_FALSE(IsWebLink("file:///etc/passwd"));
  EXPECT_FALSE(IsWebLink("javascript:alert(1)"));
  EXPECT_FALSE(IsWebLink("tolvo://app/"));
}

}  // namespace
}  // namespace tolvo::app::shell
