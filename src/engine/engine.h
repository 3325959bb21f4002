// The Docker Engine API client: the one client of the whole service. The
// execution engine runs containers through it, the pull policies pull images
// with it, the entry point probes the engine with it.
//
//   auto client = engine::DockerClient::from_env();
//   auto c = client->container_run(
//       {.image = "busybox", .cmd = std::vector<std::string>{"echo", "hi"}});
//   Value status = client->container_wait(c.id);
//   std::string out = client->container_logs(c.id, engine::LogStream::Stdout);
//   client->container_remove(c.id);
#pragma once

#include <chrono>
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


// Every failure of the client. what() is the failure's text: the engine's own
// message when the engine answered with an error ("No such image: x:1",
// "manifest for ... not found: manifest unknown: manifest unknown"), else a
// sentence of ours naming the engine's address ("Cannot connect to the
// Docker Engine at unix:///var/run/docker.sock: No such file or directory").
class DockerError : public std::runtime_error {
 public:
  explicit DockerError(const std::string& message, int status = 0)
      : std::runtime_error(message), status_(status) {}
  // The engine's HTTP status, or 0 when the failure came before an answer
  // (bad environment, connection, time-out, cancellation).
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// The engine does not hold the image: image inspect of an absent image, or
// container create naming one.
class ImageNotFoundError : public DockerError {
 public:
  using DockerError::DockerError;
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
  // (connect, send and the whole answer). image_pull fails when the engine
  // sends nothing for this long, however long the pull takes overall.
  // container_wait has no limit unless its caller gives one.
  std::chrono::milliseconds request_timeout{60'000};
};

namespace detail {
struct CancellationAccess;
}

// Cuts a call off from another thread: cancel() closes the call's connection,
// and the call throws DockerError("Docker Engine call cancelled"). A call
// given an already cancelled Cancellation fails at once.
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
  bool cancelled_ = false;        // guarded by mu_
  std::function<void()> hook_;    // guarded by mu_
};

// Optional bounds of one long call.
struct CallLimits {
  // Total time for the call; none means the call's default (see
  // ClientOptions::request_timeout). Beyond it the call throws DockerError.
  std::optional<std::chrono::milliseconds> timeout{};
  // Cancels the call from another thread; may be null.
  std::shared_ptr<Cancellation> cancel{};
};

// One bind mount, sent as a HostConfig.Mounts entry of type "bind", so no
// text in a path can change what is mounted where.
struct Mount {
  std::string source{};  // path on the engine's host
  std::string target{};  // path inside the container
  bool read_only = false;
};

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

  // Throws unless the engine answers its ping.
  void ping() const;

  // The engine's image JSON. ImageNotFoundError when it lacks the image.
  Value image_inspect(std::string_view reference) const;

  // Pulls `reference` ("name", "name:tag", "registry:port/name:tag",
  // "name@sha256:..."; the tag defaults to "latest") and returns once the
  // engine has finished. A failure reported inside the progress stream is
  // thrown with its text.
  void image_pull(std::string_view reference, const CallLimits& limits = {}) const;

  // Creates a container (not started, never removed by the engine itself)
  // and returns its full ID. ImageNotFoundError when the image is absent.
  std::string container_create(const ContainerSpec& spec) const;
  void container_start(std::string_view id) const;
  Value container_inspect(std::string_view id) const;

  // Creates, starts and inspects a container. When the start or the inspect
  // fails, the container is removed by force before the failure is thrown,
  // so nothing is left behind.
  ContainerHandle container_run(const ContainerSpec& spec) const;

  // Blocks until the container has stopped; returns the engine's answer, a
  // mapping with "StatusCode" and "Error". No time limit unless given.
  Value container_wait(std::string_view id, const CallLimits& limits = {}) const;

  // The whole standard output or standard error of the container, as bytes.
  std::string container_logs(std::string_view id, LogStream stream) const;

  // Sends the engine's default kill signal.
  void container_kill(std::string_view id) const;

  // Removes the container by force: a running one is killed first.
  void container_remove(std::string_view id) const;

  class Impl;

 private:
  explicit DockerClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qorin::engine
