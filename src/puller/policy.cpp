/*
 * Decides, from each container alias's refresh and prefetch policies, which images to pull into
 * the Docker engine at start-up and after an alias reload, and pulls them. A policy comes from
 * effective_policy, which reads the alias's own key or else the global setting. At start-up,
 * startup_plan turns the aliases into an ordered, de-duplicated list of prefetch or refresh pulls,
 * and run_startup_pulls carries them out. On reload, reload_candidates picks the new or changed
 * aliases that are due, and reload_pull pulls each image once, returning only the failures that
 * must block the reload. Both paths share the process-wide client from get_client.
 */
#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "puller/puller.h"
#include "puller/puller_internal.h"

namespace qorin::puller {

namespace detail {

const Value* container_image(const Value& alias_cfg) {
  const Value* type = alias_cfg.find("type");
  // A missing or non-text `type`, or any type other than "container", means the alias has no image
  // to pull.
  if (!type || !type->is_text() || type->as_text() != "container") return nullptr;
  const Value* image = alias_cfg.find("image");
  return image && image->is_set() ? image : nullptr;
}

// Throws a DockerError for a non-text image, so the callers' std::exception handlers record it as
// that image's pull failure.
std::string image_reference(const Value& image) {
  if (image.is_text()) return image.as_text();
  throw engine::DockerError("Invalid image reference " + quoted(image) + ": not a text");
}

}  // namespace detail

namespace {

std::string effective_policy(const Value& alias_cfg, std::string_view key,
                             const Value& global_default) {
  const Value* own = alias_cfg.find(key);
  // Only an absent key or a null falls back to the setting: false, 0 and
  // empty text are the alias's own choice of "no".
  const Value& taken = own && !own->is_null() ? *own : global_default;
  // A null or otherwise unset result gives "no"; anything else gives its lower-cased text, e.g.
  // key absent and setting "On-Start" -> "on-start".
  if (!taken.is_set()) return "no";
  return ascii_lower(text_form(taken));
}

// Never destroyed, so a reload thread still running at exit never meets a
// destroyed cache.
std::atomic<std::shared_ptr<engine::DockerClient>>& client_cache() {
  // Allocated once and never deleted; the static pointer is initialised thread-safely on the first
  // call.
  static auto* cache = new std::atomic<std::shared_ptr<engine::DockerClient>>();
  return *cache;
}

constexpr std::string_view MODE_PREFETCH = "prefetch";
constexpr std::string_view MODE_REFRESH = "refresh";

struct PlannedPull {
  Value image;
  std::string_view mode;
};

// Builds the start-up plan, where prefetch takes precedence. Alias A (image x, refresh on-start)
// followed by alias B (image x, prefetch on-start) yields one entry for x, in A's place, now a
// prefetch. A later refresh never adds a second entry or downgrades a prefetch.
std::vector<PlannedPull> startup_plan(const std::vector<const Value*>& aliases,
                                      const Value& refresh_default, const Value& prefetch_default) {
  std::vector<PlannedPull> plan;
  for (const Value* alias : aliases) {
    const Value* image = detail::container_image(*alias);
    if (!image) continue;
    const std::string prefetch = effective_prefetch_image(*alias, prefetch_default);
    const std::string refresh = effective_refresh_image(*alias, refresh_default);
    // Images are matched by Value equality, so identical references from different aliases share
    // one pull.
    auto it = std::find_if(plan.begin(), plan.end(),
                           [image](const PlannedPull& p) { return p.image == *image; });
    if (prefetch == "on-start" || prefetch == "on-config-change") {
      if (it == plan.end()) {
        plan.push_back({*image, MODE_PREFETCH});
      } else {
        it->mode = MODE_PREFETCH;  // keeps its place in the plan
      }
    } else if (refresh == "on-start" && it == plan.end()) {
      plan.push_back({*image, MODE_REFRESH});
    }
  }
  return plan;
}

std::vector<std::string> run_startup_pulls(const std::vector<const Value*>& aliases,
                                           const Value& refresh_default,
                                           const Value& prefetch_default,
                                           std::shared_ptr<engine::DockerClient> client) {
  const std::vector<PlannedPull> plan = startup_plan(aliases, refresh_default, prefetch_default);
  // Returning before get_client means that when nothing is due, Docker is never contacted.
  if (plan.empty()) return {};
  if (!client) {
    try {
      client = get_client();
    } catch (const std::exception& e) {
      // Without a client no pull is tried; this single error text stands for the whole plan.
      return {std::string("Cannot reach Docker to refresh/prefetch images at startup: ") +
              e.what()};
    }
  }
  std::vector<std::string> errors;
  for (const PlannedPull& pull : plan) {
    const std::string_view action = pull.mode == MODE_PREFETCH ? "prefetch" : "refresh";
    try {
      const std::string reference = detail::image_reference(pull.image);
      // A refresh only updates an image that is already there.
      if (pull.mode == MODE_REFRESH && !_image_exists_locally(*client, reference)) continue;
      // _image_exists_locally lets any failure other than not-found reach the catch below, which
      // records it as this image's error.
      client->image_pull(reference);
      log::info("Pulled image {} at startup ({})", quoted(pull.image), pull.mode);
    } catch (const std::exception& e) {
      // Each failing image adds one error, and the remaining pulls still run.
      errors.push_back(fmt::format("Failed to {} image {} at startup: {}", action,
                                   quoted(pull.image), e.what()));
    }
  }
  return errors;
}

// One alias due for a reload prefetch. `image_changed` is true when the alias is new, was not a
// container before, or names another image.
struct ReloadCandidate {
  std::string name;
  Value image;
  bool image_changed;
};

std::vector<ReloadCandidate> reload_candidates(const Mapping& previous_aliases,
                                               const Mapping& new_aliases,
                                               const Value& prefetch_default) {
  std::vector<ReloadCandidate> changed;
  for (const auto& [name, definition] : new_aliases) {
    const Value* image = detail::container_image(definition);
    if (!image) continue;
    if (effective_prefetch_image(definition, prefetch_default) != "on-config-change") continue;
    const Value* previous = previous_aliases.find(name);
    // An alias whose definition equals its previous one needs no pull.
    if (previous && *previous == definition) continue;
    // Only a container's image was ever in use: an alias that was a process
    // alias before is running this image for the first time, even when it
    // carried a (then ignored) `image` key with the same reference.
    const Value* previous_image = previous ? detail::container_image(*previous) : nullptr;
    const bool image_changed = !previous_image || !(*previous_image == *image);
    changed.push_back({text_form(name), *image, image_changed});
  }
  return changed;
}

}  // namespace

std::string effective_refresh_image(const Value& alias_cfg, const Value& global_default) {
  return effective_policy(alias_cfg, "refreshImage", global_default);
}

std::string effective_prefetch_image(const Value& alias_cfg, const Value& global_default) {
  return effective_policy(alias_cfg, "prefetchImage", global_default);
}

std::shared_ptr<engine::DockerClient> get_client() {
  auto& cache = client_cache();
  // Fast path: a client that is already cached is returned without creating another.
  if (auto client = cache.load()) return client;
  // If from_env throws, nothing is stored. The load after storing may return a client that another
  // thread stored meanwhile, which is still complete.
  cache.store(engine::DockerClient::from_env());
  return cache.load();
}

bool _image_exists_locally(const engine::DockerClient& client, std::string_view image) {
  try {
    // Only ImageNotFoundError means absent; any other engine error propagates to the caller.
    client.image_inspect(image);
    return true;
  } catch (const engine::ImageNotFoundError&) {
    return false;
  }
}

std::vector<std::string> startup_pull(const std::vector<Value>& aliases,
                                      const Value& refresh_default, const Value& prefetch_default,
                                      std::shared_ptr<engine::DockerClient> client) {
  // The overloads differ only in how they collect pointers to the definitions; those pointers are
  // used only within the call, while `aliases` is alive.
  std::vector<const Value*> list;
  list.reserve(aliases.size());
  for (const Value& alias : aliases) list.push_back(&alias);
  return run_startup_pulls(list, refresh_default, prefetch_default, std::move(client));
}

std::vector<std::string> startup_pull(const Mapping& aliases, const Value& refresh_default,
                                      const Value& prefetch_default,
                                      std::shared_ptr<engine::DockerClient> client) {
  std::vector<const Value*> list;
  list.reserve(aliases.size());
  for (const auto& entry : aliases) list.push_back(&entry.second);
  return run_startup_pulls(list, refresh_default, prefetch_default, std::move(client));
}

std::vector<std::string> reload_pull(const Mapping& previous_aliases, const Mapping& new_aliases,
                                     const Value& prefetch_default,
                                     std::shared_ptr<engine::DockerClient> client) {
  const std::vector<ReloadCandidate> changed =
      reload_candidates(previous_aliases, new_aliases, prefetch_default);
  if (changed.empty()) return {};
  // Decides whether a client failure blocks the reload: it does only when some alias is new or has
  // a changed image.
  const bool any_image_changed =
      std::any_of(changed.begin(), changed.end(), [](const auto& c) { return c.image_changed; });
  if (!client) {
    try {
      client = get_client();
    } catch (const std::exception& e) {
      std::string text =
          std::string("Cannot reach Docker to prefetch changed alias images: ") + e.what();
      log::error("{}", text);
      if (any_image_changed) return {std::move(text)};
      return {};
    }
  }

  // Image -> the candidates that use it, images in order of first use.
  std::vector<std::pair<Value, std::vector<const ReloadCandidate*>>> groups;
  // Groups candidates by image so each image is pulled once: aliases a and b both on image x give
  // one pull, logged for "a, b".
  for (const ReloadCandidate& c : changed) {
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&c](const auto& g) { return g.first == c.image; });
    if (it == groups.end()) {
      groups.push_back({c.image, {&c}});
    } else {
      it->second.push_back(&c);
    }
  }

  std::vector<std::string> blocking_errors;
  for (const auto& [image, group] : groups) {
    std::string names;
    bool blocks = false;
    for (const ReloadCandidate* c : group) {
      if (!names.empty()) names += ", ";
      names += c->name;
      // A group blocks when any of its aliases is new or has changed its image.
      blocks = blocks || c->image_changed;
    }
    try {
      client->image_pull(detail::image_reference(image));
      log::info("Prefetched image {} for alias(es) {} after configuration change", quoted(image),
                names);
    } catch (const std::exception& e) {
      std::string text = fmt::format("Failed to prefetch image {} for alias(es) {}: {}",
                                     quoted(image), names, e.what());
      log::error("{}", text);
      // A failure that concerns only aliases whose image stayed the same
      // leaves them no worse off than before: the reload may go ahead.
      if (blocks) blocking_errors.push_back(std::move(text));
    }
  }
  return blocking_errors;
}

}  // namespace qorin::puller
