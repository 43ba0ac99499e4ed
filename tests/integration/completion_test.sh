#!/usr/bin/env bash
# Completion as a person gets it: Tab pressed in real bash and zsh sessions (in tmux),
# on the installed program and through kubectl's own completion of plugins, which runs
# the kubectl_complete-kestrel installed beside it.
set -euo pipefail
source "$(dirname "$0")/testlib.sh" "$@"
isolate_home

for tool in tmux zsh kubectl; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/install-deps.sh)"; exit 0; }
done
bash_completion=/usr/share/bash-completion/bash_completion
[[ -r $bash_completion ]] || { echo "SKIP: bash-completion is not installed (scripts/install-deps.sh)"; exit 0; }

cmake --install "$(dirname "$bin")" --prefix "$work/prefix" >/dev/null
prefix_bin="$work/prefix/bin"
if [[ -x "$prefix_bin/kubectl_complete-kestrel" ]]; then
  ok "kubectl_complete-kestrel is installed beside the program"
else
  fail "no executable kubectl_complete-kestrel in $prefix_bin"
fi
export PATH="$prefix_bin:$PATH"

# The default login configuration has three clusters; the third has two methods.
cluster() {  # NAME METHODS_YAML
  printf 'apiVersion: authentication.kestrel.dev/v2alpha1\nkind: ClientConfig\nspec:\n  name: %s\n' "$1"
  printf '  server: https://%s.example:6443\n  authentication:\n%s\n' "$1" "$2"
}
ldap='  - name: corp-ldap
    ldap:
      host: ldap.example:636'
oidc='  - name: corp-oidc
    oidc:
      clientID: kubectl
      issuerURI: https://idp.example'
mkdir -p "$HOME/.config/halyard/kestrel"
{
  cluster alpha "$ldap"; echo "---"; cluster beta "$ldap"; echo "---"; cluster gamma "$oidc
$ldap"
} >"$HOME/.config/halyard/kestrel/kubectl-kestrel-config.yaml"
cat >"$work/central.yaml" <<'YAML'
configVersion: v1
kind: CentralizedLoginConfig
spec:
  gatehouseLoginURI: https://login.example:11001
  cluster:
  - name: east-prod
    server: https://east.example:443
  - name: west-prod
    server: https://west.example:443
YAML
mkdir -p "$work/files"
touch "$work/files/kubeconfig-two"
# status completes the clusters of the kubeconfig's contexts: the standard search's, or
# this file's when --kubeconfig names it.
printf 'contexts:\n- {name: a, context: {cluster: kube-east, user: u}}\n- {name: b, context: {cluster: kube-west, user: u}}\n' \
  >"$work/files/kubeconfig-one"
mkdir -p "$HOME/.kube"
cp "$work/files/kubeconfig-one" "$HOME/.kube/config"

# A URL given as --login-config must not be fetched: this listener records a connection.
port=$(free_port)
python3 - "$port" "$work/contacted" <<'PY' &
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(4)
conn, _ = s.accept()
open(sys.argv[2], "w").write("contacted\n")
PY
track $!

sock="$work/tmux.sock"
on_exit "tmux -S '$sock' kill-server 2>/dev/null"
cat >"$work/bashrc" <<RC
PS1='$ '
source $bash_completion
source <(kubectl completion bash)
source <(kubectl-kestrel completion bash)
bind 'set show-all-if-ambiguous on'
bind 'set bell-style none'
cd "$work/files"
RC
mkdir -p "$work/zdot"
cat >"$work/zdot/.zshrc" <<RC
PS1='%% '
unsetopt list_ambiguous
autoload -U compinit && compinit -u -d "$work/zcompdump"
source <(kubectl completion zsh)
source <(kubectl-kestrel completion zsh)
cd "$work/files"
RC

start_shell() {  # NAME COMMAND
  tmux -S "$sock" new-session -d -s "$1" -x 250 -y 50 "$2"
  wait_until 10 screen_has "$1" "$3"
}
screen() { tmux -S "$sock" capture-pane -p -J -t "$1"; }
screen_has() { [[ "$(screen "$1")" == *"$2"* ]]; }

