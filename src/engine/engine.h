// The Docker Engine API client: the one client of the whole service. The
// execution engine runs containers through it, the pull policies pull images
// with it, the entry point probes the engine with it.
//
//   auto client = engine::DockerClient::from_env();
//   auto c = client->container_run(
//       {.image = "busybox", .cmd = engine::split_command("echo hi")});
//   engine::WaitResult done = client->container_wait(c.id, {.timeout = 30s});
//   std::string out = client->container_logs(c.id, engine::LogStream::Stdout, 1 << 20);
//   client->container_remove(c.id);
//
// Every call is bounded: in time (ClientOptions::request_timeout, or the
// caller's CallLimits), and in memory (a JSON answer holds at most
// MAX_JSON_ANSWER bytes, a log fetch at most the caller's limit, a line of a
// pull's progress stream at most MAX_PROGRESS_LINE bytes).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.h"

namespace qorin::engine {

// The most a JSON answer of the engine (and the body of an error answer) may
// hold; a larger one fails the call. Inspect answers are a few KiB.
inline constexpr size_t MAX_JSON_ANSWER = size_t{4} << 20;
// The most one line of a pull's progress stream may hold.
inline constexpr size_t MAX_PROGRESS_LINE = size_t{1} << 20;

// Every failure of the client. what() is the failure's text: the engine's own
// message when the engine answered with an error ("No such image: x:1",
// "manifest for ... not found: manifest unknown: manifest unknown"), else a
// sentence of ours naming the engine's address ("Cannot connect to the
// Docker Engine at unix:///var/run/docker.sock: No such file or directory").
class DockerError : public std::runtime_error {
 public:
  explicit DockerError(const std::string& message, int status = 0)
      : std::runtime_error(message), status_(status) {}
  // A failure before any answer whose cause is a system call of the client
  // itself that failed with `err`: creating a socket or the client's event
  // loop, connecting, sending or receiving, opening a TLS file.
  static DockerError system_failure(const std::string& message, int err) {
    DockerError error(message);
    error.system_errno_ = err;
    return error;
  }
  // The same for the start of a thread (a host name is resolved on one).
  static DockerError thread_failure(const std::string& message, int err) {
    DockerError error = system_failure(message, err);
    error.thread_start_ = true;
    return error;
  }
  // The engine's HTTP status, or 0 when the failure came before an answer
  // (bad environment, connection, time-out, cancellation).
  int status() const noexcept { return status_; }
  // The errno of the client's own call that failed (see system_failure), or
  // 0 for every other failure: an answer of the engine, a time-out, a
  // cancellation, an answer that cannot be read, a bad setting. Set where the
  // call fails, never read back from the text.
  int system_errno() const noexcept { return system_errno_; }
  // True when that call was the start of a thread.
  bool thread_not_started() const noexcept { return thread_start_; }

 private:
  int status_;
  int system_errno_ = 0;
  bool thread_start_ = false;
};

// The engine does not hold the image: image inspect of an absent image, or
// container create naming one.
class ImageNotFoundError : public DockerError {
 public:
  using DockerError::DockerError;
};

// A log fetch found more output than its caller's limit. what() reads
// "Container standard output is larger than the limit of 1048576 bytes".
class LogLimitError : public DockerError {
 public:
  LogLimitError(const std::string& message, size_t limit) : DockerError(message), limit_(limit) {}
  size_t limit() const noexcept { return limit_; }

 private:
  size_t limit_;
};

// Where and how to reach the engine. DockerClient::from_env() fills it from
// the standard Docker client environment.
struct ClientOptions {
  // "unix:///path/to/socket" or "tcp://host:port" (port 2376 with TLS, 2375
  // without, when left out). Empty means "unix:///var/run/docker.sock".
  std::string host{};
  // Verify the engine's certificate against cert_path/ca.pem and its host
  // name or IP address, and present cert_path/cert.pem and key.pem. Only
  // for tcp:// hosts.
  bool tls_verify = false;
  // Folder holding ca.pem, cert.pem and key.pem.
  std::string cert_path{};
  // Every call but image_pull and container_wait must end within this time
  // (name resolution, connect, send and the whole answer), however the
  // engine's bytes trickle in. image_pull fails when the engine sends nothing
  // for this long, however long the pull takes overall. container_wait has
  // no limit unless its caller gives one, but must connect and send within
  // this time.
  std::chrono::milliseconds request_timeout{60'000};
};

namespace detail {
struct CancellationAccess;
}

// Cuts a call off from another thread: cancel() closes the call's connection
// (or abandons its name resolution), and the call throws
// DockerError("Docker Engine call cancelled"). A call given an already
// cancelled Cancellation fails at once; a cancel() after the call has
// finished does nothing to it.
// Thread contract: cancel() and cancelled() from any thread; one call at a
// time uses one Cancellation.
class Cancellation {
 public:
  Cancellation() = default;
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  void cancel();
  bool cancelled() const;

