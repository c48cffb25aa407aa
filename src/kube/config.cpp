#include "kube/config.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

#include <yaml-cpp/yaml.h>

#include "core/files.hpp"
#include "core/fspath.hpp"
#include "sys/paths.hpp"

namespace jelbo::kube {

// An unset variable gives nothing and one set to "" gives an empty string. The value is copied
// because a later change to the environment may invalidate the pointer.
std::optional<std::string> processEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

namespace {

// "/a/b/config" gives "/a/b", "config" gives "." and "/config" gives "/". Without the case for a
// slash at 0 the last would give "", which resolvePath takes to mean no base directory.
std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// An empty path stays empty, because later checks read that as "not set"; joined to the base it
// would turn into the directory itself.
std::string resolvePath(const std::string& p, const std::string& baseDir) {
  if (p.empty() || p.front() == '/' || baseDir.empty()) return p;
  return core::joinPath(baseDir, p);
}

// A missing key and an explicit null both read as empty. A list or map where text belongs makes
// as() throw, which parseConfig turns into an error.
std::string str(const YAML::Node& n, const char* key) {
  YAML::Node v = n[key];
  if (!v || v.IsNull()) return {};
  return v.as<std::string>();
}

bool boolean(const YAML::Node& n, const char* key) {
  YAML::Node v = n[key];
  if (!v || v.IsNull()) return false;
  return v.as<bool>();
}

// A []byte member: base64 text in the file.
core::Result<std::string> bytes(const YAML::Node& n, const char* key) {
  std::string v = str(n, key);
  // Absent data is a success with an empty result, so only text that is present has to decode. The
  // error names the key, and eachNamed adds the list and entry around it.
  if (v.empty()) return std::string();
  auto d = decodeBase64(v);
  if (!d) return core::fail(core::wrapw(d.error(), "{}: %w", key));
  return d;
}

// Calls `fn(name, body)` for each named entry of a list such as clusters or users.
template <class Fn>
core::Status eachNamed(const YAML::Node& root, const char* list, const char* inner, Fn fn) {
  YAML::Node items = root[list];
  if (!items || items.IsNull()) return {};
  if (!items.IsSequence()) return core::fail(core::errorf("{} must be a list", list));
  for (const YAML::Node& item : items) {
    std::string name = str(item, "name");
    YAML::Node body = item[inner];
    if (!body || body.IsNull()) body = YAML::Node(YAML::NodeType::Map);
    auto st = fn(name, body);
    // The first failing entry stops the walk. The message nests from the outside in, for example:
    // clusters "dev": certificate-authority-data: <cause>.
    if (!st) return core::fail(core::wrapw(st.error(), "{} {:?}: %w", list, name));
  }
  return {};
}

core::Result<Config> parseYAML(std::string_view text, const std::string& baseDir) {
  Config cfg;
  YAML::Node root = YAML::Load(std::string(text));
  // An empty file is a valid kubeconfig with nothing in it, so it adds nothing to a merge instead
  // of failing it.
  if (!root || root.IsNull()) return cfg;
  if (!root.IsMap()) return core::fail(core::Error("a kubeconfig must be a map"));
  cfg.currentContext = str(root, "current-context");

  TRY(eachNamed(root, "clusters", "cluster",
                [&](const std::string& name, const YAML::Node& c) -> core::Status {
                  ClusterEntry e;
                  e.server = str(c, "server");
                  e.certificateAuthority = resolvePath(str(c, "certificate-authority"), baseDir);
                  // Undecodable data fails the whole file, even if the selected context would not
                  // use this cluster.
                  e.certificateAuthorityData = TRY(bytes(c, "certificate-authority-data"));
                  e.insecureSkipTLSVerify = boolean(c, "insecure-skip-tls-verify");
                  e.tlsServerName = str(c, "tls-server-name");
                  e.proxyURL = str(c, "proxy-url");
                  // If a file repeats a name, emplace keeps the first entry, the same rule that
                  // mergeInto applies between files.
                  cfg.clusters.emplace(name, std::move(e));
                  return {};
                }));

  TRY(eachNamed(root, "users", "user",
                [&](const std::string& name, const YAML::Node& u) -> core::Status {
                  AuthInfoEntry e;
                  e.clientCertificate = resolvePath(str(u, "client-certificate"), baseDir);
                  e.clientKey = resolvePath(str(u, "client-key"), baseDir);
                  e.clientCertificateData = TRY(bytes(u, "client-certificate-data"));
                  e.clientKeyData = TRY(bytes(u, "client-key-data"));
                  e.token = str(u, "token");
                  e.tokenFile = resolvePath(str(u, "tokenFile"), baseDir);
                  e.username = str(u, "username");
                  e.password = str(u, "password");
                  // Just the provider's name is kept. loadRestConfig rejects it if the selected
                  // user has one, so other users in the file may have one without harm.
                  if (YAML::Node ap = u["auth-provider"]; ap && ap.IsMap())
                    e.authProvider = str(ap, "name");
                  // The plugin's command and API version are stored unchecked here; loadRestConfig
                  // checks them for the selected user.
                  if (YAML::Node x = u["exec"]; x && x.IsMap()) {
                    ExecConfig ex;
                    ex.command = str(x, "command");
                    // Only a command given as a relative path is anchored at the file; a bare
                    // name is looked up on PATH.
                    if (ex.command.find('/') != std::string::npos)
                      ex.command = resolvePath(ex.command, baseDir);
                    if (YAML::Node args = x["args"]; args && args.IsSequence())
                      for (const YAML::Node& a : args) ex.args.push_back(a.as<std::string>());
                    if (YAML::Node env = x["env"]; env && env.IsSequence())
                      for (const YAML::Node& v : env)
                        ex.env.push_back({str(v, "name"), str(v, "value")});
                    ex.apiVersion = str(x, "apiVersion");
                    ex.installHint = str(x, "installHint");
                    ex.provideClusterInfo = boolean(x, "provideClusterInfo");
                    ex.interactiveMode = str(x, "interactiveMode");
                    e.exec = std::move(ex);
                  }
                  cfg.users.emplace(name, std::move(e));
                  return {};
                }));

  TRY(eachNamed(root, "contexts", "context",
                [&](const std::string& name, const YAML::Node& c) -> core::Status {
                  // The cluster and user names are not looked up yet, because the entries they
                  // refer to may come from another file of the list.
                  cfg.contexts.emplace(
                      name, ContextEntry{str(c, "cluster"), str(c, "user"), str(c, "namespace")});
                  return {};
                }));
  return cfg;
}

// Files must be merged in list order, as `into` has priority. Entries are kept whole, not combined
// by field: if two files define cluster "dev", the second one's proxy or CA is not added to the
// first one's entry.
void mergeInto(Config& into, Config from) {
  if (into.currentContext.empty()) into.currentContext = from.currentContext;
  // emplace keeps the entry already there: the first file to set a name wins.
  for (auto& [k, v] : from.clusters) into.clusters.emplace(k, std::move(v));
  for (auto& [k, v] : from.users) into.users.emplace(k, std::move(v));
  for (auto& [k, v] : from.contexts) into.contexts.emplace(k, std::move(v));
}

// There are three outcomes: an error, an empty optional for a file that is absent and may be, or a
// Config. A file that exists but cannot be read or parsed is an error whatever mustExist says.
core::Result<std::optional<Config>> loadFile(const std::string& path, bool mustExist) {
  auto text = core::readFileIfExists(path);
  if (!text) return core::fail(text.error());
  if (!*text) {
    if (mustExist) return core::fail(core::errorf("stat {}: no such file or directory", path));
    return std::optional<Config>();
  }
  // Relative paths are tied to this file's own directory now, because a merged Config no longer
  // records which file an entry came from.
  auto cfg = parseConfig(**text, dirOf(path));
  if (!cfg) return core::fail(core::wrapw(cfg.error(), "load {}: %w", path));
  return std::optional<Config>(std::move(*cfg));
}

std::vector<std::string> splitList(std::string_view list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t colon = list.find(sys::kPathListSeparator, pos);
    std::string item(list.substr(pos, colon == std::string_view::npos ? colon : colon - pos));
    if (!item.empty() && seen.insert(item).second) out.push_back(item);
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  return out;
}

// HOME where it is set (also on Windows, as the cluster tools there do), else the system's own
// home directory (%USERPROFILE% on Windows).
std::string homeOf(const LoadOptions& opts) {
  if (!opts.home.empty()) return opts.home;
  if (auto home = opts.getenv("HOME"); home && !home->empty()) return *home;
  return sys::homeDir(opts.getenv).value_or("");
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(core::fsPath(path), ec);
}

}  // namespace

// Both loading the text and converting values can throw in yaml-cpp. Catching here covers both, so
// callers have just the result to check.
core::Result<Config> parseConfig(std::string_view text, const std::string& baseDir) {
  try {
    return parseYAML(text, baseDir);
  } catch (const YAML::Exception& e) {
    return core::fail(core::Error(e.what()));
  }
}

core::Result<Config> loadConfig(const LoadOptions& opts) {
  std::optional<std::string> env = opts.getenv("KUBECONFIG");
  std::string listValue;
  if (!opts.explicitPath.empty()) {
    bool isEnvList = env && *env == opts.explicitPath &&
                     opts.explicitPath.find(sys::kPathListSeparator) != std::string::npos;
    if (!isEnvList) {
      auto one = TRY(loadFile(opts.explicitPath, true));
      return std::move(*one);
    }
    listValue = *env;
  } else if (env && !env->empty()) {
    listValue = *env;
  }

  std::vector<std::string> files;
  if (!listValue.empty()) {
    files = splitList(listValue);
  } else if (std::string home = homeOf(opts); !home.empty()) {
    files.push_back(core::joinPath(home, ".kube/config"));
  }
  Config merged;
  for (const std::string& f : files) {
    auto one = TRY(loadFile(f, false));
    if (one) mergeInto(merged, std::move(*one));
  }
  return merged;
}

core::Result<RestConfig> inClusterConfig(const EnvLookup& getenv, const std::string& root) {
  std::string host = getenv("KUBERNETES_SERVICE_HOST").value_or("");
  std::string port = getenv("KUBERNETES_SERVICE_PORT").value_or("");
  std::string dir = core::joinPath(root, "var/run/secrets/kubernetes.io/serviceaccount");
  std::string tokenFile = core::joinPath(dir, "token");
  // All three signs of a pod are required: host, port and token file. The two variables alone are
  // not enough.
  if (host.empty() || port.empty() || !fileExists(tokenFile)) return core::fail(ErrEmptyConfig);
  RestConfig rc;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  rc.host = "https://" + host + ":" + port;
  rc.bearerTokenFile = tokenFile;
  std::string ca = core::joinPath(dir, "ca.crt");
  // The CA file is optional; without it caFile stays empty and no authority is handed to the TLS
  // settings.
  if (fileExists(ca)) rc.caFile = ca;
  rc.inCluster = true;
  return rc;
}

core::Result<RestConfig> loadRestConfig(const LoadOptions& opts) {
  Config cfg = TRY(loadConfig(opts));
  std::string ctxName = opts.context.empty() ? cfg.currentContext : opts.context;

  if (ctxName.empty()) {
    // Nothing selects a context: this is the empty configuration, which a pod replaces with
    // its own.
    auto icc = inClusterConfig(opts.getenv, opts.inClusterRoot);
    // Inside a pod this wins even if the kubeconfig has entries, as long as no context is
    // selected. Outside one, an empty kubeconfig reports ErrEmptyConfig and a filled one asks for
    // a context.
    if (icc) return icc;
    if (cfg.empty()) return core::fail(icc.error());
    return core::fail(
        core::Error("no current context is set in the kubeconfig; choose one with --context"));
  }
  auto cit = cfg.contexts.find(ctxName);
  if (cit == cfg.contexts.end())
    return core::fail(core::errorf("context {:?} does not exist", ctxName));
  const ContextEntry& ctx = cit->second;
  auto clit = cfg.clusters.find(ctx.cluster);
  if (clit == cfg.clusters.end())
    return core::fail(
        core::errorf("cluster {:?} of context {:?} does not exist", ctx.cluster, ctxName));
  const ClusterEntry& cl = clit->second;
  if (cl.server.empty())
    return core::fail(core::errorf("cluster {:?} has no server defined", ctx.cluster));

  RestConfig rc;
  rc.contextName = ctxName;
  rc.host = cl.server;
  if (rc.host.find("://") == std::string::npos) rc.host = "https://" + rc.host;
  while (rc.host.size() > 1 && rc.host.back() == '/') rc.host.pop_back();
  rc.caFile = cl.certificateAuthority;
  rc.caData = cl.certificateAuthorityData;
  rc.insecureSkipTLSVerify = cl.insecureSkipTLSVerify;
  rc.tlsServerName = cl.tlsServerName;
  rc.proxyURL = cl.proxyURL;
  if (rc.insecureSkipTLSVerify && (!rc.caFile.empty() || !rc.caData.empty()))
    return core::fail(
        core::Error("specifying a root certificates file with the insecure flag is not allowed"));

  AuthInfoEntry user;
  // A user name with no entry is not an error here: the defaults stay in place and the
  // configuration carries no credentials.
  if (auto uit = cfg.users.find(ctx.user); uit != cfg.users.end()) user = uit->second;
  if (!user.authProvider.empty())
    return core::fail(core::errorf(
        "user {:?} uses the auth provider {:?}, which is not supported; use an exec credential "
        "plugin",
        ctx.user, user.authProvider));
  rc.certFile = user.clientCertificate;
  rc.certData = user.clientCertificateData;
  rc.keyFile = user.clientKey;
  rc.keyData = user.clientKeyData;
  // File and inline forms count alike, so a certificate file paired with inline key data is
  // accepted.
  bool hasCert = !rc.certFile.empty() || !rc.certData.empty();
  bool hasKey = !rc.keyFile.empty() || !rc.keyData.empty();
  if (hasCert != hasKey)
    return core::fail(core::errorf(
        "user {:?} needs both a client certificate and a client key, or neither", ctx.user));
  rc.bearerToken = user.token;
  if (!user.tokenFile.empty()) {
    // This read is just an early check and its text is not kept. An unreadable file is fatal
    // unless a fixed token exists, which the client can fall back to when it reads the file again.
    auto tok = core::readFile(user.tokenFile);
    if (!tok && user.token.empty()) return core::fail(tok.error());
    rc.bearerTokenFile = user.tokenFile;
  }
  rc.username = user.username;
  rc.password = user.password;
  bool hasToken = !rc.bearerToken.empty() || !rc.bearerTokenFile.empty();
  // Both would need the same Authorization header, so the combination is refused instead of one
  // silently winning.
  if (hasToken && (!rc.username.empty() || !rc.password.empty()))
    return core::fail(core::Error("username/password or bearer token may be set, but not both"));
  // The plugin is checked after the user is selected, so a faulty one elsewhere in the file does
  // not block this context.
  if (user.exec) {
    if (user.exec->command.empty())
      return core::fail(core::errorf("user {:?}: the exec plugin has no command", ctx.user));
    if (user.exec->apiVersion != "client.authentication.k8s.io/v1" &&
        user.exec->apiVersion != "client.authentication.k8s.io/v1beta1")
      return core::fail(
          core::errorf("user {:?}: exec plugin API version {:?} is not supported (use "
                       "client.authentication.k8s.io/v1 or v1beta1)",
                       ctx.user, user.exec->apiVersion));
    rc.exec = user.exec;
  }
  return rc;
}

}  // namespace jelbo::kube
