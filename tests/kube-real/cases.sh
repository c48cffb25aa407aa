# The cases of scripts/kube-test, sourced inside its namespaces once the cluster is up: the API
# server answers at https://127.0.0.1:6443, KUBECONFIG is an admin's, kubectl is the one built
# with the server, and $pki holds the CA and the users' certificates.
#
# Each case is a function case_NAME, run in the order of `cases` below; they build on each other
# (the cluster connected first, agents enabled on it, ...), so a run of one case alone runs the
# ones before it too.

cases=(
  connect_create
  connect_again
  conflict_forced
  dry_run_accepted
  agents_enable
  agents_disable
  credentials
  uninstall
  rbac_limited
  create_unreachable
  connect_cluster_id
  agents_rbac_limited
)

out=$WORK/out
err=$WORK/err
failures=0

# jelbo ARGS...: runs the client under test; its output is in $out and $err, its status in $rc.
jelbo() {
  rc=0
  "$JELBO_BIN" "$@" >"$out" 2>"$err" || rc=$?
}
problem() {
  echo "    FAIL: $*" >&2
  echo "    stdout: $(head -c 2000 "$out")" >&2
  echo "    stderr: $(head -c 2000 "$err")" >&2
  return 1
}
expect_ok() {
  jelbo "$@"
  [ "$rc" = 0 ] || problem "jelbo $* exited $rc"
}
# expect_error TEXT ARGS...: jelbo fails with exactly one line on stderr, and that line holds TEXT.
expect_error() {
  local text=$1
  shift
  jelbo "$@"
  [ "$rc" != 0 ] || problem "jelbo $* succeeded"
  [ "$(wc -l <"$err")" = 1 ] || problem "jelbo $* wrote more than one line on stderr"
  grep -qF -- "$text" "$err" || problem "jelbo $*: stderr lacks \"$text\""
}
exists() { kubectl get "$@" >/dev/null 2>&1; }
# gone SECONDS ARGS...: the object kubectl ARGS names is absent, or becomes so within SECONDS.
# A namespace whose pods were running takes 10 to 35 s to go, and on a busy machine over a
# minute: the namespace controller looks again only after the pods' grace period (30 s, as the
# Deployments leave it), even when the pods end at once.
gone() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  while exists "$@"; do
    ((SECONDS < deadline)) || {
      echo "    FAIL: $* still there after $limit s" >&2
      return 1
    }
    sleep 0.5
  done
}
# running NAMESPACE SELECTOR COUNT: COUNT pods of the selector are Running and ready within 60 s.
running() {
  local ns=$1 selector=$2 count=$3 deadline=$((SECONDS + 60)) ready
  while :; do
    ready=$(kubectl -n "$ns" get pods -l "$selector" -o \
      'jsonpath={range .items[*]}{.status.phase}/{.status.conditions[?(@.type=="Ready")].status} {end}')
    [ "$(echo "$ready" | grep -o 'Running/True' | wc -l)" = "$count" ] && return 0
    ((SECONDS < deadline)) || {
      echo "    FAIL: pods $selector in $ns: \"$ready\", wanted $count running and ready" >&2
      kubectl -n "$ns" describe pods -l "$selector" | tail -n 20 >&2
      return 1
    }
    sleep 0.5
  done
}
# versions ARGS...: "kind/name resourceVersion" of the objects kubectl get ARGS lists.
versions() {
  kubectl get "$@" -o 'jsonpath={range .items[*]}{.kind}/{.metadata.name} {.metadata.resourceVersion}{"\n"}{end}'
}

# The cluster-wide objects of a cluster-wide install.
cluster_objects=(
  clusterrole/jelbo-operator clusterrole/jelbo-preview-deployer clusterrolebinding/jelbo-operator
  clusterrole/jelbo-operator-cutover clusterrolebinding/jelbo-operator-cutover
)
# every_operator_object: each object of a cluster-wide install exists.
every_operator_object() {
  local name status=0
  exists namespace/jelbo-system || problem "namespace/jelbo-system is missing" || status=1
  for name in serviceaccount/jelbo-operator role/jelbo-operator rolebinding/jelbo-operator \
    secret/jelbo-operator-join deployment/jelbo-operator; do
    exists -n jelbo-system "$name" || problem "$name is missing in jelbo-system" || status=1
  done
  for name in "${cluster_objects[@]}"; do
    exists "$name" || problem "$name is missing" || status=1
  done
  return $status
}
operator_state() {
  versions -n jelbo-system serviceaccount,role,rolebinding,deployment,secret
  versions clusterrole,clusterrolebinding -l app.kubernetes.io/part-of=jelbo
}

