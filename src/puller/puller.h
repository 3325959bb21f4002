// Image pull policy.
//
// Container aliases name an image; two policies decide when Qorin pulls it
// into the engine: the refresh policy (setting RefreshImage, alias key
// `refreshImage`) and the prefetch policy (setting PrefetchImage, alias key
// `prefetchImage`). Pulls happen once at start-up (startup_pull), before each
// run of an alias whose refresh policy is "always" (refresh_before_run), and
// during an alias reload for new or changed aliases (reload_pull). The pulls
// go through the Docker Engine client of the engine module.
//
//   auto errors = puller::startup_pull(aliases, refresh_setting, prefetch_setting);
//   ...
//   auto client = engine::DockerClient::from_env();
//   double spent = puller::refresh_before_run(client, alias, refresh_setting, 60);
//
// Alias definitions are Value mappings as loaded from YAML; an alias table is
// a Mapping from alias name to definition, in load order. Messages show image
// references in their quoted form and failures by their own text.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.h"
#include "engine/engine.h"

namespace qorin::puller {

// The values of an alias's `refreshImage` and of the RefreshImage setting.
inline constexpr std::array<std::string_view, 3> REFRESH_IMAGE_VALUES = {"always", "on-start",
                                                                         "no"};
// The values of an alias's `prefetchImage` and of the PrefetchImage setting.
inline constexpr std::array<std::string_view, 3> PREFETCH_IMAGE_VALUES = {"on-start",
                                                                          "on-config-change", "no"};

// The effective refresh policy of `alias_cfg`: its `refreshImage` when the key
// is present and not null (false, 0 and empty text included), else
// `global_default` (the RefreshImage setting: text or null). An unset value
// gives "no"; any other value its text form in lower case ("ALWAYS" ->
// "always", true -> "true"). Not checked against REFRESH_IMAGE_VALUES: an
// unknown value matches no policy and pulls nothing. Pure; thread-safe.
std::string effective_refresh_image(const Value& alias_cfg, const Value& global_default);
// The same for `prefetchImage` and the PrefetchImage setting.
std::string effective_prefetch_image(const Value& alias_cfg, const Value& global_default);

// The module's client for the start-up and reload pulls, created from the
// environment on first use and kept for the life of the process. Throws
// engine::DockerError when it cannot be created; nothing is cached then, so
// the next call tries again. Thread-safe without a lock: concurrent first
// uses may each create a client; the last one stored is kept and every
// caller gets a complete client.
std::shared_ptr<engine::DockerClient> get_client();

// The one-time start-up pulls: images of container aliases whose prefetch
// policy is "on-start" or "on-config-change" (mode "prefetch"), or whose
// refresh policy is "on-start" (mode "refresh": pulled only when the engine
// already holds the image). Each distinct image is pulled once, in the order
// in which it first appears; successes are logged at INFO. Returns one error
// text per failure (empty when all went well or nothing was due); never
// throws for an engine failure. Without `client`, get_client() is used, and
// only when something is due. Runs the pulls one after another.
[[nodiscard]] std::vector<std::string> startup_pull(
    const std::vector<Value>& aliases, const Value& refresh_default, const Value& prefetch_default,
    std::shared_ptr<engine::DockerClient> client = nullptr);
// The same for an alias table (name -> definition, in load order).
[[nodiscard]] std::vector<std::string> startup_pull(
    const Mapping& aliases, const Value& refresh_default, const Value& prefetch_default,
    std::shared_ptr<engine::DockerClient> client = nullptr);

// The pull before a run: when `alias_cfg` has an image and its effective
// refresh policy is "always", pulls the image through `client`, waiting at
// most `timeout` seconds; else returns 0.0 at once without touching the
// engine. A failed or timed-out pull is logged at ERROR and never reaches the
// caller; after a time-out the pull goes on in the background and its
// outcome is dropped. At most one background pull per client and image runs
// at a time: a call that finds one running waits on it, within its own
// `timeout`, instead of starting another. Returns the seconds from just
// before the pull until the return (monotonic clock). The time-out line shows
// `timeout` without a fraction when it is whole ("60s"), else in its shortest
// form ("2.5s"). Thread-safe; the pull's worker outlives the call only after
// a time-out, touches only the client it shares and state that is never
// destroyed, and is not awaited at exit.
double refresh_before_run(const std::shared_ptr<engine::DockerClient>& client,
                          const Value& alias_cfg, const Value& refresh_default, double timeout);

// The reload's pull step: pulls, once per image, the images of the aliases of
// `new_aliases` that are containers with an image, have the effective
// prefetch policy "on-config-change" and are new or changed (definitions
// compared as data, key order ignored). Successes are logged at INFO,
// failures at ERROR. Returns the failures that must reject the reload: those
// of an image that some new or image-changed alias uses, or the one client
// error when some such alias is pending. Never throws for an engine failure.
// Without `client`, get_client() is used, and only when something is due.
[[nodiscard]] std::vector<std::string> reload_pull(
    const Mapping& previous_aliases, const Mapping& new_aliases, const Value& prefetch_default,
    std::shared_ptr<engine::DockerClient> client = nullptr);

}  // namespace qorin::puller
