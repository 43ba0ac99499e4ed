#!/usr/bin/env bash
# The bash completion script, sourced into a real bash and asked for completions the
# way bash asks when a person presses Tab.
set -euo pipefail
source "$(dirname "$0")/testlib.sh" "$@"
prog=kubectl-kestrel
dir="$work"
ln -s "$bin" "$dir/$prog"
PATH="$dir:$PATH"

# shellcheck disable=SC1090
source <("$prog" completion bash)

# complete LINE... -> prints the candidates, one per line, sorted
complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="${COMP_WORDS[*]}"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  local fn
  fn=$(complete -p "$prog" | sed -E 's/.*-F ([^ ]+).*/\1/')
  "$fn" "$prog" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]:-}"
  printf '%s\n' "${COMPREPLY[@]}" | sort
}

expect() {
  local want="$1"; shift
  local got
  got=$(complete_words "$@" | tr '\n' ' ' | sed 's/ $//')
  if [[ "$got" != "$want" ]]; then
    fail "completing [$*]: want [$want], got [$got]"
  else
    ok "[$*] -> [$got]"
  fi
}

expect "completion help login version" "$prog" ""
expect "login" "$prog" "lo"
expect "version" "$prog" "v"
expect "" "$prog" "token"        # hidden commands are not offered
expect "--cluster" "$prog" login --clu
expect "--remote-bootstrap --remote-login" "$prog" login --remote
expect "" "$prog" login --ldap     # hidden flags are not offered
expect "--help" "$prog" version --
expect "bash fish powershell zsh" "$prog" completion ""
expect "login" "$prog" help lo

# After a flag that takes a value, files are offered.
touch "$dir/kubeconfig-a" "$dir/kubeconfig-b"
expect "$dir/kubeconfig-a $dir/kubeconfig-b" "$prog" login --kubeconfig "$dir/kubeconfig-"

if command -v zsh >/dev/null; then zsh -n <("$prog" completion zsh) && ok "zsh script parses"; fi
if command -v fish >/dev/null; then "$prog" completion fish | fish --no-execute && ok "fish script parses"; fi

finish "all completion checks passed"