case_connect_create() {
  # A workload of someone else's, which nothing here may touch.
  kubectl create namespace shop >/dev/null
  kubectl -n shop create deployment web --image=jelbo.test/shop:1 >/dev/null
  running shop app=web 1 || return 1
  expect_ok cluster connect --create --name real-one -o json || return 1
  cluster_id=$(sed -n 's/.*"clusterId": *"\([^"]*\)".*/\1/p' "$out")
  [ -n "$cluster_id" ] || problem "no clusterId in the answer" || return 1
  every_operator_object || return 1
  running jelbo-system app.kubernetes.io/name=jelbo-operator 1
}

case_connect_again() {
  operator_state | grep -v '^Secret/' >"$WORK/before"
  expect_ok cluster connect --cluster-id "$cluster_id" || return 1
  operator_state | grep -v '^Secret/' >"$WORK/after"
  diff -u "$WORK/before" "$WORK/after" >&2 || problem "a second connect changed objects it did not change"
}

case_conflict_forced() {
  # Another manager takes the Deployment's replica count and a label jelbo sets.
  kubectl apply --server-side --field-manager=someone-else --force-conflicts --validate=false \
    -f - >/dev/null <<EOF
apiVersion: apps/v1
kind: Deployment
metadata:
  name: jelbo-operator
  namespace: jelbo-system
  labels: {app.kubernetes.io/managed-by: someone-else}
spec:
  replicas: 2
EOF
  [ "$(kubectl -n jelbo-system get deploy jelbo-operator -o 'jsonpath={.spec.replicas}')" = 2 ] ||
    problem "the other manager's apply did not take" || return 1
  expect_ok cluster connect --cluster-id "$cluster_id" || return 1
  local replicas label managers
  replicas=$(kubectl -n jelbo-system get deploy jelbo-operator -o 'jsonpath={.spec.replicas}')
  label=$(kubectl -n jelbo-system get deploy jelbo-operator \
    -o 'jsonpath={.metadata.labels.app\.kubernetes\.io/managed-by}')
  [ "$replicas" = 1 ] && [ "$label" = jelbo-cli ] ||
    problem "after connect: replicas $replicas, managed-by $label; wanted 1 and jelbo-cli" || return 1
  managers=$(kubectl -n jelbo-system get deploy jelbo-operator \
    -o 'jsonpath={range .metadata.managedFields[*]}{.manager}:{.operation} {end}')
  echo "    managers after the forced apply: $managers" >&2
  case $managers in *jelbo-cli:Apply*) ;; *) problem "jelbo-cli owns no applied fields" ;; esac
}

# server_dry_run: kubectl's server-side dry run of the YAML in $out succeeds.
server_dry_run() {
  kubectl apply --server-side --dry-run=server --field-manager=jelbo-cli --force-conflicts \
    -f "$out" >"$WORK/dry-run.out" 2>&1 || {
    cat "$WORK/dry-run.out" >&2
    problem "the server refused the dry run's output"
  }
}

case_dry_run_accepted() {
  expect_ok cluster connect --create --name dry --dry-run --namespaces shop --allow-cert-manager-install \
    --snapshot-keys-file "$WORK/pinned.pem" || return 1
  server_dry_run || return 1
  expect_ok cluster uninstall --dry-run || return 1
  server_dry_run || return 1
  expect_ok agents enable --cluster real-one --no-model-key --dry-run || return 1
  # The namespace the objects name does not exist yet: the server's dry run needs it.
  kubectl create namespace jelbo-agents >/dev/null
  server_dry_run
  local status=$?
  kubectl delete namespace jelbo-agents --wait=false >/dev/null
  gone 120 namespace/jelbo-agents || return 1
  return $status
}

