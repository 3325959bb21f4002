// The request path without a socket: checks of the alias endpoint in their
// order, the outcomes of a run, routing, audit lines and request tracking.
#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "fixture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace qorin::api::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Marks rows whose audit line carries none of the run keys. The parameter-refusal row instead
// carries "exitcode=- pid=-".
const char* const NO_RUN_FIELDS = "";

// The run fields of an audit line as "key=value ..." in written order.
std::string run_fields(const AuditLine& line) {
  std::string out;
  // Keys come in this fixed order, and keys absent from the line are skipped, so "" means none are
  // present. A key whose value is "-" is still present and is printed.
  for (const char* key : {"exitcode", "pid", "containerid", "imageid"}) {
    if (!line.has(key)) continue;
    if (!out.empty()) out += ' ';
    out += std::string(key) + "=" + line[key];
  }
  return out;
}

// The rows show the order of the checks. Authentication comes first, so an unknown alias with no
// key gets 401, not 404. Permission comes next, and a user without rights gets 403 whether or not
// the alias exists. The body is read before the lookup, so a bad body for "ghost" gives 400 rather
// than 404. The lookup follows, and parameter validation comes last. After a failed
// authentication, user and alias are audited as "-".
TEST_F(DispatchTest, ChecksComeInOrderAndStopAtTheFirstRefusal) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string alias;
    std::string body;
    unsigned status;
    std::string answer;
    std::string code, user, alias_field, run_fields;
    std::string warning;
  } rows[] = {
      {"no credentials, unknown alias: 401 before 404",
       {},
       "nothing",
       "",
       401,
       "",
       "auth_failed",
       "-",
       "-",
       NO_RUN_FIELDS,
       "Authentication failed for alias 'nothing'"},
      {"wrong key",
       {{"X-API-Key", "guess"}},
       "echo",
       "",
       401,
       "",
       "auth_failed",
       "-",
       "-",
       NO_RUN_FIELDS,
       "Authentication failed for alias 'echo'"},
      {"existing alias not permitted",
       {{"X-API-Key", "alice-key"}},
       "other",
       "",
       403,
       "",
       "alias_not_permitted",
       "alice",
       "other",
       NO_RUN_FIELDS,
       "User 'alice' not permitted to access alias 'other'"},
      {"missing alias not permitted",
       {{"X-API-Key", "alice-key"}},
       "nowhere",
       "",
       403,
       "",
       "alias_not_permitted",
       "alice",
       "nowhere",
       NO_RUN_FIELDS,
       "User 'alice' not permitted to access alias 'nowhere'"},
      {"permitted alias that does not exist",
       {{"X-API-Key", "alice-key"}},
       "ghost",
       "",
       404,
       "Alias 'ghost' not found",
       "alias_not_found",
       "alice",
       "ghost",
       NO_RUN_FIELDS,
       "Alias 'ghost' not found"},
      {"body refused before the lookup",
       {{"X-API-Key", "alice-key"}},
       "ghost",
       "[1]",
       400,
       "Request body must be a JSON object",
       "invalid_request",
       "alice",
       "ghost",
       NO_RUN_FIELDS,
       "Invalid request body for alias 'ghost': Request body must be a JSON object"},
      {"parameters refused",
       {{"X-API-Key", "alice-key"}},
       "echo",
       R"({"name": "B4d", "zzz": 1})",
       400,
       R"({"errors":["Unexpected parameter: zzz","Parameter 'name' failed validation against '[a-z]*'"]})",
       "invalid_parameters",
       "alice",
       "echo",
       "exitcode=- pid=-",
       "Parameter validation failed for alias 'echo': Unexpected parameter: zzz; Parameter "
       "'name' failed validation against '[a-z]*'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Audit and captured logs are reset for each row so that only_audit_line and messages see only
    // this row.
    Logs::get().clear_audit();
    capture_.clear();
    auto headers = row.headers;
    // Content-Type is added only when there is a body; an empty untyped body parses to {}.
    if (!row.body.empty()) headers.emplace_back("Content-Type", "application/json");
    const Response res =
        send(make_request(http::verb::post, "/v1/" + row.alias, row.body, headers));
    EXPECT_EQ(res.result_int(), row.status);
    EXPECT_EQ(res.body(), row.answer);
    const AuditLine line = only_audit_line();
    EXPECT_EQ(line["code"], row.code);
    EXPECT_EQ(line["user"], row.user);
    EXPECT_EQ(line["alias"], row.alias_field);
    EXPECT_EQ(line["status"], std::to_string(row.status));
    EXPECT_EQ(run_fields(line), row.run_fields);
    // ElementsAre requires exactly one warning, with this text, per refusal.
    EXPECT_THAT(capture_.messages(log::Level::Warning), ElementsAre(row.warning));
  }
  // No row reaches the engine, not even the parameter refusal, so validation happens before any
  // run.
  EXPECT_THAT(engine_.calls(), IsEmpty());
}

