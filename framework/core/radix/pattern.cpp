/*
 * Builds wildcard patterns into a prefix tree and searches it with backtracking. Tokenize settles
 * the escapes first, so from then on a star is told by its flag and not by its byte.
 * TrieAccess::Add follows the tokens down the tree, splits a static node where the texts part and
 * hangs on the remainder as a chain from NewTree. Match and MatchChildren call each other to walk
 * a text down the same tree, and succeed only on a node with end set.
 */
#include "framework/core/radix/pattern.h"

#include <set>
#include <utility>

namespace framework::core::radix {

namespace {

// One pattern character with escapes resolved: a literal byte or a star.
struct Token {
  char c = 0;
  bool star = false;
};

std::vector<Token> Tokenize(std::string_view pattern) {
  std::vector<Token> out;
  out.reserve(pattern.size());
  for (size_t i = 0; i < pattern.size(); i++) {
    const char ch = pattern[i];
    if (ch == '\\') {
      if (i + 1 < pattern.size()) out.push_back({pattern[++i], false});
    } else if (ch == '*') {
      out.push_back({'*', true});
    } else {
      out.push_back({ch, false});
    }
  }
  return out;
}

// Failed (node, text offset) pairs of one search, so no pair is tried twice.
using Memo = std::set<std::pair<const pnode*, size_t>>;

const pnode* Match(const pnode* n, std::string_view text, size_t pos, Memo& memo);

const pnode* StaticChild(const pnode* n, char c) {
  for (size_t i = 0; i < n->childidx.size(); i++) {
    if (n->childidx[i] == c) return n->child[i].get();
  }
  return nullptr;
}

// The rest of the text from `pos` below node `n`: its static child for the
// next character, then its wildcard child.
const pnode* MatchChildren(const pnode* n, std::string_view text, size_t pos, Memo& memo) {
  // Callers ensure pos < text.size(). The child gets pos itself, not pos + 1, because its text
  // includes the character it was chosen by.
  if (const pnode* c = StaticChild(n, text[pos])) {
    if (const pnode* hit = Match(c, text, pos, memo)) return hit;
  }
  if (n->wcard) return Match(n->wcard.get(), text, pos, memo);
  return nullptr;
}

// Returns the node at which a pattern ends when the text from pos on matches, else null. Recording
// failures limits the work with many stars: a later arrival at the same node and offset fails at
// once instead of repeating the whole search below it.
const pnode* Match(const pnode* n, std::string_view text, size_t pos, Memo& memo) {
  if (memo.contains({n, pos})) return nullptr;
  const pnode* hit = nullptr;
  if (n->typ == pnode::kStatic) {
    if (text.substr(pos).starts_with(n->s)) {
      const size_t rest = pos + n->s.size();
      if (rest == text.size()) {
        if (n->end) return n;
        // The text is used up, so only a star taking the empty run can still match, as with "a*"
        // on "a".
        if (n->wcard) hit = Match(n->wcard.get(), text, rest, memo);
      } else {
        hit = MatchChildren(n, text, rest, memo);
      }
    }
  } else {
    // The star absorbs 0, 1, 2, ... characters.
    for (size_t at = pos; at <= text.size() && !hit; at++) {
      // Children are not tried at the end of the text, so a star after a star never gets the empty
      // run: for "a**" on "a" the first star stands at the end and ends no pattern, while on "ab"
      // it takes nothing and the second takes "b".
      if (at == text.size()) {
        if (n->end) return n;
        break;
      }
      hit = MatchChildren(n, text, at, memo);
    }
  }
  if (!hit) memo.insert({n, pos});
  return hit;
}

}  // namespace

struct TrieAccess {
  // The chain of nodes for tokens [from, end) of a pattern.
  static std::unique_ptr<pnode> NewTree(PatternTrie& t, const std::vector<Token>& tokens, size_t from,
                                        lang::Value value) {
    std::unique_ptr<pnode> head;
    pnode* prev = nullptr;
    size_t j = from;
    while (j < tokens.size()) {
      auto node = std::make_unique<pnode>();
      t.nodes_++;
      if (tokens[j].star) {
        node->typ = pnode::kWildcard;
        node->s.push_back('*');
        j++;
      } else {
        while (j < tokens.size() && !tokens[j].star) node->s.push_back(tokens[j++].c);
      }
      pnode* raw = node.get();
      if (prev == nullptr) {
        head = std::move(node);
      } else if (raw->typ == pnode::kWildcard) {
        prev->wcard = std::move(node);
      } else {
        prev->childidx.push_back(raw->s[0]);
        prev->child.push_back(std::move(node));
      }
      prev = raw;
    }
    // from must be below tokens.size(), or prev would still be null here.
    prev->end = true;
    prev->v = std::move(value);
    return head;
  }