case_agents_enable() {
  expect_ok agents enable --cluster real-one --model-key-env MODEL_KEY --no-wait || return 1
  kubectl -n jelbo-agents get service jelbo-agent-runtime >/dev/null || problem "no runtime Service" || return 1
  running jelbo-agents app.kubernetes.io/name=agent-runtime 1 || return 1
  running jelbo-agents app.kubernetes.io/name=agent-sandbox 1 || return 1
  [ "$(kubectl -n jelbo-agents get secret jelbo-agent-model -o 'jsonpath={.data.key}' | base64 -d)" = "$MODEL_KEY" ] ||
    problem "the model key Secret does not hold the key" || return 1
  # Again: the worker token the sandboxes hold stays.
  local token
  token=$(kubectl -n jelbo-agents get secret jelbo-agent-worker -o 'jsonpath={.data.token}')
  expect_ok agents enable --cluster real-one --model-key-env MODEL_KEY --no-wait || return 1
  [ "$(kubectl -n jelbo-agents get secret jelbo-agent-worker -o 'jsonpath={.data.token}')" = "$token" ] ||
    problem "a second enable changed the worker token"
}

case_agents_disable() {
  expect_ok agents disable --cluster real-one || return 1
  gone 120 namespace/jelbo-agents || return 1
  every_operator_object || return 1
  running shop app=web 1
}

case_uninstall() {
  expect_ok cluster uninstall || return 1
  gone 120 namespace/jelbo-system || return 1
  local name
  for name in "${cluster_objects[@]}"; do
    ! exists "$name" || problem "$name is still there after uninstall" || return 1
  done
  running shop app=web 1 || return 1
  # Nothing left to remove is no failure.
  expect_ok cluster uninstall
}

case_connect_cluster_id() {
  expect_ok cluster connect --cluster-id "$cluster_id" || return 1
  every_operator_object || return 1
  running jelbo-system app.kubernetes.io/name=jelbo-operator 1
}

# --- kubeconfig credentials ---------------------------------------------------------------------------------
b64() { base64 -w0 "$1"; }
# kubeconfig_with FILE USER-YAML [CLUSTER-YAML]: a kubeconfig whose current context is a broken
# one and whose context "real" reaches the server with the given user and cluster entries.
kubeconfig_with() {
  local file=$1 user=$2
  local cluster=${3:-"certificate-authority: $pki/ca.crt"}
  cat >"$file" <<EOF
apiVersion: v1
kind: Config
current-context: elsewhere
clusters:
- name: real
  cluster:
    server: https://127.0.0.1:6443
    $cluster
- name: nowhere
  cluster: {server: "https://127.0.0.1:1"}
contexts:
- name: real
  context: {cluster: real, user: u}
- name: elsewhere
  context: {cluster: nowhere, user: u}
users:
- name: u
  user:
$user
EOF
  chmod 600 "$file"
}

# try_user NAME USER-YAML: connect succeeds with those credentials.
try_user() {
  kubeconfig_with "$WORK/creds.kubeconfig" "$2"
  expect_ok cluster connect --cluster-id "$cluster_id" --kubeconfig "$WORK/creds.kubeconfig" \
    --context real || problem "with credentials: $1"
}