 private:
  friend struct detail::CancellationAccess;
  // While a call runs, `hook` closes its connection. false (and nothing
  // installed) when already cancelled.
  bool attach(std::function<void()> hook);
  void detach();

  mutable std::mutex mu_;
  bool cancelled_ = false;      // guarded by mu_
  std::function<void()> hook_;  // guarded by mu_
};

// Optional bounds of one long call.
struct CallLimits {
  // Total time for the call; none means the call's default (see
  // ClientOptions::request_timeout). Beyond it the call throws DockerError.
  std::optional<std::chrono::milliseconds> timeout{};
  // Cancels the call from another thread; may be null.
  std::shared_ptr<Cancellation> cancel{};
};

// The bind propagation words of the engine's mount API.
inline constexpr std::array<std::string_view, 6> PROPAGATION_VALUES = {
    "private", "rprivate", "shared", "rshared", "slave", "rslave"};

// One bind mount, sent as a HostConfig.Mounts entry of type "bind", so no
// text in a path can change what is mounted where.
struct Mount {
  std::string source{};  // path on the engine's host
  std::string target{};  // path inside the container
  bool read_only = false;
  // One of PROPAGATION_VALUES, sent as BindOptions.Propagation; empty leaves
  // the engine's default (rprivate).
  std::string propagation{};
};

// What a volume's mode text asks of its bind mount.
struct BindMode {
  bool read_only = false;
  std::string propagation{};  // empty: the engine's default
};

// Reads a volume's mode text as the engine's bind syntax reads it: words
// separated by commas, "ro" or "rw" for access (rw when neither is given),
// and at most one of PROPAGATION_VALUES. Empty text is "rw". Throws
// DockerError, before anything reaches the engine, for a word the bind mount
// cannot express (the relabel words "z" and "Z"), an unknown word, an empty
// word, or two words of one kind ("ro,rw"): the text names the mode and the
// word, e.g. "Volume mode 'ro,z' is not supported: relabelling (z, Z) has no
// bind mount form".
BindMode parse_bind_mode(std::string_view mode);

struct ContainerSpec {
  std::string image{};
  // The command as an argument list; none runs the image's default command.
  // A command written as one line becomes a list through split_command().
  std::optional<std::vector<std::string>> cmd{};
  // "NAME=value" entries; nothing else of the service's environment reaches
  // the container.
  std::vector<std::string> env{};
  std::vector<Mount> mounts{};
};

// A started container: its full ID and its inspect attributes (the engine's
// container JSON; "Image" holds the ID of the image it runs).
struct ContainerHandle {
  std::string id{};
  Value attrs{};
};

enum class LogStream { Stdout, Stderr };

// Splits a command line into arguments the way Docker clients do for a
// command given as one text (POSIX shell word rules, no expansions): blanks
// (space, tab, CR, LF) separate words; single quotes keep everything; inside
// double quotes a backslash escapes only " and \; outside quotes a backslash
// keeps the next character; '' gives an empty word. Throws DockerError
// ("No closing quotation", "No escaped character") on an unfinished line.
std::vector<std::string> split_command(std::string_view line);

// The engine's answer to a wait.
struct WaitResult {
  // "StatusCode" when the answer has an integer one: the container's exit
  // status (137 after a kill).
  std::optional<std::int64_t> status_code{};
  // Set when the answer carries a non-null "Error": its "Message" text (or
  // its text form when it has none). A run with an error, or without a
  // status code, did not end normally.
  std::optional<std::string> error{};
  Value raw{};  // the whole answer
};

// Docker Engine API v1.41 client. Each call opens its own connection (Unix
// socket or TCP, with TLS when asked) and closes it before returning.
// Thread contract: immutable after construction; any number of threads may
// call any method at once without a lock. Every method throws DockerError
// (ImageNotFoundError where stated) and nothing else but std::bad_alloc.
class DockerClient {
 public:
  // From DOCKER_HOST (default "unix:///var/run/docker.sock"),
  // DOCKER_TLS_VERIFY (TLS when set and not empty) and DOCKER_CERT_PATH
  // (default ~/.docker). Does not contact the engine. Throws DockerError on
  // an address it cannot use or TLS files it cannot load.
  static std::shared_ptr<DockerClient> from_env();
  static std::shared_ptr<DockerClient> create(const ClientOptions& options);

