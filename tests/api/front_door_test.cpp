// The server's front door on loopback: request framing, the caller checked
// before the body, bodies that must keep arriving, and the budget of all
// bodies buffered at once.
#include <netinet/tcp.h>
#include <poll.h>

#include <atomic>
#include <boost/beast/core/buffers_to_string.hpp>
#include <functional>
#include <future>
#include <numeric>
#include <sstream>
#include <thread>
#include <vector>

#include "api/request_head.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "server_fixture.h"

namespace qorin::api::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// A complete request that a server reading the body as a request of its
// own would answer.
const std::string INNER_REQUEST =
    "GET /internal/health/check HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";

size_t count_of(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Whether `fd` has something to read (or was closed) within `timeout`.
bool readable_within(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

class FrontDoorTest : public ServerTest {
 protected:
  void expect_one_audit_line(const std::string& status, const std::string& code,
                             const std::string& user = "-", const std::string& alias = "-") {
    const auto lines = Logs::get().audit();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["status"], status);
    EXPECT_EQ(lines[0]["code"], code);
    EXPECT_EQ(lines[0]["user"], user);
    EXPECT_EQ(lines[0]["alias"], alias);
  }

  // Sends `head` declaring a 16 MiB body that never comes and returns the
  // answer, which must come before the body and take none of the budget.
  std::string answer_without_body(const std::string& head) {
    const int fd = connect_to(port_);
    EXPECT_GE(fd, 0);
    if (fd < 0) return {};
    send_all(fd, head + "Content-Type: application/json\r\nContent-Length: 16777216\r\n\r\n");
    EXPECT_TRUE(readable_within(fd, 5s)) << "no answer before the body";
    EXPECT_EQ(api_.core().body_budget.in_use(), 0u);
    ::shutdown(fd, SHUT_WR);
    std::string answer = read_until_close(fd, 5s);
    ::close(fd);
    EXPECT_THAT(answer, Not(HasSubstr("100 Continue")));
    EXPECT_THAT(answer, HasSubstr("Connection: close\r\n"));
    return answer;
  }

  // Sends `pieces` on a new connection and returns the answer, which must
  // come while the client sends nothing more: far sooner than a head or body
  // that stalls is given up on.
  std::string answer_at_once(const std::vector<std::string>& pieces) {
    const int fd = connect_to(port_);
    EXPECT_GE(fd, 0);
    if (fd < 0) return {};
    for (const std::string& piece : pieces) send_all(fd, piece);
    EXPECT_TRUE(readable_within(fd, 20s)) << "no answer";
    ::shutdown(fd, SHUT_WR);
    std::string answer = read_until_close(fd, 20s);
    ::close(fd);
    return answer;
  }
};

TEST_F(FrontDoorTest, UnsoundFramingIsRefusedOnceAndNeverRunsTheBody) {
  serve();
  const std::string chunked_inner = "29\r\n" + INNER_REQUEST.substr(0, 0x29) + "\r\n0\r\n\r\n";
  struct Row {
    const char* name;
    std::string head;  // request line and header lines, without the blank line
    const char* status_line;
  } rows[] = {
      {"gzip alone", "POST /v1/echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip",
       "HTTP/1.1 400 Bad Request"},
      {"identity", "POST /v1/echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity",
       "HTTP/1.1 400 Bad Request"},
      {"a name that only ends in chunked",
       "POST /v1/echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked",
       "HTTP/1.1 400 Bad Request"},
      {"chunked not last", "POST /v1/echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip",
       "HTTP/1.1 400 Bad Request"},
      {"chunked twice", "POST /v1/echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, chunked",
       "HTTP/1.1 400 Bad Request"},
      {"empty coding list", "POST /v1/echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: ,",
       "HTTP/1.1 400 Bad Request"},
      {"chunked with a parameter",
       "POST /v1/echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked;x=1",
       "HTTP/1.1 400 Bad Request"},
      {"chunked, then gzip on a line of its own",
       "POST /v1/echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip",
       "HTTP/1.1 400 Bad Request"},
      {"coding and a length",
       "POST /v1/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: gzip",
       "HTTP/1.1 400 Bad Request"},
      {"HTTP/1.0 with chunked", "POST /v1/echo HTTP/1.0\r\nHost: t\r\nTransfer-Encoding: chunked",
       "HTTP/1.0 400 Bad Request"},
      {"gzip before chunked",
       "POST /v1/echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked",
       "HTTP/1.1 501 Not Implemented"},
      {"gzip, then chunked on a line of its own",
       "POST /v1/echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked",
       "HTTP/1.1 501 Not Implemented"},
      {"no Host", "POST /v1/echo HTTP/1.1\r\nContent-Length: 0", "HTTP/1.1 400 Bad Request"},
      {"two Hosts", "POST /v1/echo HTTP/1.1\r\nHost: t\r\nHost: u\r\nContent-Length: 0",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Logs::get().clear_audit();
    capture_.clear();
    const bool chunked = std::string_view(row.head).find("chunked") != std::string_view::npos;
    const std::string answer = exchange(row.head + "\r\nX-API-Key: alice-key\r\n\r\n" +
                                        (chunked ? chunked_inner : INNER_REQUEST));
    EXPECT_EQ(status_line(answer), row.status_line);
    EXPECT_EQ(count_of(answer, "HTTP/1."), 1u) << answer;
    if (answer.starts_with("HTTP/1.1")) {
      EXPECT_THAT(answer, HasSubstr("Connection: close\r\n"));
    }
    expect_one_audit_line(status_line(answer).substr(9, 3), "service_unavailable");
    EXPECT_THAT(capture_.messages(log::Level::Error), IsEmpty());
  }
  EXPECT_THAT(engine_.calls(), IsEmpty());

  // HTTP/1.0 has no Host requirement.
  EXPECT_EQ(status_line(exchange("POST /v1/echo HTTP/1.0\r\nX-API-Key: alice-key\r\n\r\n")),
            "HTTP/1.0 200 OK");
}

TEST_F(FrontDoorTest, TrailersCountAgainstTheHeadLimit) {
  serve();
  const std::string head =
      "POST /v1/echo HTTP/1.1\r\nHost: t\r\nX-API-Key: alice-key\r\nConnection: close\r\n"
      "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
      "2\r\n{}\r\n0\r\n";
  struct Row {
    const char* name;
    std::string trailer;
    const char* status_line;
  } rows[] = {
      {"a small trailer", "X-Note: fine\r\n", "HTTP/1.1 200 OK"},
      {"one field of 100 KB", "X-Big: " + std::string(100'000, 'a') + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"many fields that pass the limit together",
       [] {
         std::string t;
         for (int i = 0; i < 20; ++i)
           t += "X-" + std::to_string(i) + ": " + std::string(4000, 'b') + "\r\n";
         return t;
       }(),
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Logs::get().clear_audit();
    capture_.clear();
    const std::string answer = exchange(head + row.trailer + "\r\n");
    EXPECT_EQ(status_line(answer), row.status_line);
    EXPECT_EQ(count_of(answer, "HTTP/1."), 1u);
    const auto lines = Logs::get().audit();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["status"], status_line(answer).substr(9, 3));
    EXPECT_THAT(capture_.messages(log::Level::Error), IsEmpty());
  }
  EXPECT_EQ(engine_.calls().size(), 1u);
}

// Where a test head carries the bytes that bring it to its size.
enum class Padding { Target, Header };

// A health check whose head, from the first byte of its request line to the
// end of its empty line, is `size` bytes long; the padding goes into the
// request target's query or into a header line of its own.
std::string head_of_size(size_t size, Padding padding) {
  const std::string before = padding == Padding::Target
                                 ? "GET /internal/health/check?pad="
                                 : "GET /internal/health/check HTTP/1.1\r\nHost: t\r\nX-Pad: ";
  const std::string after = padding == Padding::Target
                                ? " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"
                                : "\r\nConnection: close\r\n\r\n";
  return before + std::string(size - before.size() - after.size(), 'a') + after;
}

// `bytes` in pieces that end at each of `cuts` (offsets into it).
std::vector<std::string> cut_at(const std::string& bytes, std::vector<size_t> cuts) {
  std::vector<std::string> pieces;
  size_t from = 0;
  for (size_t cut : cuts) {
    pieces.push_back(bytes.substr(from, cut - from));
    from = cut;
  }
  pieces.push_back(bytes.substr(from));
  return pieces;
}

// The ways a head is split across reads: whole, in two pieces cut inside
// the request line or inside the header lines, and its last bytes one by
// one.
struct Split {
  const char* name;
  std::function<std::vector<size_t>(const std::string& head)> cuts;
};
const Split SPLITS[] = {
    {"whole", [](const std::string&) { return std::vector<size_t>{}; }},
    {"cut in the request line", [](const std::string&) { return std::vector<size_t>{10}; }},
    {"cut in the header lines",
     [](const std::string& head) { return std::vector<size_t>{head.find("Host: t") + 3}; }},
    {"last bytes one by one",
     [](const std::string& head) {
       std::vector<size_t> cuts;
       for (size_t at = head.size() - 8; at < head.size(); ++at) cuts.push_back(at);
       return cuts;
     }},
};

// A stream that gives its bytes one piece per read (as much of it as fits),
// then the end of the stream.
class PieceStream {
 public:
  explicit PieceStream(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    while (next_ < pieces_.size() && offset_ == pieces_[next_].size()) {
      ++next_;
      offset_ = 0;
    }
    if (next_ == pieces_.size()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    const std::string& piece = pieces_[next_];
    const size_t n = boost::asio::buffer_copy(
        buffers, boost::asio::buffer(piece.data() + offset_, piece.size() - offset_));
    offset_ += n;
    return n;
  }
  // What no read has given yet.
  std::string rest() const {
    std::string left;
    for (size_t i = next_; i < pieces_.size(); ++i) {
      left += pieces_[i].substr(i == next_ ? offset_ : 0);
    }
    return left;
  }

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0, offset_ = 0;
};

// A request read from scripted pieces as the server reads one: the head,
// then the body for as long as it lasts and nothing fails.
struct ScriptedRead {
  explicit ScriptedRead(std::vector<std::string> pieces) : stream(std::move(pieces)) {
    parser.header_limit(detail::HEADER_LIMIT);
  }
  // Reads the head; `ec` holds its failure. Returns its size.
  size_t head() {
    head_bytes = detail::read_request_head(stream, buffer, parser, ec);
    return head_bytes;
  }
  void body() {
    while (!ec && !parser.is_done()) {
      detail::read_body_some(stream, buffer, parser, head_bytes, ec);
    }
  }
  // What no parse took yet: in the buffer, then in the stream.
  std::string rest() const {
    return boost::beast::buffers_to_string(buffer.data()) + stream.rest();
  }

  PieceStream stream;
  boost::beast::flat_buffer buffer{detail::HEADER_LIMIT};
  detail::Parser parser;
  boost::system::error_code ec;
  size_t head_bytes = 0;
};

// Every byte of a head counts against its 64 KiB, the request line's and
// the empty line's included, however the bytes arrive: 65,536 pass, 65,537
// do not. What follows a head stays for the body or the next request.
TEST(RequestHead, LimitCountsEveryByteOfTheHeadHoweverItArrives) {
  for (const Padding padding : {Padding::Target, Padding::Header}) {
    for (const size_t size : {size_t{65'536}, size_t{65'537}}) {
      const std::string head = head_of_size(size, padding);
      ASSERT_EQ(head.size(), size);
      for (const Split& split : SPLITS) {
        SCOPED_TRACE(std::string(padding == Padding::Target ? "target" : "header") + ", " +
                     std::to_string(size) + ", " + split.name);
        ScriptedRead read(cut_at(head + "NEXT", split.cuts(head)));
        const size_t taken = read.head();
        if (size <= detail::HEADER_LIMIT) {
          EXPECT_FALSE(read.ec) << read.ec.message();
          EXPECT_TRUE(read.parser.is_header_done());
          EXPECT_EQ(taken, size);
          EXPECT_EQ(read.rest(), "NEXT");
        } else {
          EXPECT_EQ(read.ec, boost::beast::http::error::header_limit) << read.ec.message();
          EXPECT_FALSE(read.parser.is_header_done());
        }
      }
    }
  }
}

// On the wire: 65,536 bytes of head are served; 65,537 get 431, audited
// like every refused head, sent whole or with their last bytes in pieces.
TEST_F(FrontDoorTest, HeadOfMoreThan64KiBIs431AndAudited) {
  serve();
  for (const Padding padding : {Padding::Target, Padding::Header}) {
    for (const size_t size : {size_t{65'536}, size_t{65'537}}) {
      const std::string head = head_of_size(size, padding);
      for (const Split& split : SPLITS) {
        SCOPED_TRACE(std::string(padding == Padding::Target ? "target" : "header") + ", " +
                     std::to_string(size) + ", " + split.name);
        Logs::get().clear_audit();
        const int fd = connect_to(port_);
        ASSERT_GE(fd, 0);
        for (const std::string& piece : cut_at(head, split.cuts(head))) send_all(fd, piece);
        const std::string answer = read_until_close(fd, 20s);
        ::close(fd);
        if (size <= 65'536) {
          EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
          EXPECT_THAT(Logs::get().audit(), IsEmpty());  // a successful internal call
        } else {
          EXPECT_EQ(status_line(answer), "HTTP/1.1 431 Request Header Fields Too Large");
          expect_one_audit_line("431", "service_unavailable");
        }
      }
    }
  }
}

// A chunked request to "echo" whose head, from the first byte of its
// request line to the end of its empty line, is `head_size` bytes, with a
// body of one chunk, then the last chunk and `trailer` (field lines, each
// with its line end), then the empty line that ends the body.
std::string chunked_request(size_t head_size, const std::string& trailer) {
  const std::string before =
      "POST /v1/echo HTTP/1.1\r\nHost: t\r\nX-API-Key: alice-key\r\nConnection: close\r\n"
      "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\nX-Pad: ";
  const std::string after = "\r\n\r\n";
  return before + std::string(head_size - before.size() - after.size(), 'a') + after +
         "2\r\n{}\r\n0\r\n" + trailer + "\r\n";
}

// Trailer field lines whose bytes, with the empty line that ends them, come
// to `section`: `lines` fields whose values are one letter padded with
// spaces and tabs on both sides (which the parser strips from the values),
// or plain letters.
enum class Blanks { Padded, None };
std::string trailer_of_size(size_t section, Blanks blanks, size_t lines = 1) {
  std::string trailer;
  size_t left = section - 2;
  for (size_t i = 0; i < lines; ++i) {
    const std::string name = "X-Note-" + std::to_string(i) + ":";
    const size_t length = i + 1 == lines ? left : left / (lines - i);
    left -= length;
    const size_t fill = length - name.size() - 2;  // less the line end
    std::string value;
    if (blanks == Blanks::None) {
      value = " " + std::string(fill - 1, 'v');
    } else {
      for (size_t k = 0; k + 1 < fill; ++k) value += k % 2 ? '\t' : ' ';
      value.insert(value.size() / 2, "v");
    }
    trailer += name + value + "\r\n";
  }
  return trailer;
}

// Head and trailer section sizes against the 64 KiB they share, the trailer
// counted as sent: white space around its values and its line ends count.
struct TrailerRow {
  const char* name;
  size_t head_size;
  std::string trailer;
  bool fits;
};
const TrailerRow TRAILER_ROWS[] = {
    {"65,436-byte head, 102 bytes of trailer mostly blanks", 65'436,
     trailer_of_size(102, Blanks::Padded), false},
    {"blanks, at the limit", 65'434, trailer_of_size(102, Blanks::Padded), true},
    {"blanks, one over", 65'435, trailer_of_size(102, Blanks::Padded), false},
    {"plain, at the limit", 65'000, trailer_of_size(536, Blanks::None), true},
    {"plain, one over", 65'000, trailer_of_size(537, Blanks::None), false},
    {"three fields with blanks, at the limit", 60'000, trailer_of_size(5'536, Blanks::Padded, 3),
     true},
    {"three fields with blanks, one over", 60'000, trailer_of_size(5'537, Blanks::Padded, 3),
     false},
    {"65,000-byte head, 60,007 bytes of trailer mostly blanks", 65'000,
     trailer_of_size(60'007, Blanks::Padded), false},
    {"65,000-byte head, 60,007 bytes of plain trailer", 65'000,
     trailer_of_size(60'007, Blanks::None), false},
    {"no trailer after a head of 65,536", 65'536, "", true},
};

// The ways the end of a chunked body is split across reads, by offsets
// counted from where its trailer section begins.
struct TrailerSplit {
  const char* name;
  std::function<std::vector<size_t>(size_t trailer_at, size_t end)> cuts;
};
const TrailerSplit TRAILER_SPLITS[] = {
    {"whole", [](size_t, size_t) { return std::vector<size_t>{}; }},
    {"cut in the last-chunk line",
     [](size_t at, size_t) {
       return std::vector<size_t>{at - 3, at - 1};
     }},
    {"cut where the trailer begins", [](size_t at, size_t) { return std::vector<size_t>{at}; }},
    {"cut one byte into the trailer",
     [](size_t at, size_t) { return std::vector<size_t>{at + 1}; }},
    {"cut in the middle of the trailer",
     [](size_t at, size_t end) { return std::vector<size_t>{at + (end - at) / 2}; }},
    {"last bytes one by one",
     [](size_t at, size_t end) {
       std::vector<size_t> cuts;
       for (size_t cut = std::max(at, end - 6); cut < end; ++cut) cuts.push_back(cut);
       return cuts;
     }},
};

// Where the trailer section of chunked_request's text begins.
size_t trailer_offset(const std::string& request, const std::string& trailer) {
  return request.size() - trailer.size() - 2;
}

// The head and the trailer section of a chunked body share the head limit,
// counted in the bytes as sent whatever the reads they come in: at the limit
// the body is whole and what follows it stays for the next request; one
// byte more is refused, however little of that the field values keep.
TEST(RequestHead, TrailerSectionCountsEveryByteAgainstTheLimitHoweverItArrives) {
  for (const TrailerRow& row : TRAILER_ROWS) {
    const std::string request = chunked_request(row.head_size, row.trailer);
    const size_t trailer_at = trailer_offset(request, row.trailer);
    ASSERT_EQ(request.size() - trailer_at, row.trailer.size() + 2) << row.name;
    for (const TrailerSplit& split : TRAILER_SPLITS) {
      SCOPED_TRACE(std::string(row.name) + ", " + split.name);
      ScriptedRead read(cut_at(request + "NEXT", split.cuts(trailer_at, request.size())));
      ASSERT_EQ(read.head(), row.head_size);
      ASSERT_FALSE(read.ec) << read.ec.message();
      read.body();
      if (row.fits) {
        EXPECT_FALSE(read.ec) << read.ec.message();
        EXPECT_EQ(read.parser.get().body(), "{}");
        EXPECT_EQ(read.rest(), "NEXT");
      } else {
        EXPECT_EQ(read.ec, boost::beast::http::error::header_limit) << read.ec.message();
      }
    }
  }
}

// On the wire: a trailer section that does not fit beside its head is
// answered 431 and audited, however its bytes are split; one that fits runs
// the alias.
TEST_F(FrontDoorTest, TrailerSectionPastTheHeadLimitIs431AndAudited) {
  serve();
  size_t runs = 0;
  for (const TrailerRow& row : TRAILER_ROWS) {
    const std::string request = chunked_request(row.head_size, row.trailer);
    const size_t trailer_at = trailer_offset(request, row.trailer);
    for (const TrailerSplit& split : TRAILER_SPLITS) {
      SCOPED_TRACE(std::string(row.name) + ", " + split.name);
      Logs::get().clear_audit();
      const int fd = connect_to(port_);
      ASSERT_GE(fd, 0);
      for (const std::string& piece : cut_at(request, split.cuts(trailer_at, request.size()))) {
        send_all(fd, piece);
      }
      const std::string answer = read_until_close(fd, 20s);
      ::close(fd);
      if (row.fits) {
        ++runs;
        EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
        expect_one_audit_line("200", "success", "alice", "echo");
      } else {
        EXPECT_EQ(status_line(answer), "HTTP/1.1 431 Request Header Fields Too Large");
        expect_one_audit_line("431", "service_unavailable", "alice", "echo");
      }
    }
  }
  EXPECT_EQ(engine_.calls().size(), runs);
}

// A chunked request to "echo", kept alive and without a Content-Type: its
// body `{"name":"ada"}` in one chunk, then the last chunk and `section` (the
// trailer section whole, its empty line included).
std::string kept_alive_chunked(const std::string& section) {
  return "POST /v1/echo HTTP/1.1\r\nHost: t\r\nX-API-Key: alice-key\r\n"
         "Transfer-Encoding: chunked\r\n\r\n"
         "e\r\n{\"name\":\"ada\"}\r\n0\r\n" +
         section;
}

// kept_alive_chunked(section) with `after` sent behind it, cut in each of
// the TRAILER_SPLITS ways: the way's name and the pieces.
struct SplitRequest {
  std::string name;
  std::vector<std::string> pieces;
};
std::vector<SplitRequest> split_ways(const std::string& section, const std::string& after) {
  const std::string request = kept_alive_chunked(section);
  const size_t trailer_at = request.size() - section.size();
  std::vector<SplitRequest> ways;
  for (const TrailerSplit& split : TRAILER_SPLITS) {
    ways.push_back({split.name, cut_at(request + after, split.cuts(trailer_at, request.size()))});
  }
  return ways;
}

// Trailer fields that change nothing: the request keeps its head's fields,
// its keep-alive and its framing, whatever they say.
struct TrailerFieldRow {
  const char* name;
  std::string fields;  // field lines, each with its line end
};
const TrailerFieldRow TRAILER_FIELD_ROWS[] = {
    {"Connection: close", "Connection: close\r\n"},
    {"Content-Length", "Content-Length: 14\r\n"},
    {"Transfer-Encoding", "Transfer-Encoding: chunked\r\n"},
    {"Host", "Host: elsewhere\r\n"},
    {"Content-Type", "Content-Type: application/json\r\n"},
    {"a made-up field", "X-Made-Up: 1\r\n"},
    {"all of them, one folded",
     "Connection: close\r\nContent-Length: 14\r\nTransfer-Encoding: gzip, chunked\r\n"
     "Host: elsewhere\r\nContent-Type: application/json\r\nX-Made-Up: 1\r\n 2\r\n"},
};

using Fields = std::vector<std::pair<std::string, std::string>>;
Fields fields_of(const detail::Request& req) {
  Fields fields;
  for (const auto& field : req) {
    fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return fields;
}

// A trailer section is read apart from the request: after it the parser
// holds the head's fields, keep-alive and framing, the body is whole, and
// what follows stays for the next request, however the bytes arrive.
TEST(RequestHead, TrailerFieldsChangeNothingOfTheRequest) {
  for (const TrailerFieldRow& row : TRAILER_FIELD_ROWS) {
    for (SplitRequest& way : split_ways(row.fields + "\r\n", "NEXT")) {
      SCOPED_TRACE(std::string(row.name) + ", " + way.name);
      ScriptedRead read(std::move(way.pieces));
      read.head();
      ASSERT_FALSE(read.ec) << read.ec.message();
      const Fields head_fields = fields_of(read.parser.get());
      read.body();
      EXPECT_FALSE(read.ec) << read.ec.message();
      if (read.ec) continue;
      EXPECT_EQ(fields_of(read.parser.get()), head_fields);
      EXPECT_TRUE(read.parser.keep_alive());
      EXPECT_TRUE(read.parser.get().keep_alive());
      EXPECT_TRUE(read.parser.chunked());
      EXPECT_FALSE(read.parser.content_length());
      EXPECT_EQ(read.parser.get().body(), "{\"name\":\"ada\"}");
      EXPECT_EQ(read.rest(), "NEXT");
    }
  }
}

// On the wire: each request with such a trailer runs the alias on its head
// alone (no Content-Type, so its body gives no parameters) and the
// connection stays open for the request sent after it.
TEST_F(FrontDoorTest, TrailerFieldsChangeNothingOfTheRequest) {
  serve();
  for (const TrailerFieldRow& row : TRAILER_FIELD_ROWS) {
    for (const SplitRequest& way : split_ways(row.fields + "\r\n", INNER_REQUEST)) {
      SCOPED_TRACE(std::string(row.name) + ", " + way.name);
      Logs::get().clear_audit();
      const size_t runs = engine_.calls().size();
      const int fd = connect_to(port_);
      ASSERT_GE(fd, 0);
      for (const std::string& piece : way.pieces) send_all(fd, piece);
      const std::string answer = read_until_close(fd, 20s);
      ::close(fd);
      EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
      EXPECT_EQ(count_of(answer, "HTTP/1.1 200 OK\r\n"), 2u) << answer;
      EXPECT_THAT(answer.substr(0, answer.find("\r\n\r\n")), Not(HasSubstr("Connection: close")));
      expect_one_audit_line("200", "success", "alice", "echo");
      const auto calls = engine_.calls();
      EXPECT_EQ(calls.size(), runs + 1);
      if (calls.size() > runs) {
        EXPECT_EQ(calls.back().params_json, "{}");
      }
    }
  }
}

// Bytes that break the line rules of a head, each whole: a trailer section
// or a head.
struct BrokenLines {
  const char* name;
  std::string bytes;
};
const BrokenLines BROKEN_TRAILER_ROWS[] = {
    {"a field line that ends in a bare LF", "X-Note: a\n\r\n"},
    {"every line ending in a bare LF", "X-Note: a\nX-More: b\n\n"},
    {"an empty line that is a bare LF", "X-Note: a\r\n\n"},
    {"a bare LF for the whole section", "\n"},
    {"a bare LF in a field name", "X-No\nte: a\r\n\r\n"},
    {"a CR without its LF", "X-Note: a\rb\r\n\r\n"},
};

bool breaks_line_rules(const boost::system::error_code& ec) {
  using boost::beast::http::error;
  return ec == error::bad_line_ending || ec == error::bad_field || ec == error::bad_value;
}

// A line of a trailer section that breaks a head's rules fails the body as
// soon as its bytes are in, however they were split: the piece sent after
// them, which would end the section, is never read.
TEST(RequestHead, TrailerLineThatBreaksTheRulesFailsAtOnce) {
  for (const BrokenLines& row : BROKEN_TRAILER_ROWS) {
    for (SplitRequest& way : split_ways(row.bytes, "")) {
      SCOPED_TRACE(std::string(row.name) + ", " + way.name);
      way.pieces.push_back("\r\n\r\n");
      ScriptedRead read(std::move(way.pieces));
      read.head();
      ASSERT_FALSE(read.ec) << read.ec.message();
      read.body();
      EXPECT_TRUE(breaks_line_rules(read.ec)) << read.ec.message();
      EXPECT_THAT(read.stream.rest(), EndsWith("\r\n\r\n"));
    }
  }
}

// The last-chunk line is still read by Beast, extensions and all, whether a
// trailer section follows it or not, however the bytes arrive.
TEST(RequestHead, LastChunkExtensionsAreStillChecked) {
  struct Row {
    const char* name;
    std::string end;  // the last-chunk line and the trailer section
    bool sound;
  } rows[] = {
      {"an extension, no trailer", "0;a=b\r\n\r\n", true},
      {"a quoted extension and a trailer", "000;a=\"b c\"\r\nX-Note: a\r\n\r\n", true},
      {"an extension without a name", "0;=b\r\n\r\n", false},
      {"a quoted extension that does not close", "0;a=\"b\r\nX-Note: a\r\n\r\n", false},
  };
  for (const Row& row : rows) {
    const std::string request =
        "POST /v1/echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + row.end;
    for (const TrailerSplit& split : TRAILER_SPLITS) {
      SCOPED_TRACE(std::string(row.name) + ", " + split.name);
      const size_t trailer_at = request.find("\r\n", request.size() - row.end.size()) + 2;
      ScriptedRead read(cut_at(request + "NEXT", split.cuts(trailer_at, request.size())));
      read.head();
      ASSERT_FALSE(read.ec) << read.ec.message();
      read.body();
      if (row.sound) {
        EXPECT_FALSE(read.ec) << read.ec.message();
        EXPECT_EQ(read.rest(), "NEXT");
      } else {
        EXPECT_EQ(read.ec, boost::beast::http::error::bad_chunk_extension) << read.ec.message();
      }
    }
  }
}

// On the wire: such a trailer is answered 400 at once, however its bytes
// are split, and audited like every refused body.
TEST_F(FrontDoorTest, TrailerLineThatBreaksTheRulesIs400AtOnceAndAudited) {
  serve();
  for (const BrokenLines& row : BROKEN_TRAILER_ROWS) {
    for (const SplitRequest& way : split_ways(row.bytes, "")) {
      SCOPED_TRACE(std::string(row.name) + ", " + way.name);
      Logs::get().clear_audit();
      const std::string answer = answer_at_once(way.pieces);
      EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request");
      EXPECT_EQ(count_of(answer, "HTTP/1."), 1u);
      expect_one_audit_line("400", "service_unavailable", "alice", "echo");
    }
  }
  EXPECT_THAT(engine_.calls(), IsEmpty());
}

// Heads with a line that ends in a bare LF. None has the CR LF CR LF that
// ends a sound head, so a check that waited for one would wait for ever.
const BrokenLines BROKEN_HEAD_ROWS[] = {
    {"every line ending in a bare LF", "GET /internal/health/check HTTP/1.1\nHost: t\n\n"},
    {"the request line ending in a bare LF", "GET /internal/health/check HTTP/1.1\nHost: t\r\n\n"},
    {"a field line ending in a bare LF", "GET /internal/health/check HTTP/1.1\r\nHost: t\n\r\n"},
    {"an empty line that is a bare LF", "GET /internal/health/check HTTP/1.1\r\nHost: t\r\n\n"},
};

// A head is refused as soon as a bare LF of its lines is in, however its
// bytes were split, as a head sent at once is: the piece sent after it,
// which would end the head, is never read.
TEST(RequestHead, HeadLineThatEndsInABareLFFailsAtOnce) {
  for (const BrokenLines& row : BROKEN_HEAD_ROWS) {
    for (const Split& split : SPLITS) {
      SCOPED_TRACE(std::string(row.name) + ", " + split.name);
      std::vector<std::string> pieces = cut_at(row.bytes, split.cuts(row.bytes));
      pieces.push_back("\r\n\r\n");
      ScriptedRead read(std::move(pieces));
      read.head();
      EXPECT_EQ(read.ec, boost::beast::http::error::bad_line_ending) << read.ec.message();
      EXPECT_THAT(read.stream.rest(), EndsWith("\r\n\r\n"));
    }
  }
}

// On the wire: such a head is answered 400 at once, however its bytes are
// split, long before a head that stalls is given up on.
TEST_F(FrontDoorTest, HeadLineThatEndsInABareLFIs400AtOnce) {
  serve();
  for (const BrokenLines& row : BROKEN_HEAD_ROWS) {
    for (const Split& split : SPLITS) {
      SCOPED_TRACE(std::string(row.name) + ", " + split.name);
      EXPECT_EQ(status_line(answer_at_once(cut_at(row.bytes, split.cuts(row.bytes)))),
                "HTTP/1.1 400 Bad Request");
    }
  }
}

// Requests whose bodies hold what a head's line rules forbid, or what ends
// a head, each with a request behind it on the same connection: a request
// is read the same however its bytes are split across reads, and the line
// rules of its head and trailer section never reach its body.
std::string chunk(std::string_view data) {
  std::ostringstream size;
  size << std::hex << data.size();
  return size.str() + "\r\n" + std::string(data) + "\r\n";
}
const std::string SPLIT_ANYWHERE_HEAD =
    "POST /v1/echo HTTP/1.1\r\nHost: t\r\nX-API-Key: alice-key\r\n"
    "Content-Type: application/json\r\n";
struct SplitAnywhereRow {
  const char* name;
  std::string request;
};
std::string with_length(std::string_view body) {
  return SPLIT_ANYWHERE_HEAD + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}
const SplitAnywhereRow SPLIT_ANYWHERE_ROWS[] = {
    {"a pretty-printed JSON body", with_length("{\n  \"name\": \"ada\"\n}\n") + INNER_REQUEST},
    {"a body of blank lines, CR LF CR LF among them",
     with_length("\n\n{\r\n\r\n\"name\":\n\r\"ada\"}\n\n") + INNER_REQUEST},
    {"a chunked body with LFs in its data, and a trailer",
     SPLIT_ANYWHERE_HEAD + "Transfer-Encoding: chunked\r\n\r\n" + chunk("{\n\"na") +
         chunk("me\":\r\n\r\n\"ada\"\n}\n") + "0\r\nX-Note: a\r\n\r\n" + INNER_REQUEST},
};

// Requests that break the rules of a head or of a trailer section:
// `to_break` ends with the byte that breaks them (a bare LF, what follows a
// bare CR, a byte a request line or field line cannot hold there, the byte
// after a field line that the parser refuses, or the last byte that the head
// limit allows), `after` is the rest. Most have no CR LF CR LF after the
// break, so a server that waited for the end of the head to look again
// would hold them unanswered. `failure` is what reading them fails with,
// `status_line` the answer's.
struct RefusedSplitRow {
  const char* name;
  std::string to_break;
  std::string after;
  const char* failure;
  const char* status_line = "HTTP/1.1 400 Bad Request";
};
const std::string CHUNKED_TO_TRAILER = SPLIT_ANYWHERE_HEAD + "Transfer-Encoding: chunked\r\n\r\n" +
                                       chunk("{\"name\":\"ada\"}") + "0\r\n";
const std::string HEALTH_HEAD = "GET /internal/health/check HTTP/1.1\r\nHost: t\r\n";
// A head whose first 65,536 bytes hold no empty line: `request_line`, then
// (for HTTP/1.1) a Host line, then a field value that goes past the limit.
// Its 431 is in the version of its request line, which the parser has read
// by then however the bytes were split.
RefusedSplitRow oversized(const char* name, const std::string& request_line, const char* answer) {
  std::string head = request_line + (request_line.ends_with("1.1\r\n") ? "Host: t\r\n" : "");
  head += "X-Pad: ";
  head.resize(detail::HEADER_LIMIT, 'a');
  return {name, head, "aaaa\r\n", "header limit exceeded", answer};
}
const RefusedSplitRow REFUSED_SPLIT_ROWS[] = {
    {"a bare LF in a field line", "GET /internal/health/check HTTP/1.1\r\nHost: t\n", "\r\n",
     "bad line ending"},
    {"the request line ending in a bare CR", "GET /internal/health/check HTTP/1.1\rH", "ost: t\r\n",
     "bad line ending"},
    {"field lines that end in a bare CR", "GET /internal/health/check HTTP/1.1\r\nHost: t\rC",
     "onnection: close\r\r", "bad line ending"},
    {"CR CR LF as the empty line", HEALTH_HEAD + "\r\r", "\n", "bad line ending"},
    {"an HTTP/1.0 head with a bare LF in a field line",
     "GET /internal/health/check HTTP/1.0\r\nHost: t\n", "\r\n", "bad line ending"},
    {"a bare LF in a trailer", CHUNKED_TO_TRAILER + "X-Note: a\n", "\r\n", "bad line ending"},
    {"CR CR LF as a trailer's empty line", CHUNKED_TO_TRAILER + "X-Note: a\r\n\r\r", "\n",
     "bad line ending"},
    {"a control character in a trailer's second field value",
     CHUNKED_TO_TRAILER + "X-Note: a\r\nX-More: b\x01", "c", "bad value"},
    {"a bad field name in a trailer's second line", CHUNKED_TO_TRAILER + "X-Note: a\r\nBad ",
     "Name: b", "bad field"},
    {"a bad field name in a head that never ends", HEALTH_HEAD + "Bad ", "Name: x\r\n",
     "bad field"},
    {"a bad field name in a head that ends", HEALTH_HEAD + "Bad ", "Name: x\r\n\r\n", "bad field"},
    {"a field line without a colon", HEALTH_HEAD + "No-Colon\r", "\nAccept: */*\r\n", "bad field"},
    {"a control character in a field value", HEALTH_HEAD + "X-Note: a\x01", "b\r\n", "bad value"},
    {"a folded line right after the request line", "GET /internal/health/check HTTP/1.1\r\n ",
     "Host: t\r\n", "bad field"},
    {"a method with a character no token holds", "X-LONG-METHOD/",
     "internal/health/check HTTP/1.1\r\nHost: t\r\n", "bad method"},
    {"a control character in the request target", "GET /internal/health/\x7f",
     "check HTTP/1.1\r\nHost: t\r\n", "bad target"},
    {"a request line of HTTP/2.0", "GET /internal/health/check HTTP/2", ".0\r\nHost: t\r\n",
     "bad version"},
    {"a bad Content-Length in a head that never ends", HEALTH_HEAD + "Content-Length: x\r\nC",
     "onnection: close\r\n", "bad Content-Length"},
    {"a folded field value past 4 KiB", HEALTH_HEAD + "X-Long: " + std::string(5000, 'a') + "\r\n ",
     "b\r\n", "header limit exceeded", "HTTP/1.1 431 Request Header Fields Too Large"},
    oversized("an HTTP/1.1 head over 64 KiB", "GET /internal/health/check HTTP/1.1\r\n",
              "HTTP/1.1 431 Request Header Fields Too Large"),
    oversized("an HTTP/1.0 head over 64 KiB", "GET /internal/health/check HTTP/1.0\r\n",
              "HTTP/1.0 431 Request Header Fields Too Large"),
};

// Where `request` is cut in two to test it: after every byte of a short
// one; after every byte of the first and the last 512 of a long one, and at
// a stride between, so that every part of it is cut into.
std::vector<size_t> cuts_of(const std::string& request) {
  constexpr size_t EDGE = 512;
  std::vector<size_t> cuts;
  for (size_t cut = 1; cut < request.size(); ++cut) {
    if (cut < EDGE || request.size() - cut <= EDGE || cut % 997 == 0) cuts.push_back(cut);
  }
  return cuts;
}

// A request's line and fields as the parser holds them: all of them once
// its head is read, what it had read of them when reading failed.
std::string head_text(const detail::Request& req) {
  std::string text = std::string(req.method_string()) + " " + std::string(req.target()) + " HTTP/" +
                     std::to_string(req.version() / 10) + "." + std::to_string(req.version() % 10) +
                     "\n";
  for (const auto& [name, value] : fields_of(req)) text += name + ": " + value + "\n";
  return text;
}

// What the server's reads make of `stream`, one request after another on
// one connection until the bytes end or a read fails: each request's line,
// head size, fields and body, or the failure that ended the reading with
// what the parser had read of the head by then.
std::vector<std::string> requests_read(PieceStream& stream) {
  boost::beast::flat_buffer buffer{detail::HEADER_LIMIT};
  std::vector<std::string> requests;
  for (;;) {
    detail::Parser parser;
    parser.header_limit(detail::HEADER_LIMIT);
    boost::system::error_code ec;
    const size_t head_bytes = detail::read_request_head(stream, buffer, parser, ec);
    if (ec == boost::beast::http::error::end_of_stream) return requests;
    while (!ec && !parser.is_done()) {
      detail::read_body_some(stream, buffer, parser, head_bytes, ec);
    }
    const detail::Request& req = parser.get();
    if (ec) {
      requests.push_back("failed: " + ec.message() + "\n" + head_text(req));
      return requests;
    }
    requests.push_back("head of " + std::to_string(head_bytes) + ": " + head_text(req) +
                       "body: " + req.body());
  }
}
std::vector<std::string> requests_read(std::vector<std::string> pieces) {
  PieceStream stream(std::move(pieces));
  return requests_read(stream);
}

// `bytes` cut before every byte but the first: one byte a read.
std::vector<std::string> byte_by_byte(const std::string& bytes) {
  std::vector<size_t> every_byte(bytes.size() - 1);
  std::iota(every_byte.begin(), every_byte.end(), size_t{1});
  return cut_at(bytes, every_byte);
}

// A request is read the same wherever its bytes are cut. One that breaks
// the rules fails as it does when read at once, with as much of its head
// read, and by the read that brings the byte that breaks them: nothing after
// that byte is read.
TEST(RequestHead, ARequestIsReadTheSameHoweverItsBytesAreSplit) {
  for (const SplitAnywhereRow& row : SPLIT_ANYWHERE_ROWS) {
    SCOPED_TRACE(row.name);
    const std::vector<std::string> whole = requests_read({row.request});
    ASSERT_EQ(whole.size(), 2u);
    EXPECT_THAT(whole[0], HasSubstr("\"ada\""));
    EXPECT_THAT(whole[1], StartsWith("head of " + std::to_string(INNER_REQUEST.size()) +
                                     ": GET /internal/health/check HTTP/1.1\n"));
    for (size_t cut = 1; cut < row.request.size(); ++cut) {
      SCOPED_TRACE("cut after byte " + std::to_string(cut));
      EXPECT_EQ(requests_read(cut_at(row.request, {cut})), whole);
    }
    EXPECT_EQ(requests_read(byte_by_byte(row.request)), whole) << "a byte at a time";
  }
  for (const RefusedSplitRow& row : REFUSED_SPLIT_ROWS) {
    SCOPED_TRACE(row.name);
    const std::string request = row.to_break + row.after;
    const std::vector<std::string> whole = requests_read({request});
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_THAT(whole[0], StartsWith("failed: " + std::string(row.failure) + "\n"));
    for (const size_t cut : cuts_of(request)) {
      SCOPED_TRACE("cut after byte " + std::to_string(cut));
      PieceStream stream(cut_at(request, {cut}));
      EXPECT_EQ(requests_read(stream), whole);
      // The piece after the one that brings the break is never read.
      if (cut >= row.to_break.size()) {
        EXPECT_THAT(stream.rest(), EndsWith(request.substr(cut)));
      }
    }
    PieceStream stream(byte_by_byte(request));
    EXPECT_EQ(requests_read(stream), whole) << "a byte at a time";
    EXPECT_EQ(stream.rest(), row.after) << "a byte at a time";
  }
}

// How a head's bytes read: "read" and its line and fields, "waits" for
// more, or the answer that a failure gets (431, 400 audited as a refused
// request, or a plain 400 for a head that cannot be read).
std::string outcome(const detail::Parser& parser, const boost::system::error_code& ec) {
  if (!ec) return "read: " + head_text(parser.get());
  if (ec == boost::beast::http::error::need_more) return "waits";
  if (const auto status = detail::head_refusal(ec)) {
    return std::to_string(static_cast<unsigned>(*status)) + " audited";
  }
  return "400";
}

// `bytes` read as the server reads a head: through HeadLines, a line at a
// time.
std::string server_reads(const std::string& bytes) {
  detail::Parser parser;
  parser.header_limit(detail::HEADER_LIMIT);
  parser.eager(false);
  boost::beast::flat_buffer buffer{detail::HEADER_LIMIT};
  buffer.commit(boost::asio::buffer_copy(buffer.prepare(bytes.size()), boost::asio::buffer(bytes)));
  detail::HeadLines lines;
  size_t taken = 0;
  boost::system::error_code ec;
  detail::parse_head_bytes(parser, buffer, taken, lines, ec);
  return outcome(parser, ec);
}

// `bytes` given to Beast's parser at once: where it reads every line it
// has, as it does with the first bytes it is given.
std::string beast_reads(const std::string& bytes) {
  detail::Parser parser;
  parser.header_limit(detail::HEADER_LIMIT);
  parser.eager(false);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(bytes), ec);
  return outcome(parser, ec);
}

// The server reads a head as Beast's parser reads it given all its bytes at
// once, whatever byte of it is changed to whatever value: the same request,
// or the same answer to the same fault, by the same byte (a wrong version
// from its first wrong byte, where Beast waits for all eight). Each prefix
// that the parser refuses, up to the changed byte, is refused the same.
TEST(RequestHead, ReadsAHeadAsTheParserGivenItAtOnce) {
  const std::string heads[] = {
      "POST /v1/echo?a=b HTTP/1.1\r\nHost: t:80\r\nContent-Length: 0\r\n"
      "X-Note:\t a b \r\n\r\n",
      "GET / HTTP/1.0\r\nX-Folded: a \r\n \t b\r\n\tc\r\nX-Empty:\r\n \r\n d\r\n\r\n",
  };
  for (const std::string& head : heads) {
    ASSERT_THAT(beast_reads(head), StartsWith("read: "));
    for (size_t at = 0; at < head.size(); ++at) {
      for (int value = 0; value < 256; ++value) {
        std::string changed = head;
        changed[at] = static_cast<char>(value);
        SCOPED_TRACE(::testing::PrintToString(changed.substr(0, at + 1)));
        const std::string by_beast = beast_reads(changed);
        if (by_beast != "waits") {
          EXPECT_EQ(server_reads(changed), by_beast);
        }
        const std::string prefix = changed.substr(0, at + 1);
        const std::string prefix_by_beast = beast_reads(prefix);
        if (prefix_by_beast == "waits") {
          EXPECT_THAT(server_reads(prefix), ::testing::AnyOf("waits", "400"));
        } else {
          EXPECT_EQ(server_reads(prefix), prefix_by_beast);
        }
      }
    }
  }
}

// Beast joins a folded value in a buffer of 4 KiB: a head whose value joins
// to that much is read, one byte more is refused as too large, by the byte
// where the parser given it all at once refuses it.
TEST(RequestHead, FoldedValuesAreJoinedAsTheParserJoinsThem) {
  const std::string start = "GET / HTTP/1.1\r\nHost: t\r\nX-Folded: ";
  struct Row {
    const char* name;
    std::string lines;  // the value's lines, each with its line end
    bool fits;
  } rows[] = {
      {"a first line of 4 KiB", std::string(4096, 'a') + "\r\n  \r\n", true},
      {"a first line of 4 KiB and one byte", std::string(4097, 'a') + "\r\n b\r\n", false},
      {"blank lines, then lines that join to 4 KiB",
       "\r\n \r\n " + std::string(2047, 'a') + "  \r\n\t" + std::string(2048, 'b') + "\r\n \r\n",
       true},
      {"lines that join to 4 KiB and one byte",
       std::string(2047, 'a') + "\r\n " + std::string(2049, 'b') + "\r\n c\r\n", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string head = start + row.lines + "\r\n";
    EXPECT_THAT(server_reads(head), StartsWith(row.fits ? "read: " : "431 audited"));
    EXPECT_EQ(server_reads(head), beast_reads(head));
    for (size_t end = start.size(); end < head.size(); ++end) {
      const std::string prefix = head.substr(0, end);
      const std::string by_beast = beast_reads(prefix);
      if (server_reads(prefix) != by_beast) {
        ADD_FAILURE() << "after byte " << end << ": " << server_reads(prefix) << ", not "
                      << by_beast;
        break;
      }
    }
  }
}

// On the wire: each of those requests, cut in two at each cut, gets the
// answers it gets when sent at once, while the client waits for them. The
// server would give up on a held request only after an hour, so one that it
// holds shows as held, never as closed; the test's bound on the wait only
// keeps it from hanging.
TEST_F(FrontDoorTest, ARequestIsAnsweredTheSameHoweverItsBytesAreSplit) {
  api_.core().limits.head_timeout = 1h;
  api_.core().limits.body_stall_timeout = 1h;
  serve();
  const std::string held = "<no answer while the client waited>";
  const auto answers_to = [&](const std::vector<std::string>& pieces) {
    const int fd = connect_to(port_);
    EXPECT_GE(fd, 0);
    if (fd < 0) return std::string();
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (size_t i = 0; i < pieces.size(); ++i) {
      // A moment for the server to read the piece on its own: a read that
      // takes both pieces at once only makes the case the whole one.
      if (i > 0) std::this_thread::sleep_for(1ms);
      send_all(fd, pieces[i]);
    }
    std::string answer = readable_within(fd, 20s) ? read_until_close(fd, 20s) : held;
    ::close(fd);
    return answer;
  };
  // Each row's cuts, until one is held: the others would each wait out the
  // bound too.
  const auto each_cut_answers_as_whole = [&](const std::string& request, const std::string& whole) {
    for (const size_t cut : cuts_of(request)) {
      SCOPED_TRACE("cut after byte " + std::to_string(cut));
      const std::string answer = answers_to(cut_at(request, {cut}));
      EXPECT_EQ(answer, whole);
      if (answer == held) return;
    }
  };
  for (const SplitAnywhereRow& row : SPLIT_ANYWHERE_ROWS) {
    SCOPED_TRACE(row.name);
    const std::string whole = answers_to({row.request});
    ASSERT_EQ(count_of(whole, "HTTP/1.1 200 OK\r\n"), 2u) << whole;
    each_cut_answers_as_whole(row.request, whole);
  }
  for (const RefusedSplitRow& row : REFUSED_SPLIT_ROWS) {
    SCOPED_TRACE(row.name);
    const std::string request = row.to_break + row.after;
    const std::string whole = answers_to({request});
    EXPECT_EQ(count_of(whole, "HTTP/1."), 1u) << whole;
    // The other rows still run: their cuts would only repeat this failure.
    if (status_line(whole) != row.status_line) {
      ADD_FAILURE() << "sent at once: " << whole.substr(0, 200);
      continue;
    }
    each_cut_answers_as_whole(request, whole);
  }
}

TEST_F(FrontDoorTest, OversizedHeadIs431AndAudited) {
  serve();
  const std::string answer = exchange("GET /internal/health/check HTTP/1.1\r\nHost: t\r\nX-Big: " +
                                      std::string(70'000, 'a') + "\r\n\r\n");
  EXPECT_EQ(status_line(answer), "HTTP/1.1 431 Request Header Fields Too Large");
  expect_one_audit_line("431", "service_unavailable");
}

// The caller of an alias is refused on the head alone: exactly the answer,
// log line and audit line of a whole request, no 100 Continue, no body byte
// needed, and no part of the body budget taken.
TEST_F(FrontDoorTest, RefusedCallerIsAnsweredBeforeTheBody) {
  serve();
  struct Row {
    const char* name;
    const char* alias;
    const char* key_line;
    const char* status_line;
    const char* code;
    const char* user;
    const char* alias_field;
    const char* warning;
  } rows[] = {
      {"no credentials", "echo", "", "HTTP/1.1 401 Unauthorized", "auth_failed", "-", "-",
       "Authentication failed for alias 'echo'"},
      {"wrong key", "nothing", "X-API-Key: guess\r\n", "HTTP/1.1 401 Unauthorized", "auth_failed",
       "-", "-", "Authentication failed for alias 'nothing'"},
      {"not permitted", "other", "X-API-Key: alice-key\r\n", "HTTP/1.1 403 Forbidden",
       "alias_not_permitted", "alice", "other",
       "User 'alice' not permitted to access alias 'other'"},
  };
  for (const Row& row : rows) {
    for (const char* expect : {"", "Expect: 100-continue\r\n"}) {
      SCOPED_TRACE(std::string(row.name) + " " + expect);
      Logs::get().clear_audit();
      capture_.clear();
      const std::string answer =
          answer_without_body("POST /v1/" + std::string(row.alias) + " HTTP/1.1\r\nHost: t\r\n" +
                              row.key_line + expect);
      EXPECT_EQ(status_line(answer), row.status_line);
      EXPECT_EQ(body_of(answer), "");
      expect_one_audit_line(answer.substr(9, 3), row.code, row.user, row.alias_field);
      EXPECT_THAT(capture_.messages(log::Level::Warning), ::testing::ElementsAre(row.warning));
    }
  }
  EXPECT_THAT(engine_.calls(), IsEmpty());
}

// Routes that read no body (and requests no route takes) are answered on
// the head: no body byte is waited for, none is buffered, and the audit
// and log lines are those of a whole request.
TEST_F(FrontDoorTest, RoutesThatReadNoBodyAreAnsweredOnTheHead) {
  serve();
  struct Row {
    const char* name;
    const char* request_line;
    const char* status_line;
    const char* code;  // of the one audit line; null for none
  } rows[] = {
      {"logs reopen switched off", "POST /internal/logs/reopen HTTP/1.1", "HTTP/1.1 404 Not Found",
       "endpoint_not_enabled"},
      {"health check", "GET /internal/health/check HTTP/1.1", "HTTP/1.1 200 OK", nullptr},
      {"no such path", "POST /nowhere HTTP/1.1", "HTTP/1.1 404 Not Found", "service_unavailable"},
      {"method not allowed", "PUT /v1/echo HTTP/1.1", "HTTP/1.1 405 Method Not Allowed",
       "service_unavailable"},
      {"options", "OPTIONS /v1/echo HTTP/1.1", "HTTP/1.1 200 OK", "service_unavailable"},
  };
  for (const Row& row : rows) {
    for (const char* expect : {"", "Expect: 100-continue\r\n"}) {
      SCOPED_TRACE(std::string(row.name) + " " + expect);
      Logs::get().clear_audit();
      const std::string answer =
          answer_without_body(std::string(row.request_line) + "\r\nHost: t\r\n" + expect);
      EXPECT_EQ(status_line(answer), row.status_line);
      if (row.code) {
        expect_one_audit_line(answer.substr(9, 3), row.code);
      } else {
        EXPECT_THAT(Logs::get().audit(), IsEmpty());
      }
    }
  }
  // A body that is already in is dropped and the connection kept.
  const std::string answer =
      exchange("POST /nowhere HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{}" + INNER_REQUEST);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_THAT(answer, HasSubstr("\r\n\r\nNot FoundHTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(count_of(answer, "HTTP/1."), 2u);
  EXPECT_THAT(engine_.calls(), IsEmpty());
}

TEST_F(FrontDoorTest, RefusedCallerWhoseBodyIsAlreadyInKeepsTheConnection) {
  serve();
  const std::string answer = exchange(
      "POST /v1/echo HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
      "Content-Length: 2\r\n\r\n{}" +
      INNER_REQUEST);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 401 Unauthorized\r\n"));
  EXPECT_THAT(answer, HasSubstr("\r\n\r\nHTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(count_of(answer, "HTTP/1."), 2u);
}

TEST_F(FrontDoorTest, RefusedCallerStillSendingIsDroppedWithinTheDiscardLimits) {
  serve();
  const int fd = connect_to(port_);
  ASSERT_GE(fd, 0);
  send_all(fd,
           "POST /v1/echo HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
           "Content-Length: 16777216\r\n\r\n");
  // Keeps sending: the server reads at most its discard limit, then closes
  // and the sends fail; they would all succeed if it read the body.
  const std::string block(64 * 1024, ' ');
  size_t sent = 0;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  while (sent < 16 * 1024 * 1024) {
    const ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  EXPECT_LT(sent, 16u * 1024 * 1024);
  ::close(fd);
  EXPECT_EQ(api_.core().body_budget.in_use(), 0u);
}

TEST_F(FrontDoorTest, BodyThatOnlyTricklesIsAnswered408) {
  api_.core().limits.body_rate_grace = 300ms;
  api_.core().limits.min_body_rate = 1000;
  serve();
  // The fast row keeps ten times the minimum rate by the clock, catching up
  // after any pause of its own, so only a stall of nine times the time spent
  // so far could make it look slow: a busy machine cannot turn it into a 408.
  struct Row {
    const char* name;
    uint64_t times_min_rate;  // 0: one byte every 50 ms
    const char* status_line;
  } rows[] = {
      {"one byte at a time", 0, "HTTP/1.1 408 Request Timeout"},
      {"fast enough", 10, "HTTP/1.1 200 OK"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Logs::get().clear_audit();
    const size_t length = 15000;
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    send_all(fd, alias_request("echo",
                               "Content-Type: application/x-www-form-urlencoded\r\n"
                               "Content-Length: " +
                                   std::to_string(length) + "\r\n"));
    const auto t0 = std::chrono::steady_clock::now();
    const std::string body = "name=" + std::string(length - 5, 'a');
    for (size_t sent = 0; sent < length && !readable_within(fd, 50ms);) {
      size_t n = 1;
      if (row.times_min_rate > 0) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - t0 + 50ms);
        const uint64_t due = static_cast<uint64_t>(elapsed.count()) * row.times_min_rate *
                             api_.core().limits.min_body_rate / 1000;
        n = due > sent ? static_cast<size_t>(due) - sent : 0;
      }
      n = std::min(n, length - sent);
      if (n > 0 && !send_all(fd, body.substr(sent, n))) break;
      sent += n;
    }
    const std::string answer = read_until_close(fd, 5s);
    ::close(fd);
    EXPECT_EQ(status_line(answer), row.status_line);
    if (row.times_min_rate == 0) {
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
      expect_one_audit_line("408", "service_unavailable", "alice", "echo");
    }
  }
  EXPECT_EQ(engine_.calls().size(), 1u);
}

TEST_F(FrontDoorTest, BodiesBeyondTheBudgetAre503WithRetryAfter) {
  api_.core().limits.body_budget = 100'000;
  serve();

  // Holds 60,000 bytes of the budget with a body that has not come yet.
  const int holder = connect_to(port_);
  ASSERT_GE(holder, 0);
  send_all(holder, alias_request("echo",
                                 "Content-Type: application/x-www-form-urlencoded\r\n"
                                 "Content-Length: 60000\r\n"));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (api_.core().body_budget.in_use() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(api_.core().body_budget.in_use(), 60'000u);

  struct Row {
    const char* name;
    std::string request;
  } rows[] = {
      {"declared length without room, body never sent",
       alias_request(
           "echo", "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 50000\r\n")},
      {"chunked body that outgrows the room",
       alias_request("echo",
                     "Content-Type: application/x-www-form-urlencoded\r\n"
                     "Transfer-Encoding: chunked\r\n",
                     "c350\r\n" + std::string(50'000, 'a') + "\r\n0\r\n\r\n")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Logs::get().clear_audit();
    const std::string answer = exchange(row.request);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 503 Service Unavailable");
    EXPECT_THAT(answer, HasSubstr("Retry-After: 1\r\n"));
    expect_one_audit_line("503", "service_unavailable", "alice", "echo");
  }

  // The held body completes; its share comes back and a body fits again.
  send_all(holder, "name=" + std::string(59'995, 'a'));
  EXPECT_THAT(read_until_close(holder, 5s), StartsWith("HTTP/1.1 200 OK"));
  ::close(holder);
  EXPECT_EQ(api_.core().body_budget.in_use(), 0u);
  EXPECT_THAT(exchange(alias_request("echo", "Content-Type: application/x-www-form-urlencoded\r\n",
                                     "name=" + std::string(89'995, 'a'))),
              StartsWith("HTTP/1.1 200 OK"));
  EXPECT_EQ(engine_.calls().size(), 2u);
  EXPECT_EQ(api_.core().body_budget.in_use(), 0u);
}

// 1024 authenticated connections each sending one body byte now and then
// hold every connection slot until the rate rule closes them; the health
// check that waits in the backlog is then served. The rule runs on a shorter
// time scale here than in service (2 s instead of 30 s); the bytes come
// further apart than the pause that ends the drop after a refusal, as one
// byte every 10 s does in service.
TEST_F(FrontDoorTest, HealthIsServedWhileEverySlotTrickles) {
  api_.core().limits.body_rate_grace = 2s;
  serve();
  std::this_thread::sleep_for(100ms);  // the start-up probe's connection has ended
  const auto t0 = std::chrono::steady_clock::now();
  const size_t slots = api_.core().limits.max_connections;
  std::vector<int> trickling;
  for (size_t i = 0; i < slots; ++i) {
    const int fd = connect_to(port_);
    if (fd < 0) break;
    send_all(fd, alias_request("echo",
                               "Content-Type: application/x-www-form-urlencoded\r\n"
                               "Content-Length: 100000\r\n"));  // all fit the budget
    trickling.push_back(fd);
  }
  ASSERT_EQ(trickling.size(), slots);
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (int fd : trickling) ::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int i = 0; i < 12 && !done; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  const std::string answer = raw_exchange(port_,
                                          "GET /internal/health/check HTTP/1.1\r\nHost: t\r\n"
                                          "Connection: close\r\n\r\n",
                                          20s);
  const auto waited = std::chrono::steady_clock::now() - t0;
  done = true;
  trickle.join();
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK"));
  EXPECT_GE(waited, 1500ms) << "served before the slots were freed";
  EXPECT_LT(waited, 10s);
  for (int fd : trickling) ::close(fd);
  EXPECT_THAT(engine_.calls(), IsEmpty());
}

}  // namespace
}  // namespace qorin::api::testing