  // Splits static node `n` after `keep` characters of its text.
  static void Split(PatternTrie& t, pnode* n, size_t keep) {
    // Adding "abd" to "abc" with keep 2 leaves "ab" in n and moves "c" with the old children,
    // star, end mark and value into a new node below. n stays the same object, so the parent's
    // pointer to it holds. keep is 0 only at the root, as other static nodes are entered by a
    // matching first character.
    auto rest = std::make_unique<pnode>();
    t.nodes_++;
    rest->s = n->s.substr(keep);
    rest->child = std::move(n->child);
    rest->childidx = std::move(n->childidx);
    rest->wcard = std::move(n->wcard);
    rest->end = n->end;
    rest->v = std::move(n->v);
    n->s.resize(keep);
    n->child.clear();
    n->childidx.clear();
    n->end = false;
    n->v = lang::Value();
    n->childidx.push_back(rest->s[0]);
    n->child.push_back(std::move(rest));
  }

  static lang::Value Add(PatternTrie& t, std::string_view pattern, lang::Value value) {
    if (pattern.empty()) return {};
    const std::vector<Token> tokens = Tokenize(pattern);
    if (tokens.empty()) return {};  // only a trailing backslash
    if (!t.root_) {
      t.root_ = NewTree(t, tokens, 0, std::move(value));
      return {};
    }
    pnode* n = t.root_.get();
    size_t i = 0;
    for (;;) {
      if (n->typ == pnode::kStatic) {
        size_t shared = 0;
        while (shared < n->s.size() && i + shared < tokens.size() && !tokens[i + shared].star &&
               tokens[i + shared].c == n->s[shared]) {
          shared++;
        }
        if (shared < n->s.size()) Split(t, n, shared);
        i += shared;
      } else if (tokens[i].star) {
        i++;
      } else {
        // A literal start at a wildcard root: an empty static root above it.
        auto root = std::make_unique<pnode>();
        t.nodes_++;
        root->wcard = std::move(t.root_);
        t.root_ = std::move(root);
        // i is unchanged: the empty root consumes no token, and the literal becomes its static
        // child.
        n = t.root_.get();
        continue;
      }
      if (i == tokens.size()) {
        lang::Value old = n->end ? std::move(n->v) : lang::Value();
        n->end = true;
        n->v = std::move(value);
        return old;
      }
      if (tokens[i].star) {
        if (!n->wcard) {
          n->wcard = NewTree(t, tokens, i, std::move(value));
          return {};
        }
        n = n->wcard.get();
      } else {
        pnode* next = nullptr;
        for (size_t k = 0; k < n->childidx.size(); k++) {
          if (n->childidx[k] == tokens[i].c) next = n->child[k].get();
        }
        if (next == nullptr) {
          // tokens[i] is a literal, so the chain starts with a static node, and no other child
          // here has its first character; StaticChild relies on that.
          auto chain = NewTree(t, tokens, i, std::move(value));
          n->childidx.push_back(chain->s[0]);
          n->child.push_back(std::move(chain));
          return {};
        }
        n = next;
      }
    }
  }
};

lang::Value PatternTrie::Add(std::string_view pattern, lang::Value value) {
  return TrieAccess::Add(*this, pattern, std::move(value));
}

bool PatternTrie::Lookup(std::string_view text, lang::Value* value) const {
  if (!root_) return false;
  Memo memo;
  const pnode* hit = Match(root_.get(), text, 0, memo);
  if (hit == nullptr) return false;
  if (value != nullptr) *value = hit->v;
  return true;
}

Pattern Compile(const std::vector<std::string>& patterns) {
  Pattern p;
  // The values stay null, since a match is decided by the end mark.
  for (const std::string& s : patterns) p.trie.Add(s, lang::Value());
  return p;
}

}  // namespace framework::core::radix
