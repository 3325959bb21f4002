// A fake engine that knows images: inspect answers from a set of images held
// locally, pulls succeed unless the image is marked to fail. Records the
// image of every pull and inspect, in order.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/fake_engine.h"
#include "engine/test_support.h"

namespace qorin::puller::testing {

using engine::testing::FakeEngine;
using engine::testing::query_param;

class ImageEngine {
 public:
  // `present`: images the engine holds; `failing`: image -> pull failure
  // message ("!" marks an inspect that fails with a 500 instead).
  ImageEngine(std::set<std::string> present, std::map<std::string, std::string> failing)
      : present_(std::move(present)),
        failing_(std::move(failing)),
        engine_([this](const FakeEngine::Request& r) { return answer(r); }) {}

  std::shared_ptr<engine::DockerClient> client() const { return engine_.client(); }
  const FakeEngine& engine() const { return engine_; }

  // "pull x:tag" and "inspect x" entries in request order.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& r : engine_.requests()) {
      if (r.target.rfind("/v1.41/images/create?", 0) == 0) {
        out.push_back("pull " + query_param(r.target, "fromImage") + ":" +
                      query_param(r.target, "tag"));
      } else {
        out.push_back("inspect " + image_of_inspect(r.target));
      }
    }
    return out;
  }

 private:
  static std::string image_of_inspect(const std::string& target) {
    std::string name = target.substr(std::string("/v1.41/images/").size());
    return name.substr(0, name.rfind("/json"));
  }

  FakeEngine::Reply answer(const FakeEngine::Request& r) const {
    if (r.target.rfind("/v1.41/images/create?", 0) == 0) {
      std::string image = query_param(r.target, "fromImage");
      std::string tagged = image + ":" + query_param(r.target, "tag");
      for (const auto& name : {image, tagged}) {
        if (auto it = failing_.find(name); it != failing_.end()) {
          return FakeEngine::json(500, "Internal Server Error",
                                  R"({"message":")" + it->second + R"("})");
        }
      }
      return FakeEngine::lines({R"({"status":"Status: Downloaded newer image"})"});
    }
    std::string image = image_of_inspect(r.target);
    if (failing_.count("!" + image)) {
      return FakeEngine::json(500, "Internal Server Error", R"({"message":"inspect broke"})");
    }
    if (present_.count(image)) return FakeEngine::json(200, "OK", R"({"Id":"sha256:1"})");
    return FakeEngine::json(404, "Not Found", R"({"message":"No such image: )" + image + R"("})");
  }

  std::set<std::string> present_;
  std::map<std::string, std::string> failing_;
  FakeEngine engine_;
};

}  // namespace qorin::puller::testing
