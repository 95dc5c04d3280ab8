/*
 * Stores and looks up routes in a prefix tree whose nodes each hold one fragment of a path.
 * addRoute walks down from the root, splits a node where two paths part, and leaves the rest of a
 * new path to insertChild, which gives each wildcard a node of its own. getValue follows the same
 * links to a handle and the parameter values, or tells whether a changed trailing slash would
 * help; findCaseInsensitivePath rebuilds the registered spelling instead. All of them rely on
 * indices_ and children_ staying in step and on a wildcard child standing alone at children_[0].
 */
#include "framework/core/api/router/tree.h"

#include <algorithm>
#include <array>

#include "framework/core/lang/panic.h"
#include "framework/core/lang/strings.h"
#include "framework/core/lang/utf8.h"

namespace framework::core::api::router::internal {

namespace lang = framework::core::lang;

namespace {

using RuneBytes = std::array<char, 4>;

uint8_t countParams(std::string_view path) {
  size_t n = std::count_if(path.begin(), path.end(), [](char c) { return c == ':' || c == '*'; });
  return static_cast<uint8_t>(std::min<size_t>(n, 255));
}

[[noreturn]] void Fail(std::string text) { throw lang::Panic(std::move(text)); }

std::string S(std::string_view v) { return std::string(v); }

// In UTF-8 a continuation byte has the top bits 10, so a byte with other top bits begins a rune.
bool RuneStart(char b) { return (static_cast<unsigned char>(b) & 0xC0) != 0x80; }

// Unused places stay zero, which findCaseInsensitivePathRec reads as "no byte of this rune is left
// to match".
RuneBytes EncodeRune(char32_t r) {
  std::string s;
  lang::AppendRune(s, r);
  RuneBytes out{};
  std::copy_n(s.begin(), std::min<size_t>(s.size(), 4), out.begin());
  return out;
}

// Drops the first n bytes of a rune's encoding, as they were matched already.
RuneBytes ShiftNRuneBytes(RuneBytes rb, size_t n) {
  switch (n) {
    case 0: return rb;
    case 1: return {rb[1], rb[2], rb[3], 0};
    case 2: return {rb[2], rb[3], 0, 0};
    case 3: return {rb[3], 0, 0, 0};
    // The fragment covered the whole rune, so nothing stays pending.
    default: return {};
  }
}

// string_view::substr throws when the start lies past the end; this gives an empty view instead.
std::string_view From(std::string_view s, size_t i) { return i >= s.size() ? std::string_view() : s.substr(i); }

}  // namespace

// Position i in indices_ is position i in children_. A parameter child set by insertChild has no
// byte there, so callers look at wildChild_ first and take children_[0] directly.
const node* node::childByIndex(char c) const {
  const size_t i = indices_.find(c);
  return i == std::string::npos ? nullptr : children_[i].get();
}

// Counts one more route below the child at pos and returns the child's new position, which the
// caller must use from then on. With indices "abc" and priorities 3, 2, 2, raising pos 2 gives c
// priority 3; it passes b but not a, as equals keep their order, and the result is 1.
size_t node::incrementChildPrio(size_t pos) {
  children_[pos]->priority_++;
  const uint32_t prio = children_[pos]->priority_;
  // Busier children move forward.
  size_t newPos = pos;
  while (newPos > 0 && children_[newPos - 1]->priority_ < prio) {
    std::swap(children_[newPos - 1], children_[newPos]);
    newPos--;
  }
  if (newPos != pos) {
    // Moves the byte the same way as the child, so both lists stay in step: "abc" with pos 2 and
    // newPos 1 becomes "a" + "c" + "b".
    indices_ = indices_.substr(0, newPos) + indices_[pos] + indices_.substr(newPos, pos - newPos) +
               indices_.substr(pos + 1);
  }
  return newPos;
}

// Each turn of the loop matches path against one node and cuts off what matched, so path is what
// is still to be placed while fullPath stays whole for the messages. Nodes on the way gain one
// priority for the new route. The walk ends with the handle set on an existing node, with
// insertChild building the rest, or with a panic.
void node::addRoute(std::string_view path, Handle handle) {
  const std::string fullPath(path);
  node* n = this;
  n->priority_++;
  uint8_t numParams = countParams(path);

  if (n->path_.empty() && n->children_.empty()) {
    n->insertChild(numParams, path, fullPath, std::move(handle));
    n->nType_ = nodeType::kRoot;
    return;
  }
  for (;;) {
    // maxParams_ is the room getValue reserves for parameters, so it must cover the largest count
    // among the routes through this node.
    if (numParams > n->maxParams_) n->maxParams_ = numParams;
    // The longest common prefix; it holds no ':' or '*', as no fragment does.
    size_t i = 0;
    const size_t max = std::min(path.size(), n->path_.size());
    while (i < max && path[i] == n->path_[i]) i++;

    if (i < n->path_.size()) {
      // Split the edge.
      auto child = std::make_unique<node>();
      // The lower half takes over everything the node had, and the node keeps only the shared
      // part. Adding "/support" to "/search" gives i = 2: the child becomes "earch", this node
      // "/s" with index "e", and "upport" is placed by the steps below.
      child->path_ = n->path_.substr(i);
      child->wildChild_ = n->wildChild_;
      child->nType_ = nodeType::kStatic;
      child->indices_ = std::move(n->indices_);
      child->children_ = std::move(n->children_);
      child->handle_ = std::move(n->handle_);
      // The node's priority already counts the new route, which does not pass through the
      // split-off child.
      child->priority_ = n->priority_ - 1;
      for (const auto& c : child->children_) child->maxParams_ = std::max(child->maxParams_, c->maxParams_);
      n->children_.clear();
      n->children_.push_back(std::move(child));
      // The byte must be read before resize cuts it off.
      n->indices_ = std::string(1, n->path_[i]);
      n->path_.resize(i);
      // The shared part is no route of its own unless the new path ends exactly here, which the
      // next test finds out.
      n->handle_ = nullptr;
      n->wildChild_ = false;
    }

    // The whole path is used up, so this node is its end. It may have just been made by a split,
    // as when "/s" is added after "/search".
    if (i == path.size()) {
      if (n->handle_) Fail("a handle is already registered for path '" + fullPath + "'");
      n->handle_ = std::move(handle);
      return;
    }
    path.remove_prefix(i);

    if (n->wildChild_) {
      n = n->children_[0].get();
      n->priority_++;
      if (numParams > n->maxParams_) n->maxParams_ = numParams;
      // From here on the count covers only the wildcards below this one.
      numParams--;
      const std::string& w = n->path_;
      // Going on needs the same name in full: ":id" meets ":id/x" but not ":idx", since the byte
      // after the name must be "/" or the end. An existing catch-all conflicts even with an equal
      // path, as nothing can follow it.
      if (path.size() >= w.size() && path.substr(0, w.size()) == w && n->nType_ != nodeType::kCatchAll &&
          (w.size() >= path.size() || path[w.size()] == '/')) {
        continue;  // the same wildcard: go on below it
      }
      // A catch-all clashes with the whole rest of the path, a parameter only with its own
      // segment.
      const std::string_view pathSeg = n->nType_ == nodeType::kCatchAll ? path : path.substr(0, path.find('/'));
      const std::string prefix = fullPath.substr(0, fullPath.find(pathSeg)) + w;
      Fail("'" + S(pathSeg) + "' in new path '" + fullPath + "' conflicts with existing wildcard '" + w +
           "' in existing prefix '" + prefix + "'");
    }

    const char c = path[0];
    // insertChild adds the node after a parameter without a byte in indices_, so the search below
    // would miss it and it is taken by position.
    if (n->nType_ == nodeType::kParam && c == '/' && n->children_.size() == 1) {
      n = n->children_[0].get();
      n->priority_++;
      continue;
    }
    bool descended = false;
    for (size_t k = 0; k < n->indices_.size(); k++) {
      if (c == n->indices_[k]) {
        // The child may have moved forward, so k must be the returned position. path still begins
        // with c, because a child's fragment includes its index byte.
        k = n->incrementChildPrio(k);
        n = n->children_[k].get();
        descended = true;
        break;
      }
    }
    if (descended) continue;

    if (c != ':' && c != '*') {
      // The byte and the child are appended together, then incrementChildPrio raises the new child
      // from 0 to 1 and may move it. raw stays valid through that, since only the owning pointers
      // change places.
      n->indices_.push_back(c);
      auto child = std::make_unique<node>();
      child->maxParams_ = numParams;
      node* raw = child.get();
      n->children_.push_back(std::move(child));
      n->incrementChildPrio(n->indices_.size() - 1);
      n = raw;
    }
    n->insertChild(numParams, path, fullPath, std::move(handle));
    return;
  }
}

// Writes the rest of a path into this node and new nodes below it; the node must have no children
// if a wildcard follows. For "/u/:id/x" the first node gets "/u/", a parameter node ":id", and a
// static node "/x" with the handle. numParams counts the wildcards still to place, and the loop
// stops once it is 0.
void node::insertChild(uint8_t numParams, std::string_view path, std::string_view fullPath, Handle handle) {
  node* n = this;
  size_t offset = 0;  // bytes of path already placed
  const size_t max = path.size();
  const std::string full(fullPath);

  for (size_t i = 0; numParams > 0 && i < max; i++) {
    const char c = path[i];
    if (c != ':' && c != '*') continue;

    // The wildcard runs to the next "/" or the end.
    size_t end = i + 1;
    while (end < max && path[end] != '/') {
      if (path[end] == ':' || path[end] == '*') {
        Fail("only one wildcard per path segment is allowed, has: '" + S(path.substr(i)) + "' in path '" + full + "'");
      }
      end++;
    }
    // Children here would be unreachable behind the wildcard.
    if (!n->children_.empty()) {
      Fail("wildcard route '" + S(path.substr(i, end - i)) + "' conflicts with existing children in path '" + full +
           "'");
    }
    // The length includes the sign itself, so a bare ":" has length 1 and is refused.
    if (end - i < 2) Fail("wildcards must be named with a non-empty name in path '" + full + "'");

    if (c == ':') {
      // When the wildcard comes first, as it does when addRoute stops right before it, the node
      // keeps the fragment it has.
      if (i > 0) {
        n->path_ = path.substr(offset, i - offset);
        offset = i;
      }
      auto child = std::make_unique<node>();
      child->nType_ = nodeType::kParam;
      child->maxParams_ = numParams;
      node* raw = child.get();
      n->children_.push_back(std::move(child));
      n->wildChild_ = true;
      n = raw;
      n->priority_++;
      numParams--;
      // More path after the name: a static child for it.
      if (end < max) {
        n->path_ = path.substr(offset, end - offset);
        offset = end;
        auto next = std::make_unique<node>();
        next->maxParams_ = numParams;
        // Counts this route, as the new node is not passed to incrementChildPrio.
        next->priority_ = 1;
        node* nextRaw = next.get();
        n->children_.push_back(std::move(next));
        n = nextRaw;
      }
      continue;
    }

    // numParams still counts this wildcard, so more than 1 means that another follows.
    if (end != max || numParams > 1) {
      Fail("catch-all routes are only allowed at the end of the path in path '" + full + "'");
    }
    if (!n->path_.empty() && n->path_.back() == '/') {
      Fail("catch-all conflicts with existing handle for the path segment root in path '" + full + "'");
    }
    if (i == 0 || path[i - 1] != '/') Fail("no / before catch-all in path '" + full + "'");
    i--;
    n->path_ = path.substr(offset, i - offset);

    // An empty catch-all node, then the leaf holding the name and the handle.
    auto child = std::make_unique<node>();
    child->wildChild_ = true;
    child->nType_ = nodeType::kCatchAll;
    child->maxParams_ = 1;
    n->maxParams_ = std::max<uint8_t>(n->maxParams_, 1);
    node* raw = child.get();
    n->children_.push_back(std::move(child));
    // Lookups find the empty node by this "/", strip nothing for it, and reach the leaf through
    // its wildChild_.
    n->indices_ = std::string(1, path[i]);
    n = raw;
    n->priority_++;

    auto leaf = std::make_unique<node>();
    leaf->path_ = path.substr(i);
    leaf->nType_ = nodeType::kCatchAll;
    leaf->maxParams_ = 1;
    leaf->handle_ = std::move(handle);
    leaf->priority_ = 1;
    n->children_.push_back(std::move(leaf));
    return;
  }

  // Places what follows the last wildcard, or that wildcard's own name when the path ends with it,
  // as ":id" does in "/u/:id".
  n->path_ = path.substr(offset);
  n->handle_ = std::move(handle);
}

// Strips one fragment per turn and never goes back to try another branch. The returned handle
// points into the tree, so it holds only while the tree lives and is not changed; the parameter
// values are copies.
node::value node::getValue(std::string_view path) const {
  value v;
  const node* n = this;
  for (;;) {
    const std::string& np = n->path_;
    if (path.size() > np.size()) {
      if (path.substr(0, np.size()) != np) break;
      path.remove_prefix(np.size());
      if (!n->wildChild_) {
        // path is longer than the fragment, so at least one byte is left to read.
        if (const node* next = n->childByIndex(path[0])) {
          n = next;
          continue;
        }
        // The path with its trailing "/" removed would match.
        v.tsr = path == "/" && n->handle_;
        return v;
      }

      n = n->children_[0].get();
      switch (n->nType_) {
        case nodeType::kParam: {
          size_t end = 0;
          while (end < path.size() && path[end] != '/') end++;
          if (v.params.empty()) v.params.reserve(n->maxParams_);
          // The stored name drops its ":". The value may be empty: "/u//x" meets "/u/:id/x" with
          // an empty id.
          v.params.push_back(Param{n->path_.substr(1), std::string(path.substr(0, end))});
          if (end < path.size()) {
            if (!n->children_.empty()) {
              path.remove_prefix(end);
              n = n->children_[0].get();
              continue;
            }
            // True when only a "/" follows the value, as for "/u/5/" where "/u/:id" is registered:
            // "5/" has size 2 and end is 1.
            v.tsr = path.size() == end + 1;
            return v;
          }
          if (n->handle_) {
            v.handle = &n->handle_;
            return v;
          }
          if (n->children_.size() == 1) {
            const node* slash = n->children_[0].get();
            // Covers "/u/5" where only "/u/:id/" is registered.
            v.tsr = slash->path_ == "/" && slash->handle_;
          }
          return v;
        }
        case nodeType::kCatchAll:
          if (v.params.empty()) v.params.reserve(n->maxParams_);
          v.params.push_back(Param{n->path_.substr(2), std::string(path)});
          v.handle = n->handle_ ? &n->handle_ : nullptr;
          return v;
        default:
          throw lang::Panic("invalid node type");
      }
    }
    if (path == np) {
      if (n->handle_) {
        v.handle = &n->handle_;
        return v;
      }
      if (path == "/" && n->wildChild_ && n->nType_ != nodeType::kRoot) {
        v.tsr = true;
        return v;
      }
      // The path with a trailing "/" added would match.
      for (size_t i = 0; i < n->indices_.size(); i++) {
        if (n->indices_[i] == '/') {
          const node* c = n->children_[i].get();
          v.tsr = (c->path_.size() == 1 && c->handle_) ||
                  (c->nType_ == nodeType::kCatchAll && c->children_[0]->handle_);
          return v;
        }
      }
      return v;
    }
    break;
  }
  const std::string& np = n->path_;
  // The second case is a fragment that is the path plus one "/": "/users" stops at "/users/",
  // which is one byte longer.
  v.tsr = path == "/" || (np.size() == path.size() + 1 && np[path.size()] == '/' &&
                          path == std::string_view(np).substr(0, np.size() - 1) && n->handle_);
  return v;
}

bool node::findCaseInsensitivePath(std::string_view path, bool fixTrailingSlash, std::string& out) const {
  out.clear();
  // Leaves room for the one "/" that may be added.
  out.reserve(path.size() + 1);
  return findCaseInsensitivePathRec(path, out, RuneBytes{}, fixTrailingSlash);
}

// Walks as getValue does, but appends each static fragment in its registered spelling and each
// wildcard value as requested. Since letters of both cases may be indexed, the lower-case branch
// is tried by recursion and the upper-case one by going on in the loop.
bool node::findCaseInsensitivePathRec(std::string_view path, std::string& ciPath, RuneBytes rb,
                                      bool fixTrailingSlash) const {
  const node* n = this;
  size_t npLen = n->path_.size();

  while (path.size() >= npLen &&
         (npLen == 0 || lang::EqualFold(path.substr(1, npLen - 1), std::string_view(n->path_).substr(1)))) {
    // The stripped bytes are still needed below, to find where a rune cut by the fragment's end
    // began.
    const std::string_view oldPath = path;
    path.remove_prefix(npLen);
    ciPath.append(n->path_);

    if (path.empty()) {
      if (n->handle_) return true;
      // Fix the path by adding a trailing slash.
      if (fixTrailingSlash) {
        for (size_t i = 0; i < n->indices_.size(); i++) {
          if (n->indices_[i] == '/') {
            const node* c = n->children_[i].get();
            if ((c->path_.size() == 1 && c->handle_) ||
                (c->nType_ == nodeType::kCatchAll && c->children_[0]->handle_)) {
              ciPath.push_back('/');
              return true;
            }
            return false;
          }
        }
      }
      return false;
    }

    if (!n->wildChild_) {
      // Drops the pending bytes that this fragment has just matched.
      rb = ShiftNRuneBytes(rb, npLen);
      if (rb[0] != 0) {
        // A rune begun in the fragment before goes on.
        if (const node* next = n->childByIndex(rb[0])) {
          n = next;
          npLen = n->path_.size();
          continue;
        }
      } else {
        // A new rune: try the lower-case form, then the upper-case one.
        char32_t rv = 0;
        size_t off = 0;
        for (const size_t max = std::min<size_t>(npLen, 3); off < max; off++) {
          // Goes back from the first unmatched byte to the start of its rune, because fragments
          // split at bytes. With "/é" and "/É" registered the shared fragment ends in C3; a
          // request for "/é" goes back off = 1, decodes é, and the shift leaves A9 to look up,
          // then 89 for É.
          const size_t i = npLen - off;
          if (RuneStart(oldPath[i])) {
            size_t width = 0;
            rv = lang::DecodeRune(oldPath.substr(i), width);
            break;
          }
        }
        const char32_t lo = lang::ToLowerRune(rv);
        rb = ShiftNRuneBytes(EncodeRune(lo), off);
        if (const node* lower = n->childByIndex(rb[0])) {
          // Both cases may be indexed, so this branch is tried on its own.
          std::string attempt = ciPath;
          if (lower->findCaseInsensitivePathRec(path, attempt, rb, fixTrailingSlash)) {
            ciPath = std::move(attempt);
            return true;
          }
        }
        // A rune without a second case is not tried twice. This is the last choice, so ciPath can
        // be extended in place.
        if (const char32_t up = lang::ToUpperRune(rv); up != lo) {
          rb = ShiftNRuneBytes(EncodeRune(up), off);
          if (const node* next = n->childByIndex(rb[0])) {
            n = next;
            npLen = n->path_.size();
            continue;
          }
        }
      }
      // The path without its trailing "/" would match.
      return fixTrailingSlash && path == "/" && n->handle_;
    }

    n = n->children_[0].get();
    switch (n->nType_) {
      case nodeType::kParam: {
        size_t k = 0;
        while (k < path.size() && path[k] != '/') k++;
        // A parameter has no registered spelling, so its value is kept as it came.
        ciPath.append(path.substr(0, k));
        if (k < path.size()) {
          if (!n->children_.empty()) {
            n = n->children_[0].get();
            npLen = n->path_.size();
            path.remove_prefix(k);
            continue;
          }
          return fixTrailingSlash && path.size() == k + 1;
        }
        if (n->handle_) return true;
        if (fixTrailingSlash && n->children_.size() == 1) {
          const node* c = n->children_[0].get();
          if (c->path_ == "/" && c->handle_) {
            ciPath.push_back('/');
            return true;
          }
        }
        return false;
      }
      case nodeType::kCatchAll:
        ciPath.append(path);
        return true;
      default:
        throw lang::Panic("invalid node type");
    }
  }

  // Nothing found: try adding or removing a trailing slash.
  if (fixTrailingSlash) {
    // What is left is only the extra "/"; ciPath already holds the path without it.
    if (path == "/") return true;
    // The path lacks just the fragment's final "/": "/Users" has size 6, "/users/" 7, and "users"
    // is compared ignoring case. path may be empty here, hence From and the zero length.
    if (path.size() + 1 == npLen && n->path_[path.size()] == '/' &&
        lang::EqualFold(From(path, 1), std::string_view(n->path_).substr(1, path.size() > 0 ? path.size() - 1 : 0)) &&
        n->handle_) {
      ciPath.append(n->path_);
      return true;
    }
  }
  return false;
}

}  // namespace framework::core::api::router::internal
