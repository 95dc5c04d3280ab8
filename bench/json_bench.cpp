// JSON decoding into Value and encoding back, side by side with RapidJSON's
// DOM (Document::Parse with its default flags, Writer over a StringBuffer)
// and nlohmann::json, each used as a user gets it by default, on the same
// generated ~1 MB document shaped like a search response (hits with nested
// sources, strings with escapes and non-ASCII text, integers, floats); then
// the peak memory of decoding two 50 MiB arrays, [1,1,...] and [{},{},...].
// The typed row decodes the same document into the search adapters' reply
// record (elastic::SearchResponse: records down to each hit, every _source
// a map of Values) against RapidJSON's DOM parse of it.
//
// Every pair runs in rounds: a round times both sides one after the other,
// and the next round swaps which side goes first, so load from elsewhere on
// the machine hits both alike. A side's figure in a round is its mean time
// per operation over a batch of at least --seconds; the pair reports the
// median over the rounds, the ratio of the medians and every round. Memory is
// measured in a child process per side and round: the child builds the
// input, resets its peak resident set (/proc/self/clear_refs), decodes, and
// reports its peak minus its resident set before decoding.
//
//   build/bench/json_bench [--rounds=N] [--seconds=S] [--no-memory]
//   build/bench/json_bench --loop=ours|rapidjson|nlohmann[:decode|:encode|:typed] [--seconds=S]
//       one side's decode+encode (or decode, encode, typed decode) only, for a profiler
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "bench/rounds.h"
#include "framework/core/elastic/search_model.h"
#include "framework/core/lang/json.h"

namespace json = framework::core::lang::json;
namespace elastic = framework::core::elastic;
using bench::Median;
using bench::PairResult;
using bench::Rounds;
using bench::RunPair;

namespace {

template <class T>
void Keep(const T& v) {
  asm volatile("" : : "g"(&v) : "memory");
}

// A small deterministic generator so every run sees the same document.
class Rng {
 public:
  uint64_t Next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_ >> 33;
  }
  uint64_t Below(uint64_t n) { return Next() % n; }

 private:
  uint64_t state_ = 42;
};

const char* const kWords[] = {"alpha", "search", "engine", "cluster", "node", "shard", "index", "query",
                              "München", "日本語", "naïve", "café", "Zürich", "тест", "数据", "ümlaut"};
const char* const kSpecial[] = {"\\\"quoted\\\"", "line\\nbreak", "tab\\there", "<b>bold</b>", "a & b",
                                "slash\\/", "\\u00e9t\\u00e9", "emoji \\ud83d\\ude00"};

std::string Sentence(Rng& r, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i) s += ' ';
    if (r.Below(6) == 0) s += kSpecial[r.Below(std::size(kSpecial))];
    else s += kWords[r.Below(std::size(kWords))];
  }
  return s;
}

