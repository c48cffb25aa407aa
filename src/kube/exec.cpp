/*
 * Gets client credentials by running an external command and reading the JSON it prints. get holds
 * the mutex and answers from the cache while the credential is unexpired. Otherwise it calls run,
 * which describes the cluster to the plugin through execInfo, starts the process, polls until it
 * exits and passes the captured output to parseExecCredential. Only a fully validated credential
 * reaches the cache, so after a failure the next get runs the plugin again.
 */
#include "kube/exec.hpp"

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/time.hpp"
#include "kube/object.hpp"
#include "sys/process.hpp"

namespace jelbo::kube {

core::Result<std::chrono::system_clock::time_point> parseRFC3339(std::string_view s) {
  auto t = core::parseRFC3339(s);
  if (!t) return core::fail(core::errorf("invalid RFC 3339 time {:?}", s));
  return *t;
}

std::string execInfo(const ExecConfig& exec, const RestConfig& cluster) {
  nlohmann::ordered_json info = {{"kind", "ExecCredential"},
                                 {"apiVersion", exec.apiVersion},
                                 {"spec", {{"interactive", false}}}};
  if (exec.provideClusterInfo) {
    nlohmann::ordered_json c = {{"server", cluster.host}};
    if (!cluster.tlsServerName.empty()) c["tls-server-name"] = cluster.tlsServerName;
    if (cluster.insecureSkipTLSVerify) c["insecure-skip-tls-verify"] = true;
    // Inline CA data wins over the CA file. If the file cannot be read the text stays empty, and
    // the field is left out instead of failing the call.
    std::string ca = cluster.caData;
    if (ca.empty() && !cluster.caFile.empty()) ca = core::readFile(cluster.caFile).value_or("");
    if (!ca.empty()) c["certificate-authority-data"] = encodeBase64(ca);
    if (!cluster.proxyURL.empty()) c["proxy-url"] = cluster.proxyURL;
    info["spec"]["cluster"] = std::move(c);
  }
  return info.dump();
}

core::Result<ExecCredential> parseExecCredential(std::string_view out,
                                                 const std::string& apiVersion) {
  auto j = parseObject(out);
  if (!j) return core::fail(core::wrap(j.error(), "decoding stdout"));
  // parseObject accepts any JSON value, so a bare list or number gets this far and is stopped
  // here.
  if (!j->is_object()) return core::fail(core::Error("decoding stdout: not an object"));
  std::string kind = stringAt(*j, {"kind"});
  std::string version = stringAt(*j, {"apiVersion"});
  if (kind != "ExecCredential")
    return core::fail(core::errorf("plugin returned kind {:?}, not ExecCredential", kind));
  if (version != apiVersion)
    return core::fail(
        core::errorf("exec plugin is configured to use API version {}, plugin returned version {}",
                     apiVersion, version));
  auto st = j->find("status");
  if (st == j->end() || !st->is_object())
    return core::fail(core::Error("exec plugin didn't return a status field"));
  ExecCredential cred;
  cred.token = stringAt(*st, {"token"});
  cred.clientCertificateData = stringAt(*st, {"clientCertificateData"});
  cred.clientKeyData = stringAt(*st, {"clientKeyData"});
  // Without a timestamp the expiry stays unset, and get then keeps the credential until invalidate
  // is called. A malformed timestamp fails the whole parse.
  if (std::string exp = stringAt(*st, {"expirationTimestamp"}); !exp.empty())
    cred.expirationTimestamp = TRY(parseRFC3339(exp));
  // The two flags differ exactly when one half is missing: a certificate without a key compares
  // false with true and fails.
  if (cred.clientCertificateData.empty() != cred.clientKeyData.empty())
    return core::fail(core::Error("exec plugin returned only certificate or key, not both"));
  // The check above made certificate and key both present or both empty, so testing the
  // certificate covers the pair.
  if (cred.token.empty() && cred.clientCertificateData.empty())
    return core::fail(core::Error("exec plugin didn't return a token or cert/key pair"));
  return cred;
}

// cluster.exec must be set, as it is dereferenced here. exec_ is copied from the member cluster_,
// not from the moved-from parameter, which relies on cluster_ being declared before exec_.
ExecProvider::ExecProvider(RestConfig cluster, std::shared_ptr<sys::ProcessRunner> runner,
                           std::function<std::chrono::system_clock::time_point()> now)
    : cluster_(std::move(cluster)),
      exec_(*cluster_.exec),
      runner_(std::move(runner)),
      now_(std::move(now)) {}

core::Result<ExecCredential> ExecProvider::get(const core::Context& ctx) {
  // The lock is held while the plugin runs, so concurrent callers wait and then share the one
  // fresh credential. invalidate waits as well.
  std::lock_guard lock(mu_);
  if (cached_ && (!cached_->expirationTimestamp || now_() < *cached_->expirationTimestamp))
    return *cached_;
  // Dropped before the run, so a failing plugin cannot leave an expired credential behind.
  cached_.reset();
  auto cred = run(ctx);
  if (!cred) return core::fail(core::wrap(cred.error(), "exec plugin"));
  cached_ = *cred;
  return cred;
}

void ExecProvider::invalidate() {
  std::lock_guard lock(mu_);
  cached_.reset();
}

// Called by get with mu_ held.
core::Result<ExecCredential> ExecProvider::run(const core::Context& ctx) {
  if (exec_.interactiveMode == "Always")
    return core::fail(core::errorf(
        "{} needs an interactive terminal (interactiveMode Always), which this command does "
        "not give it",
        exec_.command));
  if (!runner_) return core::fail(core::Error("no process runner"));
  sys::ProcessSpec spec;
  spec.argv.push_back(exec_.command);
  spec.argv.insert(spec.argv.end(), exec_.args.begin(), exec_.args.end());
  for (const ExecEnvVar& v : exec_.env) spec.envOverrides.push_back(v.name + "=" + v.value);
  spec.envOverrides.push_back("KUBERNETES_EXEC_INFO=" + execInfo(exec_, cluster_));
  // The plugin never reads our terminal; what it prints on standard error is for the person.
  spec.stdinMode = sys::InputMode::Null;
  spec.stdoutMode = sys::OutputMode::Capture;
  spec.stderrMode = sys::OutputMode::Inherit;

  auto proc = runner_->start(spec);
  if (!proc) {
    // Both errors mean the command is missing, so the configured install hint is added. The cause
    // stays wrapped for callers that test for it.
    if (core::is(proc.error(), sys::ErrExecutableNotFound) ||
        core::is(proc.error(), sys::ErrNoSuchFile)) {
      std::string msg = fmt::format("executable {} not found", exec_.command);
      if (!exec_.installHint.empty()) msg += "\n\n" + exec_.installHint;
      return core::fail(core::Error::wrapping(msg, {proc.error()}));
    }
    return core::fail(proc.error());
  }
  sys::ExitStatus status;
  while (true) {
    // Waiting in slices of 100 ms lets the loop look at the context between them. A timeout is the
    // one wait error that keeps the loop going.
    auto st = (*proc)->wait(std::chrono::milliseconds(100));
    if (st) {
      status = *st;
      break;
    }
    if (!core::is(st.error(), sys::ErrWaitTimeout)) return core::fail(st.error());
    // The second wait collects the killed child, so no zombie process is left. Both results are
    // ignored because the context's error is the one to report.
    if (ctx.done()) {
      (void)(*proc)->kill();
      (void)(*proc)->wait();
      return core::fail(*ctx.err());
    }
  }
  if (!status.success())
    return core::fail(core::errorf("executable {} failed with {}", exec_.command, status.text()));
  return parseExecCredential((*proc)->captured(sys::StdStream::Out), exec_.apiVersion);
}

}  // namespace jelbo::kube