// A non-zero exit without a map gives 422, with a reason naming the code. The "mapped" alias turns
// exit 4 into 200 with its own reason and audit code "success". Exit 5 mapped to 201 is still
// audited as execution_failed. Timeouts give 408 and a fixed body. An engine refusal gives 400
// with the error list as JSON. A failure, or a result with no flag set, gives a generic 500. A
// shortage gives 503 with "Retry-After: 1".
TEST_F(DispatchTest, EachOutcomeOfARunHasItsAnswer) {
  using executor::ExecutionResult;
  ExecutionResult timed_out;
  timed_out.timed_out = true;
  timed_out.pid = 77;
  timed_out.error = "Command timed out after 5 seconds";
  // A container result carries container and image IDs instead of a pid, and the audit line shows
  // those keys in place of pid.
  ExecutionResult container_timed_out;
  container_timed_out.timed_out = true;
  container_timed_out.container_id = "abcdefabcdef";
  container_timed_out.image_id = "123456123456";
  ExecutionResult refused;
  refused.validation_error = true;
  refused.errors = {"Missing required parameter: x", "Unexpected parameter: y"};
  ExecutionResult failed;
  failed.error = "boom";
  failed.pid = 9;
  // With no flag set at all, the result is treated as a failure: 500 and an error log with an
  // empty message.
  const ExecutionResult no_flags;
  ExecutionResult short_of_descriptors;
  short_of_descriptors.shortage = executor::Shortage::descriptors;
  short_of_descriptors.error = "[Errno 24] Too many open files";
  short_of_descriptors.pid = 9;
  ExecutionResult container_short_of_memory;
  container_short_of_memory.shortage = executor::Shortage::memory;
  container_short_of_memory.error = "std::bad_alloc";
  ExecutionResult container_done;
  container_done.success = true;
  container_done.returncode = 0;
  // An empty container ID is audited as "-", just as an unset one is.
  container_done.container_id = "";
  container_done.image_id = "fedcbafedcba";
  container_done.stdout_text = "from container";

  struct Row {
    const char* name;
    std::string alias;
    ExecutionResult result;
    unsigned status;
    std::string reason;
    std::string content_type;
    std::string body;
    std::string code;
    std::string run_fields;
    // Default member initializers let rows leave off the trailing warnings, errors and
    // Retry-After.
    std::vector<std::string> warnings = {}, errors = {};
    std::string retry_after = {};
  } rows[] = {
      {"exit 0", "echo", process_finished(0), 200, "OK", "text/plain", "out\n", "success",
       "exitcode=0 pid=4242"},
      {"exit 3 without a map", "echo", process_finished(3), 422, "Command exited with code 3",
       "text/plain", "out\n", "execution_failed", "exitcode=3 pid=4242"},
      {"mapped to 200 with a text", "mapped", process_finished(4), 200, "All fine", "text/plain",
       "out\n", "success", "exitcode=4 pid=4242"},
      {"mapped to 201", "mapped", process_finished(5), 201, "Command exited with code 5",
       "text/plain", "out\n", "execution_failed", "exitcode=5 pid=4242"},
      {"mapped text loses its control characters", "mapped", process_finished(6), 503, "Busynow",
       "text/plain", "out\n", "execution_failed", "exitcode=6 pid=4242"},
      {"process timed out",
       "echo",
       timed_out,
       408,
       "Request Timeout",
       "text/plain; charset=utf-8",
       "Execution timed out",
       "execution_timeout",
       "exitcode=- pid=77",
       {"Alias 'echo' execution timed out: Command timed out after 5 seconds"}},
      {"container timed out",
       "cont",
       container_timed_out,
       408,
       "Request Timeout",
       "text/plain; charset=utf-8",
       "Execution timed out",
       "execution_timeout",
       "exitcode=- containerid=abcdefabcdef imageid=123456123456",
       {"Alias 'cont' execution timed out: "}},
      {"engine refused the parameters",
       "echo",
       refused,
       400,
       "Bad Request",
       "application/json",
       R"({"errors":["Missing required parameter: x","Unexpected parameter: y"]})",
       "invalid_parameters",
       "exitcode=- pid=-",
       {"Parameter validation failed for alias 'echo' (executor): Missing required parameter: "
        "x; Unexpected parameter: y"}},
      {"run failed",
       "echo",
       failed,
       500,
       "Internal Server Error",
       "text/plain; charset=utf-8",
       "Internal server error",
       "processing_failed",
       "exitcode=- pid=9",
       {},
       {"Alias 'echo' failed: boom"}},
      {"result without any flag",
       "echo",
       no_flags,
       500,
       "Internal Server Error",
       "text/plain; charset=utf-8",
       "Internal server error",
       "processing_failed",
       "exitcode=- pid=-",
       {},
       {"Alias 'echo' failed: "}},
      {"run short of descriptors",
       "echo",
       short_of_descriptors,
       503,
       "Service Unavailable",
       "text/plain; charset=utf-8",
       "Service temporarily unavailable",
       "service_unavailable",
       "exitcode=- pid=9",
       {},
       {"Alias 'echo' could not run: the service is short of descriptors: [Errno 24] Too many "
        "open files"},
       "1"},
      {"container run short of memory",
       "cont",
       container_short_of_memory,
       503,
       "Service Unavailable",
       "text/plain; charset=utf-8",
       "Service temporarily unavailable",
       "service_unavailable",
       "exitcode=- containerid=- imageid=-",
       {},
       {"Alias 'cont' could not run: the service is short of memory: std::bad_alloc"},
       "1"},
      {"container finished, empty container ID", "cont", container_done, 200, "OK", "text/plain",
       "from container", "success", "exitcode=0 containerid=- imageid=fedcbafedcba"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Logs::get().clear_audit();
    capture_.clear();
    engine_.result = row.result;
    const Response res = post_alias(row.alias);
    EXPECT_EQ(res.result_int(), row.status);
    EXPECT_EQ(std::string(res.reason()), row.reason);
    EXPECT_EQ(res[http::field::content_type], row.content_type);
    EXPECT_EQ(res.body(), row.body);
    const AuditLine line = only_audit_line();
    EXPECT_EQ(line["code"], row.code);
    EXPECT_EQ(line["status"], std::to_string(row.status));
    EXPECT_EQ(line["user"], "alice");
    EXPECT_EQ(line["alias"], row.alias);
    EXPECT_EQ(run_fields(line), row.run_fields);
    // The list comparison checks both the count and the text. For example, an engine refusal's
    // errors are joined with "; " and tagged "(executor)".
    EXPECT_EQ(capture_.messages(log::Level::Warning), row.warnings);
    EXPECT_EQ(capture_.messages(log::Level::Error), row.errors);
    // The header lookup returns "" when the header is absent, so the default empty retry_after
    // asserts that no Retry-After is sent.
    EXPECT_EQ(res[http::field::retry_after], row.retry_after);
  }
}

// The same parameter reaches the engine identically from JSON and from a form body. The form's
// duplicate "name" keeps its first value, and a request with no body arrives as {}.
TEST_F(DispatchTest, ParametersReachTheEngineUnchanged) {
  post_alias("echo", R"({"name": "abc"})");
  send(make_request(
      http::verb::post, "/v1/echo", "name=xyz&name=second",
      {{"X-API-Key", "alice-key"}, {"Content-Type", "application/x-www-form-urlencoded"}}));
  send(make_request(http::verb::post, "/v1/echo", "", {{"X-API-Key", "alice-key"}}));
  const auto calls = engine_.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].alias, "echo");
  EXPECT_EQ(calls[0].params_json, R"({"name":"abc"})");
  EXPECT_EQ(calls[1].params_json, R"({"name":"xyz"})");
  EXPECT_EQ(calls[2].params_json, "{}");
}