std::string MakeDocument(size_t target) {
  Rng r;
  std::string hits;
  int n = 0;
  std::string doc;
  while (hits.size() + 300 < target) {
    if (n) hits += ',';
    std::string id = std::to_string(1000000000000ULL + r.Below(1000000000000ULL));
    hits += "{\"_index\":\"products-2024.01\",\"_type\":\"_doc\",\"_id\":\"" + id + "\",\"_score\":" +
            std::to_string(r.Below(100000) / 1000.0) + ",\"_source\":{";
    hits += "\"title\":\"" + Sentence(r, 4) + "\",";
    hits += "\"description\":\"" + Sentence(r, 24) + "\",";
    hits += "\"price\":" + std::to_string(r.Below(100000) / 100) + "." + std::to_string(10 + r.Below(90)) + ",";
    hits += "\"stock\":" + std::to_string(r.Below(5000)) + ",";
    hits += "\"sku\":" + std::to_string(9007199254740993ULL + r.Below(1000)) + ",";
    hits += "\"active\":" + std::string(r.Below(2) ? "true" : "false") + ",";
    hits += "\"discount\":null,";
    hits += "\"tags\":[\"" + Sentence(r, 1) + "\",\"" + Sentence(r, 1) + "\",\"" + Sentence(r, 2) + "\"],";
    hits += "\"created\":\"2024-01-" + std::to_string(10 + r.Below(18)) + "T12:34:56.789Z\",";
    hits += "\"seller\":{\"name\":\"" + Sentence(r, 2) + "\",\"rating\":" + std::to_string(r.Below(50) / 10.0) +
            ",\"id\":" + std::to_string(r.Below(1000000)) + ",\"location\":{\"lat\":" +
            std::to_string(r.Below(180000) / 1000.0 - 90) + ",\"lon\":" +
            std::to_string(r.Below(360000) / 1000.0 - 180) + "}},";
    hits += "\"variants\":[{\"size\":\"M\",\"color\":\"" + Sentence(r, 1) + "\",\"qty\":" +
            std::to_string(r.Below(100)) + "},{\"size\":\"L\",\"color\":\"" + Sentence(r, 1) + "\",\"qty\":" +
            std::to_string(r.Below(100)) + "}]";
    hits += "}}";
    ++n;
  }
  doc = "{\"took\":17,\"timed_out\":false,\"_shards\":{\"total\":5,\"successful\":5,\"skipped\":0,\"failed\":0},"
        "\"hits\":{\"total\":{\"value\":" +
        std::to_string(n) + ",\"relation\":\"eq\"},\"max_score\":12.345,\"hits\":[" + hits + "]}}";
  return doc;
}

const std::string& Document() {
  static const std::string doc = MakeDocument(1 << 20);
  return doc;
}


// --- the operations of each side -------------------------------------------

struct Side {
  const char* name;
  std::function<void()> decode, encode, round_trip;
  std::function<size_t()> encoded_size;
  std::function<void()> typed;  // decoding into the reply record (RapidJSON: its DOM)
};

void DecodeTyped() {
  elastic::SearchResponse r;
  if (json::Decode(Document(), r)) std::abort();
  Keep(r);
}

Side Ours() {
  static const auto parsed = json::Parse(Document());
  if (!parsed) {
    std::fprintf(stderr, "json_bench: our parser rejected the document: %s\n", parsed.error().Error().c_str());
    std::exit(1);
  }
  auto encode = [] {
    std::string out;
    if (json::Write(out, *parsed)) std::abort();
    return out;
  };
  return Side{"ours",
              [] { Keep(json::Parse(Document())); },
              [=] { Keep(encode()); },
              [] {
                auto v = json::Parse(Document());
                std::string out;
                if (!v || json::Write(out, *v)) std::abort();
                Keep(out);
              },
              [=] { return encode().size(); },
              DecodeTyped};
}

std::string RapidWrite(const rapidjson::Document& d) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  d.Accept(w);
  return std::string(sb.GetString(), sb.GetSize());
}

Side Rapid() {
  static rapidjson::Document parsed;
  if (parsed.Parse(Document().data(), Document().size()).HasParseError()) {
    std::fprintf(stderr, "json_bench: RapidJSON rejected the document\n");
    std::exit(1);
  }
  return Side{"RapidJSON",
              [] {
                rapidjson::Document d;
                d.Parse(Document().data(), Document().size());
                Keep(d);
              },
              [] {
                rapidjson::StringBuffer sb;
                rapidjson::Writer<rapidjson::StringBuffer> w(sb);
                parsed.Accept(w);
                Keep(sb);
              },
              [] {
                rapidjson::Document d;
                d.Parse(Document().data(), Document().size());
                rapidjson::StringBuffer sb;
                rapidjson::Writer<rapidjson::StringBuffer> w(sb);
                d.Accept(w);
                Keep(sb);
              },
              [] { return RapidWrite(parsed).size(); },
              [] {
                rapidjson::Document d;
                d.Parse(Document().data(), Document().size());
                Keep(d);
              }};
}

Side Nlohmann() {
  static const nlohmann::json parsed = nlohmann::json::parse(Document());
  return Side{"nlohmann",
              [] { Keep(nlohmann::json::parse(Document())); },
              [] { Keep(parsed.dump()); },
              [] {
                auto v = nlohmann::json::parse(Document());
                Keep(v.dump());
              },
              [] { return parsed.dump().size(); },
              nullptr};  // no typed form
}