  ~DockerClient();
  DockerClient(const DockerClient&) = delete;
  DockerClient& operator=(const DockerClient&) = delete;

  // The engine's address as used in messages ("unix:///var/run/docker.sock").
  const std::string& host() const;

  // Errors every call below can throw, as DockerError with status() 0:
  // "Cannot connect to the Docker Engine at <host>: <reason>" (also a name
  // that does not resolve), "TLS handshake with the Docker Engine at <host>
  // failed: <reason>", "Connection to the Docker Engine at <host> failed:
  // <reason>", "Timed out after <limit> waiting for the Docker Engine at
  // <host>", "Docker Engine call cancelled" (calls taking CallLimits),
  // "Docker Engine at <host> sent an answer larger than <n> bytes",
  // "Docker Engine at <host> sent a header or chunk line too long",
  // "Invalid answer from the Docker Engine at <host>: <reason>". An error
  // answer of the engine is thrown with the engine's message and its HTTP
  // status, or "Docker Engine answered <status> <reason>" when it has none.
  // A 2xx answer that should be JSON and is not: "Invalid JSON from the
  // Docker Engine at <host>: <reason>". The first three carry the errno of
  // the call that failed (system_errno()) when the reason is the system's;
  // a thread that could not be started to resolve the engine's name is
  // thread_not_started().

  // Throws unless the engine answers its ping.
  void ping() const;

  // The engine's image JSON. ImageNotFoundError (404) when it lacks the
  // image.
  Value image_inspect(std::string_view reference) const;

  // Pulls `reference` ("name", "name:tag", "registry:port/name:tag",
  // "name@sha256:..."; the tag defaults to "latest") and returns once the
  // engine has finished. A failure reported inside the progress stream is
  // thrown with its text; a progress line longer than MAX_PROGRESS_LINE
  // fails with "Docker Engine at <host> sent a progress line longer than
  // <n> bytes". limits.timeout bounds the whole pull; without it only the
  // engine's silence (request_timeout) ends it.
  void image_pull(std::string_view reference, const CallLimits& limits = {}) const;

  // Creates a container (not started, never removed by the engine itself,
  // no terminal, so its logs keep stdout and stderr apart) and returns its
  // full ID. ImageNotFoundError (404) when the image is absent; the engine's
  // message for anything else it refuses (a bad mount, an invalid name).
  std::string container_create(const ContainerSpec& spec) const;
  // Starts a created container. The engine's message when it cannot (the
  // command is not found, a bind source is missing); 404 when there is no
  // such container. Starting a running one succeeds.
  void container_start(std::string_view id) const;
  // The engine's container JSON ("Image" holds the image ID, "State" the
  // state). 404 when there is no such container.
  Value container_inspect(std::string_view id) const;

  // Creates, starts and inspects a container. When the start or the inspect
  // fails, the container is removed by force before the failure is thrown,
  // so nothing is left behind. Throws what container_create throws, then
  // the start's or the inspect's failure.
  ContainerHandle container_run(const ContainerSpec& spec) const;

  // Blocks until the container has stopped and returns the engine's answer.
  // No time limit unless limits.timeout gives one (then "Timed out after
  // ..."); limits.cancel cuts it off from another thread. 404 when there is
  // no such container. The container keeps running after a time-out or a
  // cancellation: kill or remove it.
  WaitResult container_wait(std::string_view id, const CallLimits& limits = {}) const;

  // The whole standard output or standard error of the container, as bytes.
  // More than `max_bytes` of that stream fails with LogLimitError ("Container
  // standard output is larger than the limit of <max_bytes> bytes", or
  // "standard error"), without reading further. Bounded in time by
  // limits.timeout, else request_timeout. 404 when there is no such
  // container.
  std::string container_logs(std::string_view id, LogStream stream, size_t max_bytes,
                             const CallLimits& limits = {}) const;

  // Sends the engine's default kill signal (SIGKILL). 409 when the container
  // is not running, 404 when there is no such container.
  void container_kill(std::string_view id) const;

  // Removes the container by force: a running one is killed first. 404 when
  // there is no such container.
  void container_remove(std::string_view id) const;

  class Impl;

 private:
  explicit DockerClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qorin::engine