case_credentials() {
  local kc=$WORK/creds.kubeconfig
  # A service account with the rights to install, and its token (1.20 still makes token Secrets).
  kubectl -n default create serviceaccount installer >/dev/null
  kubectl create clusterrolebinding installer --clusterrole=cluster-admin \
    --serviceaccount=default:installer >/dev/null
  local secret="" deadline=$((SECONDS + 30))
  until [ -n "$secret" ]; do
    secret=$(kubectl -n default get serviceaccount installer -o 'jsonpath={.secrets[0].name}')
    ((SECONDS < deadline)) || problem "the service account got no token" || return 1
    [ -n "$secret" ] || sleep 0.3
  done
  kubectl -n default get secret "$secret" -o 'jsonpath={.data.token}' | base64 -d >"$WORK/sa-token"
  chmod 600 "$WORK/sa-token"

  cat >"$WORK/exec-plugin" <<EOF
#!/bin/sh
printf '{"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{"token":"%s"}}' "\$(cat $WORK/sa-token)"
EOF
  chmod 700 "$WORK/exec-plugin"

  # Each user entry is used through the context "real", which is not the current one.
  try_user "client certificate files" "    client-certificate: $pki/admin.crt
    client-key: $pki/admin.key" || return 1
  try_user "client certificate data" "    client-certificate-data: $(b64 "$pki/admin.crt")
    client-key-data: $(b64 "$pki/admin.key")" || return 1
  try_user "service account token" "    token: $(cat "$WORK/sa-token")" || return 1
  try_user "service account token file" "    tokenFile: $WORK/sa-token" || return 1
  try_user "exec plugin" "    exec:
      apiVersion: client.authentication.k8s.io/v1beta1
      command: $WORK/exec-plugin
      interactiveMode: Never" || return 1

  # The CA as data instead of a file.
  kubeconfig_with "$kc" "    tokenFile: $WORK/sa-token" "certificate-authority-data: $(b64 "$pki/ca.crt")"
  expect_ok cluster connect --cluster-id "$cluster_id" --kubeconfig "$kc" --context real || return 1

  # A CA that did not sign the server's certificate.
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=other-ca \
    -keyout "$WORK/other-ca.key" -out "$WORK/other-ca.crt" 2>/dev/null
  kubeconfig_with "$kc" "    tokenFile: $WORK/sa-token" "certificate-authority: $WORK/other-ca.crt"
  expect_error "certificate" cluster connect --cluster-id "$cluster_id" --kubeconfig "$kc" --context real || return 1
  echo "    wrong CA: $(cat "$err")" >&2

  # A client certificate whose time is over.
  expired_cert
  kubeconfig_with "$kc" "    client-certificate: $pki/expired.crt
    client-key: $pki/expired.key"
  expect_error "the client certificate expired at 2020-01-02" cluster connect --cluster-id "$cluster_id" --kubeconfig "$kc" --context real || return 1
  echo "    expired certificate: $(cat "$err")" >&2
}

# expired_cert: $pki/expired.crt, an admin's certificate that was valid for a day in 2020.
expired_cert() {
  local dir=$WORK/expired-ca
  mkdir -p "$dir"
  : >"$dir/index.txt"
  echo 01 >"$dir/serial"
  cat >"$dir/ca.cnf" <<EOF
[ca]
default_ca = test
[test]
dir = $dir
database = $dir/index.txt
serial = $dir/serial
new_certs_dir = $dir
default_md = sha256
policy = anything
copy_extensions = none
[anything]
commonName = supplied
organizationName = optional
EOF
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -subj "/O=system:masters/CN=expired-admin" -keyout "$pki/expired.key" \
    -out "$pki/expired.csr" 2>/dev/null
  openssl ca -batch -config "$dir/ca.cnf" -cert "$pki/ca.crt" -keyfile "$pki/ca.key" \
    -startdate 20200101000000Z -enddate 20200102000000Z -in "$pki/expired.csr" \
    -out "$pki/expired.crt" >/dev/null 2>&1
}

# --- a user the cluster's RBAC limits ------------------------------------------------------------------------
case_rbac_limited() {
  # The operator was uninstalled just before.
  ! exists namespace/jelbo-system || problem "jelbo-system is there already" || return 1
  cert limited "/CN=limited-installer"
  # Everything in namespaces, but no cluster roles and no bindings of them.
  kubectl create clusterrole limited-installer --verb='*' \
    --resource=namespaces,serviceaccounts,secrets,configmaps,services,deployments.apps,roles.rbac.authorization.k8s.io,rolebindings.rbac.authorization.k8s.io,networkpolicies.networking.k8s.io \
    >/dev/null
  kubectl create clusterrolebinding limited-installer --clusterrole=limited-installer \
    --user=limited-installer >/dev/null
  kubeconfig "$WORK/limited.kubeconfig" limited
  local before
  before=$(kubectl get namespaces -o name | sort)
  expect_error "clusterroles" cluster connect --cluster-id "$cluster_id" \
    --kubeconfig "$WORK/limited.kubeconfig" || return 1
  echo "    limited user: $(cat "$err")" >&2
  [ "$(kubectl get namespaces -o name | sort)" = "$before" ] ||
    problem "the failed install left a namespace behind" || return 1
  ! exists namespace/jelbo-system || problem "the failed install made jelbo-system"
}