// --- timing ---------------------------------------------------------------

// Mean milliseconds per call of op over a batch of at least `seconds`.
double TimeBatch(const std::function<void()>& op, double seconds) {
  using Clock = std::chrono::steady_clock;
  op();  // warm caches and per-thread buffers
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  long n = 0;
  Clock::time_point now;
  do {
    op();
    ++n;
    now = Clock::now();
  } while (now < until);
  return std::chrono::duration<double, std::milli>(now - start).count() / static_cast<double>(n);
}

// --- peak memory of decoding ------------------------------------------------

constexpr size_t kBigInput = 50u << 20;

// An array of `element` repeated, exactly `size` bytes long when the sizes allow.
std::string BigArray(std::string_view element, size_t size) {
  std::string s;
  s.reserve(size);
  s.push_back('[');
  s.append(element);
  while (s.size() + 1 + element.size() + 1 <= size) {
    s.push_back(',');
    s.append(element);
  }
  s.push_back(']');
  return s;
}

long StatusKiB(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  const size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, key, n) == 0 && line[n] == ':') {
      kib = std::strtol(line + n + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return kib;
}

using Decoder = void (*)(const std::string&);

void DecodeOurs(const std::string& s) {
  auto v = json::Parse(s);
  if (!v) std::abort();
  Keep(v);
}
void DecodeRapid(const std::string& s) {
  rapidjson::Document d;
  if (d.Parse(s.data(), s.size()).HasParseError()) std::abort();
  Keep(d);
}
void DecodeNlohmann(const std::string& s) { Keep(nlohmann::json::parse(s)); }

// Peak resident bytes added by decoding `element` arrays in a fresh child; -1
// when the child failed.
double PeakOfDecode(std::string_view element, Decoder decode) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string input = BigArray(element, kBigInput);
    int fd = ::open("/proc/self/clear_refs", O_WRONLY);
    if (fd < 0 || ::write(fd, "5", 1) != 1) ::_exit(3);
    ::close(fd);
    long before = StatusKiB("VmRSS");
    decode(input);
    long peak = StatusKiB("VmHWM");
    double added = static_cast<double>(peak - before) * 1024;
    ssize_t w = ::write(fds[1], &added, sizeof added);
    ::_exit(w == sizeof added ? 0 : 4);
  }
  ::close(fds[1]);
  double added = -1;
  if (pid < 0 || ::read(fds[0], &added, sizeof added) != sizeof added) added = -1;
  ::close(fds[0]);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  return added;
}

// --- main ------------------------------------------------------------------

struct Options {
  int rounds = 5;
  double seconds = 0.3;
  bool memory = true;
  std::string loop;
};

bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--rounds=")) {
      o.rounds = std::atoi(argv[i] + 9);
    } else if (a.starts_with("--seconds=")) {
      o.seconds = std::atof(argv[i] + 10);
    } else if (a == "--no-memory") {
      o.memory = false;
    } else if (a.starts_with("--loop=")) {
      o.loop = std::string(a.substr(7));
    } else if (a.starts_with("--benchmark_")) {
      // Options run.sh hands every benchmark; this one has its own.
    } else {
      return false;
    }
  }
  return o.rounds >= 1 && o.seconds > 0;
}

