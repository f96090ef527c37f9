// Lexical path handling: no file system access and no link followed, so folder names and
// stored paths come out byte for byte as the stored files hold them.
#include "base/paths.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <initializer_list>

namespace tolvo::base {
namespace {

bool IsElementEnd(std::string_view p, size_t i) { return i == p.size() || p[i] == '/'; }

// Joins the elements from the first non-empty one on, so a leading empty one adds no "/".
std::string JoinAll(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool started = false;
  for (std::string_view e : elems) {
    if (!started && e.empty()) continue;
    if (started) joined += '/';
    joined += e;
    started = true;
  }
  // With nothing but empty elements the result is "", where CleanPath would have turned it into
  // ".". Empty elements after the first non-empty one only add a slash, which CleanPath drops.
  return started ? CleanPath(joined) : std::string();
}

}  // namespace

// Builds the result in one pass, element by element; out never ends in '/' except as the bare
// root. "a/./b//../c" becomes "a/c". The result is never empty, which RelPath and IsWithin rely
// on.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::string out;
  out.reserve(p.size());
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] is the part ".." can no longer remove
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < p.size()) {
    // The order of these tests matters: a '.' that ends the text is taken by the second one, so
    // the third can read p[r + 1] in range.
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && IsElementEnd(p, r + 1)) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && IsElementEnd(p, r + 2)) {
      r += 2;
      // Drops the last element with its slash: "a/b" shrinks to "a", while "/a" stops at dotdot 1
      // and keeps "/". At the root nothing is left to drop and ".." vanishes.
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        // A leading ".." that was kept must not be removed by the next one, so "../.." stays
        // whole.
        dotdot = out.size();
      }
    } else {
      if (out.size() != (rooted ? 1u : 0u)) out += '/';
      for (; r < p.size() && p[r] != '/'; ++r) out += p[r];
    }
  }
  if (out.empty()) out = ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) { return JoinAll({a, b}); }

std::string JoinPath(std::string_view a, std::string_view b, std::string_view c) {
  return JoinAll({a, b, c});
}

std::string JoinPath(std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
  return JoinAll({a, b, c, d});
}

std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

std::string DirName(std::string_view p) {
  size_t slash = p.rfind('/');
  // The slash is kept in the substring so that "/a" gives "/"; without any slash the empty text
  // gives ".".
  return CleanPath(slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1));
}

std::string Ext(std::string_view p) {
  // The search stops at the last '/', so "a.b/c" has no extension; "x.tar.gz" gives ".gz".
  for (size_t i = p.size(); i > 0 && p[i - 1] != '/'; --i) {
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

bool IsSafePathComponent(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool IsWithin(std::string_view parent, std::string_view child) {
  const std::string p = CleanPath(parent);
  const std::string c = CleanPath(child);
  if (c == p) return true;
  // The general test below would look for a second slash after "/", which a cleaned path never
  // has.
  if (p == "/") return c.front() == '/';
  if (p == ".") return c.front() != '/' && c != ".." && !c.starts_with("../");
  // The slash check keeps "/a/bc" from counting as inside "/a/b".
  return c.size() > p.size() && c.starts_with(p) && c[p.size()] == '/';
}

Result<std::string> AbsPath(std::string_view p) {
  if (!p.empty() && p.front() == '/') return CleanPath(p);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return Fail("getwd: " + ErrnoText(errno));
  return JoinPath(buf, p);
}

Result<std::string> RelPath(std::string_view basePath, std::string_view targPath) {
  const auto cannot = [&] {
    return Fail("Rel: can't make " + std::string(targPath) + " relative to " + std::string(basePath));
  };
  std::string base = CleanPath(basePath);
  const std::string targ = CleanPath(targPath);
  // The loop below ends only at a difference, so equal paths must leave here.
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  const bool baseSlashed = !base.empty() && base.front() == '/';
  const bool targSlashed = !targ.empty() && targ.front() == '/';
  if (baseSlashed != targSlashed) return cannot();
  // Walk both to the first element in which they differ.
  const size_t bl = base.size();
  const size_t tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // Going back up from an unmatched ".." would need a directory name that the text doesn't hold.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return cannot();
  if (b0 == bl) return targ.substr(t0);
  // Elements of base are left: go up past each before going down to the rest of target.
  std::string out = "..";
  // From "/a/b/c" to "/a/d" the rest of base is "b/c": one ".." to start, one for its slash, then
  // "/d", giving "../../d".
  for (size_t i = b0; i < bl; ++i) {
    if (base[i] == '/') out += "/..";
  }
  if (t0 != tl) {
    out += '/';
    out += targ.substr(t0);
  }
  return out;
}

}  // namespace tolvo::base