# An unreachable cluster is found out before the platform hears of it.
case_create_unreachable() {
  cat >"$WORK/unreachable.kubeconfig" <<EOF
apiVersion: v1
kind: Config
current-context: c
clusters:
- name: x
  cluster: {server: "https://127.0.0.1:1", certificate-authority: $pki/ca.crt}
contexts:
- name: c
  context: {cluster: x, user: u}
users:
- name: u
  user: {tokenFile: $WORK/sa-token}
EOF
  expect_error "nothing was registered or changed" cluster connect --create --name unreachable \
    --kubeconfig "$WORK/unreachable.kubeconfig" || return 1
  echo "    unreachable: $(cat "$err")" >&2
  [ ! -s "$out" ] || problem "it printed a registration" || return 1
  expect_ok clusters -o json || return 1
  ! grep -q '"unreachable"' "$out" || problem "the cluster was registered"
}

# A user who may change NetworkPolicies but not make them: the agents install stops before the
# runtime token is made and before anything is applied, naming the right it lacks.
case_agents_rbac_limited() {
  cert agents-limited "/CN=agents-limited"
  kubectl create clusterrole agents-limited --verb='*' \
    --resource=namespaces,serviceaccounts,secrets,configmaps,services,deployments.apps >/dev/null
  kubectl create clusterrole agents-limited-policies --verb=get,patch \
    --resource=networkpolicies.networking.k8s.io >/dev/null
  local role
  for role in agents-limited agents-limited-policies; do
    kubectl create clusterrolebinding "$role" --clusterrole="$role" --user=agents-limited >/dev/null
  done
  kubeconfig "$WORK/agents-limited.kubeconfig" agents-limited
  expect_ok agents status --cluster real-one -o json || return 1
  local runtimes_before
  runtimes_before=$(cat "$out")
  expect_error "NetworkPolicy/jelbo-agent-default-deny: the user may not create networkpolicies.networking.k8s.io in namespace jelbo-agents" \
    agents enable --cluster real-one --no-model-key --no-wait \
    --kubeconfig "$WORK/agents-limited.kubeconfig" || return 1
  echo "    limited agents user: $(cat "$err")" >&2
  ! exists namespace/jelbo-agents || problem "the failed install made jelbo-agents" || return 1
  expect_ok agents status --cluster real-one -o json || return 1
  [ "$(cat "$out")" = "$runtimes_before" ] || problem "the failed install made a runtime token"
}

run_cases() {
  local wanted=("$@") name last
  ((${#wanted[@]})) && last=${wanted[-1]}
  export JELBO_IMAGE_NAMESPACE=jelbo.test JELBO_GATEWAY_URL=https://gateway.jelbo.test
  export MODEL_KEY=model-key-for-the-test
  unset JELBO_API_URL JELBO_TOKEN
  "$DOUBLE_BIN" --port-file "$WORK/platform.port" >"$logs/platform-double.log" 2>&1 &
  wait_for "the platform double" 20 test -s "$WORK/platform.port"
  export JELBO_API_URL=http://127.0.0.1:$(cat "$WORK/platform.port") JELBO_TOKEN=jlb_test_token
  export JELBO_CONFIG_DIR=$WORK/jelbo-config HOME=$WORK/home
  mkdir -p "$HOME"
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null |
    openssl pkey -pubout >"$WORK/pinned.pem" 2>/dev/null
  openssl genpkey -algorithm ED25519 2>/dev/null | openssl pkey -pubout >>"$WORK/pinned.pem" 2>/dev/null

  for name in "${cases[@]}"; do
    local t=$SECONDS
    if "case_$name"; then
      echo "kube-test: ok   $name ($((SECONDS - t)) s)" >&2
    else
      echo "kube-test: FAIL $name ($((SECONDS - t)) s)" >&2
      failures=$((failures + 1))
    fi
    [ "$name" = "${last:-}" ] && break
  done
  ((failures == 0)) || fail "$failures case(s) failed"
}