void PrintTimes(const Side& ours, const std::vector<Side>& peers, const Options& o) {
  std::printf("JSON, %zu-byte search response: median ms per operation over %d rounds (the side going first "
              "alternates)\n",
              Document().size(), o.rounds);
  std::printf("Ours writes each decoded number with the digits of the input (ids above 2^53 stay exact) and map "
              "keys in sorted order; RapidJSON and nlohmann read numbers into doubles and reformat them, and keep "
              "keys in input order.\n");
  std::printf("encoded sizes: ours %zu", ours.encoded_size());
  for (const Side& p : peers) std::printf(", %s %zu", p.name, p.encoded_size());
  std::printf(" bytes\n");
  {
    elastic::SearchResponse r;
    if (json::Decode(Document(), r)) std::abort();
    std::printf("typed decode: ours into elastic.SearchResponse (%zu hits, each _source a map of Values), "
                "RapidJSON its DOM of the same text.\n",
                r.Hits.Hits.size());
  }
  std::printf("peer/ours above 1x: ours takes less time (here) or memory (below).\n\n");
  std::printf("%-14s %-10s %9s %9s %11s   rounds (ours/peer ms)\n", "operation", "peer", "ours", "peer",
              "peer/ours");
  struct Op {
    const char* name;
    std::function<void()> Side::*fn;
  };
  const Op ops[] = {{"decode", &Side::decode},
                    {"encode", &Side::encode},
                    {"decode+encode", &Side::round_trip},
                    {"typed decode", &Side::typed}};
  for (const Op& op : ops) {
    for (const Side& peer : peers) {
      if (!(peer.*op.fn)) continue;
      PairResult r = RunPair(o.rounds, [&](bool is_ours) {
        return TimeBatch(is_ours ? ours.*op.fn : peer.*op.fn, o.seconds);
      });
      const double a = Median(r.ours), b = Median(r.peer);
      std::printf("%-14s %-10s %9.3f %9.3f %10.2fx   %s\n", op.name, peer.name, a, b, b / a,
                  Rounds(r, "%.2f/%.2f").c_str());
      std::fflush(stdout);
    }
  }
}

void PrintMemory(const Options& o) {
  const int rounds = std::min(o.rounds, 3);  // each round forks a child per side
  std::printf("\nPeak memory added by decoding a %zu-byte array (input excluded): median MB over %d rounds\n",
              kBigInput, rounds);
  std::printf("%-10s %-10s %9s %9s %11s %9s %9s   rounds (ours/peer MB)\n", "input", "peer", "ours", "peer",
              "peer/ours", "ours/in", "peer/in");
  struct Peer {
    const char* name;
    Decoder decode;
  };
  const Peer peers[] = {{"RapidJSON", DecodeRapid}, {"nlohmann", DecodeNlohmann}};
  for (std::string_view element : {std::string_view("1"), std::string_view("{}")}) {
    for (const Peer& peer : peers) {
      PairResult r = RunPair(rounds, [&](bool is_ours) {
        return PeakOfDecode(element, is_ours ? DecodeOurs : peer.decode) / 1e6;
      });
      const double a = Median(r.ours), b = Median(r.peer);
      const double in = static_cast<double>(kBigInput) / 1e6;
      std::string label = "[" + std::string(element) + ",...]";
      std::printf("%-10s %-10s %9.0f %9.0f %10.2fx %8.1fx %8.1fx   %s\n", label.c_str(), peer.name, a, b, b / a,
                  a / in, b / in, Rounds(r, "%.0f/%.0f").c_str());
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: json_bench [--rounds=N] [--seconds=S] [--no-memory] "
                 "[--loop=ours|rapidjson|nlohmann[:decode|:encode|:typed]]\n");
    return 2;
  }
  if (!o.loop.empty()) {
    std::string_view side = o.loop, op = "decode+encode";
    if (size_t colon = side.find(':'); colon != side.npos) {
      op = side.substr(colon + 1);
      side = side.substr(0, colon);
    }
    Side s = side == "ours" ? Ours() : side == "rapidjson" ? Rapid() : side == "nlohmann" ? Nlohmann() : Side{};
    const std::function<void()>* fn = op == "decode"          ? &s.decode
                                      : op == "encode"        ? &s.encode
                                      : op == "decode+encode" ? &s.round_trip
                                      : op == "typed"         ? &s.typed
                                                              : nullptr;
    if (!fn || !*fn) return 2;
    std::printf("%s %.*s: %.3f ms\n", s.name, static_cast<int>(op.size()), op.data(), TimeBatch(*fn, o.seconds));
    return 0;
  }
  std::vector<Side> peers = {Rapid(), Nlohmann()};
  Side ours = Ours();
  PrintTimes(ours, peers, o);
  if (o.memory) PrintMemory(o);
  return 0;
}