// The exception text must not reach the response body. The request is still audited, with status
// 500 but code service_unavailable. The active count returns to 0 and the correlation ID is
// cleared, so tracking unwinds on the exception path too.
TEST_F(DispatchTest, AnErrorFromTheEngineIsAGeneric500StillAudited) {
  engine_.during = [] { throw std::runtime_error("SharedDir cannot be created"); };
  const Response res = post_alias("echo");
  EXPECT_EQ(res.result_int(), 500u);
  EXPECT_EQ(res.body().find("SharedDir"), std::string::npos);
  const AuditLine line = only_audit_line();
  EXPECT_EQ(line["status"], "500");
  EXPECT_EQ(line["code"], "service_unavailable");
  EXPECT_EQ(line["user"], "alice");
  EXPECT_EQ(line["alias"], "echo");
  EXPECT_EQ(run_fields(line), "exitcode=- pid=-");
  EXPECT_EQ(api_.core().active_count(), 0);
  EXPECT_FALSE(logger::get_correlation_id().has_value());
}

TEST_F(DispatchTest, FrameworkAnswersPassTheHooks) {
  struct Row {
    http::verb method;
    const char* target;
    unsigned status;
  } rows[] = {
      {http::verb::post, "/v1/", 404},
      {http::verb::post, "/v1/a/b", 404},
      {http::verb::post, "/v1/a%2Fb", 404},
      {http::verb::get, "/v1/echo", 405},
      {http::verb::get, "/nothing", 404},
      {http::verb::get, "/internal/nothing", 404},
      {http::verb::post, "/internal/health/check", 405},
      {http::verb::get, "/internal/logs/reopen", 405},
      {http::verb::options, "/v1/echo", 200},
  };
  // These answers come from routing, not from the alias endpoint, yet each still writes one audit
  // line. User and alias are "-" even though a valid key is sent, which shows no authentication
  // ran. OPTIONS answers 200. An encoded slash does not give a usable alias route.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    Logs::get().clear_audit();
    const Response res =
        send(make_request(row.method, row.target, "", {{"X-API-Key", "alice-key"}}));
    EXPECT_EQ(res.result_int(), row.status);
    const AuditLine line = only_audit_line();
    EXPECT_EQ(line["status"], std::to_string(row.status));
    EXPECT_EQ(line["code"], "service_unavailable");
    EXPECT_EQ(line["user"], "-");
    EXPECT_EQ(line["alias"], "-");
    // The source address is the one the fixture's send gives its requests.
    EXPECT_EQ(line["src"], "10.1.2.3");
    EXPECT_EQ(run_fields(line), "");
  }
  EXPECT_THAT(engine_.calls(), IsEmpty());
}

