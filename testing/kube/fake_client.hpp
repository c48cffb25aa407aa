// An in-memory kube::Client for unit tests of the steps above the wire: it records each call as
// "<VERB> <resource> <namespace>/<name>", keeps applied objects, and fails the calls a test
// names.
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "kube/client.hpp"

namespace jelbo::testing {

class FakeKubeClient : public kube::Client {
 public:
  using Key = std::tuple<std::string, std::string, std::string>;  // resource, namespace, name

  std::vector<std::string> calls;
  // The key leaves out the API group and version. A test can fill this map directly to set up what
  // get and del find.
  std::map<Key, kube::Object> objects;
  // Calls whose record (as in `calls`) is a key here fail with that error.
  std::map<std::string, core::Error> failures;

  core::Result<kube::Object> get(const core::Context&, const kube::GroupVersionResource& gvr,
                                 std::string_view ns, std::string_view name) override {
    // The call is recorded before the failure lookup, so a call made to fail still shows up in
    // `calls`.
    std::string call = record("GET", gvr, ns, name);
    if (auto f = failures.find(call); f != failures.end()) return core::fail(f->second);
    auto it = objects.find(Key{gvr.resource, std::string(ns), std::string(name)});
    if (it == objects.end()) return core::fail(notFound(gvr, name));
    return it->second;
  }

  core::Status del(const core::Context&, const kube::GroupVersionResource& gvr, std::string_view ns,
                   std::string_view name) override {
    std::string call = record("DELETE", gvr, ns, name);
    if (auto f = failures.find(call); f != failures.end()) return core::fail(f->second);
    if (objects.erase(Key{gvr.resource, std::string(ns), std::string(name)}) == 0)
      return core::fail(notFound(gvr, name));
    return {};
  }

  core::Result<kube::Object> apply(const core::Context&, const kube::GroupVersionResource& gvr,
                                   std::string_view ns, std::string_view name,
                                   std::string_view body, const kube::ApplyOptions& opts) override {
    std::string call = record("APPLY", gvr, ns, name);
    lastApplyOptions = opts;
    if (auto f = failures.find(call); f != failures.end()) return core::fail(f->second);
    kube::Object obj = kube::Object::parse(body);
    if (!opts.dryRun) objects[Key{gvr.resource, std::string(ns), std::string(name)}] = obj;
    return obj;
  }

  // Answers a review with `allowed`, unless the call fails as a test names.
  core::Result<kube::Object> create(const core::Context&, const kube::GroupVersionResource& gvr,
                                    std::string_view ns, std::string_view body) override {
    std::string call = record("CREATE", gvr, ns, "");
    if (auto f = failures.find(call); f != failures.end()) return core::fail(f->second);
    kube::Object obj = kube::Object::parse(body);
    obj["status"] = {{"allowed", allowed}};
    return obj;
  }
  bool allowed = true;

  // Carries both the sentinel and a 404 APIStatus, so code that tests for either sees a missing
  // object.
  static core::Error notFound(const kube::GroupVersionResource& gvr, std::string_view name) {
    return core::Error(gvr.resource + " \"" + std::string(name) + "\" not found")
        .withSentinel(kube::ErrNotFound)
        .withPayload(kube::APIStatus{404, "NotFound", "not found"});
  }

  kube::ApplyOptions lastApplyOptions;

 private:
  std::string record(const char* verb, const kube::GroupVersionResource& gvr, std::string_view ns,
                     std::string_view name) {
    // For example "GET secrets dev/token"; an empty namespace leaves the slash in front, as in
    // "DELETE nodes /n1". Keys of `failures` must match this text exactly.
    std::string call =
        std::string(verb) + " " + gvr.resource + " " + std::string(ns) + "/" + std::string(name);
    calls.push_back(call);
    return call;
  }
};

}  // namespace jelbo::testing
