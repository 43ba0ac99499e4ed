#!/usr/bin/env bash
# Kubeconfig entries that outlive an upgrade. Installed as krew lays a plugin out
# (~/.krew/bin/kubectl-kestrel linked to ~/.krew/store/kestrel/VERSION/kubectl-kestrel),
# `kubectl kestrel login` writes an exec entry; then an upgrade as krew does it (a new
# version directory, the link moved, the old directory removed), and kubectl keeps
# working with the same kubeconfig, through a refresh that rewrites the entry. The same
# for the program run by its name on PATH, and for a Homebrew-style relative link.
set -uo pipefail
source "$(dirname "$0")/testlib.sh" "$@"
source "$here/peers_lib.sh"
source "$here/oidc_login/lib.sh"
[[ -d "$here/node_modules/oidc-provider" ]] || { echo "run npm ci in $here first"; exit 1; }

isolate_home
port=$(free_port)
cb="http://127.0.0.1:$port/callback"
# Tokens live 30 s, so kubectl's first call after the upgrade makes `token` refresh.
start_login_peers "[{\"client_id\": \"rs\", \"client_secret\": \"rs-secret-0123456789abcdef0123456789abcdef\", \"redirect_uris\": [\"$cb\"]}]" 30 \
  || exit 1
login_config "$work/login.yaml" c1 "$(oidc_method rs "$cb" true)"

store="$HOME/.krew/store/kestrel"
link="$HOME/.krew/bin/kubectl-kestrel"
# install VERSION: the program in krew's store under VERSION, the link on PATH moved to
# it and every other version removed, as `kubectl krew install/upgrade` leaves them.
install() {
  mkdir -p "$store/$1" "$(dirname "$link")"
  cp "$bin" "$store/$1/kubectl-kestrel"
  ln -sfn "$store/$1/kubectl-kestrel" "$link"
  find "$store" -mindepth 1 -maxdepth 1 ! -name "$1" -exec rm -rf {} +
}
command_of() {  # KUBECONFIG USER
  kubectl --kubeconfig "$1" config view --raw -o jsonpath="{.users[?(@.name==\"$2\")].user.exec.command}"
}
id_token_of() {
  kubectl --kubeconfig "$1" config view --raw -o jsonpath="{.users[?(@.name==\"$2\")].user.exec.args}" |
    tr -d '[]"' | tr ',' '\n' | sed -n 's/^--id-token=//p'
}
install v1.5.1
export PATH="$HOME/.krew/bin:$work/bin:$PATH"

# 1. As a kubectl plugin: kubectl runs it by the path it found on PATH, the link.
kc="$work/kubeconfig"
timeout 120 kubectl kestrel login --login-config "$work/login.yaml" --cluster c1 --kubeconfig "$kc" \
  >"$work/login.out" 2>"$work/login.err" || { fail "kubectl kestrel login"; cat "$work/login.out" "$work/login.err"; }
user=c1-kestrel-default-user
expect_eq "the exec entry names the link on PATH" "$(command_of "$kc" "$user")" "$link"
id0=$(id_token_of "$kc" "$user")

install v1.5.2
[[ ! -e "$store/v1.5.1" ]] && ok "the old version is gone" || fail "v1.5.1 still there"
out=$(kubectl --kubeconfig "$kc" get --raw /x 2>&1)
expect_eq "kubectl works after the upgrade" "$out" '{"ok": true}'
id1=$(id_token_of "$kc" "$user")
[[ -n "$id1" && "$id1" != "$id0" ]] && ok "the call refreshed and rewrote the entry" || fail "no refresh happened"
expect_eq "the refresh kept the link as the command" "$(command_of "$kc" "$user")" "$link"

# 2. Run directly by its name: the shell found it on PATH.
kc2="$work/kubeconfig2"
timeout 120 kubectl-kestrel login --login-config "$work/login.yaml" --cluster c1 --kubeconfig "$kc2" \
  >"$work/login2.out" 2>"$work/login2.err" || { fail "kubectl-kestrel login"; cat "$work/login2.out" "$work/login2.err"; }
expect_eq "run by name: the entry names the link on PATH" "$(command_of "$kc2" "$user")" "$link"
install v1.6.0
expect_eq "and works after the next upgrade" "$(kubectl --kubeconfig "$kc2" get --raw /x 2>&1)" '{"ok": true}'

# A command the person wrote as a bare name stays one through a refresh: it still
# leads to this program.
sed -i "s|command: $link\$|command: kubectl-kestrel|" "$kc2"
expect_eq "the entry edited by hand" "$(command_of "$kc2" "$user")" kubectl-kestrel
id2=$(id_token_of "$kc2" "$user")
expect_eq "a bare command works" "$(kubectl --kubeconfig "$kc2" get --raw /x 2>&1)" '{"ok": true}'
[[ "$(id_token_of "$kc2" "$user")" != "$id2" ]] && ok "that call refreshed" || fail "no refresh with the bare command"
expect_eq "the refresh kept the bare command" "$(command_of "$kc2" "$user")" kubectl-kestrel

# 3. Homebrew: PREFIX/bin/kubectl-kestrel -> ../Cellar/kestrel/VERSION/bin/kubectl-kestrel.
brew="$work/brew"
mkdir -p "$brew/Cellar/kestrel/1.5.1/bin" "$brew/bin"
cp "$bin" "$brew/Cellar/kestrel/1.5.1/bin/kubectl-kestrel"
ln -s ../Cellar/kestrel/1.5.1/bin/kubectl-kestrel "$brew/bin/kubectl-kestrel"
kc3="$work/kubeconfig3"
PATH="$brew/bin:$PATH" timeout 120 kubectl kestrel login --login-config "$work/login.yaml" --cluster c1 \
  --kubeconfig "$kc3" >"$work/login3.out" 2>"$work/login3.err" || { fail "brew login"; cat "$work/login3.err"; }
expect_eq "Homebrew layout: the entry names PREFIX/bin" "$(command_of "$kc3" "$user")" "$brew/bin/kubectl-kestrel"
mkdir -p "$brew/Cellar/kestrel/1.6.0/bin"
cp "$bin" "$brew/Cellar/kestrel/1.6.0/bin/kubectl-kestrel"
ln -sfn ../Cellar/kestrel/1.6.0/bin/kubectl-kestrel "$brew/bin/kubectl-kestrel"
rm -rf "$brew/Cellar/kestrel/1.5.1"
expect_eq "and works after brew upgrade" "$(kubectl --kubeconfig "$kc3" get --raw /x 2>&1)" '{"ok": true}'

finish "kubeconfig entries survive upgrades"