# tab SHELL LINE WANT...: types LINE, presses Tab and waits until the screen shows
# every WANT (the completed line or the listed candidates); then clears the line.
tab() {
  local sh="$1" line="$2" want
  shift 2
  tmux -S "$sock" send-keys -t "$sh" C-l
  tmux -S "$sock" send-keys -t "$sh" -l "$line"
  tmux -S "$sock" send-keys -t "$sh" Tab
  local all=1
  for want in "$@"; do
    if ! wait_until 10 screen_has "$sh" "$want"; then all=0; fi
  done
  local shown
  shown=$(screen "$sh")
  if ((all)); then ok "$sh: [$line<Tab>] shows $*"; else fail "$sh: [$line<Tab>] should show: $*"; echo "$shown" | sed '/^$/d; s/^/  | /'; fi
  LAST_SCREEN="$shown"
  tmux -S "$sock" send-keys -t "$sh" C-u
  sleep 0.2
}
# no_tab SHELL LINE UNWANTED...: types LINE and presses Tab; after a moment, nothing UNWANTED is shown.
no_tab() {
  local sh="$1" line="$2" bad shown
  shift 2
  tmux -S "$sock" send-keys -t "$sh" C-l
  tmux -S "$sock" send-keys -t "$sh" -l "$line"
  tmux -S "$sock" send-keys -t "$sh" Tab
  sleep 1.5
  shown=$(screen "$sh")
  for bad in "$@"; do
    if [[ "$shown" == *"$bad"* ]]; then fail "$sh: [$line<Tab>] shows $bad"; echo "$shown" | sed '/^$/d; s/^/  | /'; return; fi
  done
  ok "$sh: [$line<Tab>] shows none of: $*"
  tmux -S "$sock" send-keys -t "$sh" C-u
  sleep 0.2
}

start_shell bash "env HOME='$HOME' PATH='$PATH' bash --noprofile --rcfile '$work/bashrc' -i" '$ '
start_shell zsh "env HOME='$HOME' PATH='$PATH' ZDOTDIR='$work/zdot' zsh -i" '% '

for sh in bash zsh; do
  # Through kubectl.
  tab "$sh" "kubectl kestrel " completion help login logout status version
  tab "$sh" "kubectl kestrel logi" "kubectl kestrel login "
  tab "$sh" "kubectl kestrel logout --cluster " alpha beta gamma
  tab "$sh" "kubectl kestrel login --" --cluster --dry-run --kubeconfig --login-config-cert --remote-bootstrap
  expect_not_in "$sh: hidden flags are not offered through kubectl" "$LAST_SCREEN" "--ldap-password"
  tab "$sh" "kubectl kestrel login --cluster " alpha beta gamma
  tab "$sh" "kubectl kestrel login --cluster g" "kubectl kestrel login --cluster gamma "
  tab "$sh" "kubectl kestrel login --login-config $work/central.yaml --cluster " east-prod west-prod
  tab "$sh" "kubectl kestrel login --cluster gamma --preferred-auth " corp-ldap corp-oidc
  tab "$sh" "kubectl kestrel login --kubeconfig kubeconfig-" kubeconfig-one kubeconfig-two
  tab "$sh" "kubectl kestrel status --cluster " kube-east kube-west
  tab "$sh" "kubectl kestrel status -o " "kubectl kestrel status -o json "

  # The program run directly.
  tab "$sh" "kubectl-kestrel " completion help login logout status version
  tab "$sh" "kubectl-kestrel login --remote-l" "kubectl-kestrel login --remote-login "
  tab "$sh" "kubectl-kestrel login --cluster " alpha beta gamma
  tab "$sh" "kubectl-kestrel login --cluster=b" "kubectl-kestrel login --cluster=beta "
  tab "$sh" "kubectl-kestrel login --login-config=$work/central.yaml --cluster w" "--cluster west-prod "
  tab "$sh" "kubectl-kestrel login --cluster beta --preferred-auth " "--preferred-auth corp-ldap "
  tab "$sh" "kubectl-kestrel login --login-config-cert kubeconfig-t" "--login-config-cert kubeconfig-two "
  tab "$sh" "kubectl-kestrel completion z" "kubectl-kestrel completion zsh "
  tab "$sh" "kubectl-kestrel status --kubeconfig kubeconfig-one --cluster kube-w" "--cluster kube-west "
  tab "$sh" "kubectl-kestrel status --output=j" "kubectl-kestrel status --output=json "

  # A URL gives no candidates, contacts nothing and prints no error.
  no_tab "$sh" "kubectl-kestrel login --login-config http://127.0.0.1:$port/c.yaml --cluster " alpha rror
  no_tab "$sh" "kubectl kestrel login --login-config http://127.0.0.1:$port/c.yaml --cluster " alpha rror
  no_tab "$sh" "kubectl-kestrel tok" "token"
done
if [[ -e "$work/contacted" ]]; then fail "completion connected to the login-config URL"; else ok "no URL was fetched"; fi

# Help through kubectl names the plugin as kubectl shows it.
tmux -S "$sock" send-keys -t bash C-l "kubectl kestrel login --help | head -4" Enter
wait_until 10 screen_has bash "Usage:" || true
expect_in "help through kubectl" "$(screen bash)" "  kubectl kestrel login [flags]"
expect_in "help run directly" "$(kubectl-kestrel login --help)" "  kubectl-kestrel login [flags]"

# The scripts of the other shells still parse where the shell is installed.
zsh -n <(kubectl-kestrel completion zsh) && ok "zsh script parses"
bash -n <(kubectl-kestrel completion bash) && ok "bash script parses"
if command -v fish >/dev/null; then kubectl-kestrel completion fish | fish --no-execute && ok "fish script parses"; fi

finish "all completion checks passed"