// Percent escapes in the path are decoded, so "ec%68o" reaches the engine as alias "echo". The
// query string never becomes parameters. A scheme in upper case is accepted as well.
TEST_F(DispatchTest, PathIsDecodedAndTheQueryIgnored) {
  // The absolute form is what a client sends through a proxy; HTTP/1.1
  // servers must take it too.
  const char* const targets[] = {"/v1/ec%68o?name=zzz", "http://t:8080/v1/ec%68o?name=zzz",
                                 "HTTPS://t/v1/ec%68o"};
  for (const char* target : targets) {
    send(make_request(http::verb::post, target, "", {{"X-API-Key", "alice-key"}}));
  }
  const auto calls = engine_.calls();
  ASSERT_EQ(calls.size(), std::size(targets));
  for (const StubCall& call : calls) {
    EXPECT_EQ(call.alias, "echo");
    EXPECT_EQ(call.params_json, "{}");
  }
  Logs::get().clear_audit();
  // An absolute target with no path is a 404, and it is still audited.
  EXPECT_EQ(send(make_request(http::verb::get, "http://t", "")).result_int(), 404u);
  EXPECT_EQ(only_audit_line()["status"], "404");
}

TEST_F(DispatchTest, AuditLineHasItsFieldsInOrder) {
  post_alias("echo");
  const AuditLine line = only_audit_line();
  // The time field is read below but is not among keys, so it is kept apart from the ordered
  // fields. exitcode and pid close the line because this was a process run.
  EXPECT_THAT(line.keys, ElementsAre("src", "cid", "user", "alias", "status", "code", "duration",
                                     "exitcode", "pid"));
  // UTC time with exactly three fractional digits and a Z suffix; the duration is whole
  // milliseconds with "ms".
  EXPECT_TRUE(
      std::regex_match(line["time"], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  EXPECT_TRUE(std::regex_match(line["duration"], std::regex(R"(\d+ms)")));
}

TEST_F(DispatchTest, DurationIsCutToWholeMilliseconds) {
  // 1.5 ms (plus the little the call takes) is 1, never rounded up to 2.
  detail::RequestContext ctx;
  // The correlation ID must be set, because without one nothing is audited, as the next test
  // shows.
  ctx.correlation_id = "cid";
  // 1500 microseconds before now gives just over 1.5 ms, which must be printed as "1ms".
  ctx.start_time = std::chrono::steady_clock::now() - std::chrono::microseconds(1500);
  // 11 is Beast's encoding of HTTP/1.1.
  Response res(http::status::ok, 11);
  api_.core()._emit_audit("/v1/x", ctx, res);
  EXPECT_EQ(only_audit_line()["duration"], "1ms");
}

TEST_F(DispatchTest, NothingIsAuditedBeforeTheRequestStarted) {
  detail::RequestContext ctx;  // no correlation ID: the start hook never ran
  Response res(http::status::ok, 11);
  api_.core()._emit_audit("/v1/x", ctx, res);
  // Without a correlation ID, _emit_audit writes no line at all.
  EXPECT_THAT(Logs::get().audit(), IsEmpty());
}

// ---- Correlation IDs and tracking ----

TEST_F(DispatchTest, ConcurrentRequestsHaveTheirOwnCorrelationIds) {
  // Each run is held inside the engine until release; the callback logs a warning from within the
  // run, while the request's correlation ID is set.
  HeldRuns held(engine_, [] { log::warning("inside the run"); });
  std::vector<std::thread> threads;
  // Each thread records the correlation ID left on it after its request returns; every entry must
  // be empty.
  std::vector<std::optional<std::string>> after(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      post_alias("echo");
      after[i] = logger::get_correlation_id();
    });
  }
  // Waiting until all 8 runs are inside the engine guarantees that the requests overlap when the
  // counts are checked.
  held.wait_for(8);
  EXPECT_EQ(api_.core().active_count(), 8);
  EXPECT_FALSE(api_.core().all_done());
  held.release();
  for (auto& t : threads) t.join();

  // Version nibble 4 and variant nibble 8 to b, which is the form of a random UUID.
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (const StubCall& call : engine_.calls()) {
    ASSERT_TRUE(call.correlation_id.has_value());
    EXPECT_TRUE(std::regex_match(*call.correlation_id, uuid4)) << *call.correlation_id;
    seen.insert(*call.correlation_id);
  }
  EXPECT_EQ(seen.size(), 8u);
  std::set<std::string> audited;
  for (const AuditLine& line : Logs::get().audit()) audited.insert(line["cid"]);
  // The audit IDs equal the engine's IDs, so each request is audited under the same ID it ran
  // with, even when requests run concurrently.
  EXPECT_EQ(audited, seen);
  for (const auto& cid : after) EXPECT_FALSE(cid.has_value());
  EXPECT_EQ(api_.core().active_count(), 0);
  EXPECT_TRUE(api_.core().all_done());
}

// The run learns who asked for it, so that what it leaves behind counts in
// that client's share; the thread forgets it with the request.
TEST_F(DispatchTest, TheRunKnowsTheUserOfItsRequest) {
  post_alias("echo");
  // bob-key authenticates bob, so the second run must see bob and not the earlier user.
  post_alias("other", {}, {{"X-API-Key", "bob-key"}});
  const std::vector<StubCall> calls = engine_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].user, "alice");
  EXPECT_EQ(calls[1].user, "bob");
  // The request user is cleared from the calling thread once its request returns.
  EXPECT_FALSE(logger::get_request_user().has_value());
}

TEST_F(DispatchTest, AllDoneOnlyAfterTheLastOverlappingRequest) {
  EXPECT_TRUE(api_.core().all_done());
  std::promise<void> first_go, second_go;
  std::shared_future<void> first = first_go.get_future().share();
  std::shared_future<void> second = second_go.get_future().share();
  std::atomic<int> arrived{0};
  engine_.during = [&] {
    // The arrival number picks the future to wait on: the first run waits on first, the second on
    // second.
    const int n = ++arrived;
    (n == 1 ? first : second).wait();
  };
  std::thread a([&] { post_alias("echo"); });
  while (arrived < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread b([&] { post_alias("echo"); });
  while (arrived < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(api_.core().all_done());
  first_go.set_value();
  a.join();
  EXPECT_EQ(api_.core().active_count(), 1);
  // With one request still running, all_done stays false even though the other has finished.
  EXPECT_FALSE(api_.core().all_done());
  second_go.set_value();
  b.join();
  EXPECT_EQ(api_.core().active_count(), 0);
  EXPECT_TRUE(api_.core().all_done());
}

// ---- Shutdown ----

TEST_F(DispatchTest, AfterShutdownEveryRequestIs503AndUncounted) {
  // No request is active, so nothing is waited for: an info line is logged and no timeout warning.
  api_.graceful_shutdown(1);  // no server: returns once the flag is set
  EXPECT_THAT(capture_.messages(log::Level::Info),
              ElementsAre("Graceful shutdown: waiting for active requests..."));
  EXPECT_THAT(capture_.messages(log::Level::Warning), IsEmpty());
  for (const char* target : {"/v1/echo", "/nothing", "/internal/health/check"}) {
    SCOPED_TRACE(target);
    Logs::get().clear_audit();
    // The health check is sent as GET, its own method, so the 503 is not masked by the 405 it
    // gives for POST.
    const Response res = send(make_request(
        std::string_view(target) == "/internal/health/check" ? http::verb::get : http::verb::post,
        target, "", {{"X-API-Key", "alice-key"}}));
    EXPECT_EQ(res.result_int(), 503u);
    EXPECT_EQ(res.body(), "Service is shutting down");
    // Refused requests are never counted as active, so the count stays 0.
    EXPECT_EQ(api_.core().active_count(), 0);
    const AuditLine line = only_audit_line();
    EXPECT_EQ(line["status"], "503");
    EXPECT_EQ(line["code"], "service_unavailable");
    // The user is "-" although a valid key is sent, so the shutdown check comes before
    // authentication.
    EXPECT_EQ(line["user"], "-");
    EXPECT_EQ(run_fields(line), "");
  }
  EXPECT_THAT(engine_.calls(), IsEmpty());
}

TEST_F(DispatchTest, ShutdownWaitsForARunningRequestUpToItsTimeout) {
  HeldRuns held(engine_);
  std::thread slow([&] { post_alias("echo"); });
  held.wait_for(1);

  const auto t0 = std::chrono::steady_clock::now();
  // A held request outlives the 0.3 s timeout. The call must wait about that long (10 ms slack for
  // the clock) and then warn with the timeout and the number still active.
  api_.graceful_shutdown(0.3);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(290));
  EXPECT_THAT(capture_.messages(log::Level::Warning),
              ElementsAre("Shutdown timeout (0.3s) with 1 requests still active"));

  // A second shutdown while the request still runs is ended early by it.
  capture_.clear();
  // The held run is released after 100 ms, while the second shutdown below is waiting.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held.release();
  });
  const auto t1 = std::chrono::steady_clock::now();
  api_.graceful_shutdown(30);
  // The 30 s shutdown returns as soon as the last request ends; the 10 s bound is loose to allow
  // for slow machines.
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(10));
  EXPECT_THAT(capture_.messages(log::Level::Warning), IsEmpty());
  slow.join();
  release.join();
  // The request admitted before the flag finished normally.
  const auto lines = Logs::get().audit();
  // The shutdown calls themselves write no audit lines; the one line belongs to the request
  // admitted before the flag, which finished with 200.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["status"], "200");
}

TEST_F(DispatchTest, ShutdownLogsTheTimeoutAsGiven) {
  HeldRuns held(engine_);
  std::thread slow([&] { post_alias("echo"); });
  held.wait_for(1);
  api_.graceful_shutdown(1);
  held.release();
  slow.join();
  EXPECT_THAT(capture_.messages(log::Level::Warning),
              ElementsAre("Shutdown timeout (1s) with 1 requests still active"));
}

}  // namespace
}  // namespace qorin::api::testing
