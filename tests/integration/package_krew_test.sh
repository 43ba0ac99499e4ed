#!/usr/bin/env bash
# The krew release archive and its plugin manifest, made by cpack from the build tree that
# holds the binary: the manifest checked field by field against krew's manifest format
# (its validation rules: apiVersion, kind, a safe name equal to the file's, a "v"-led
# semantic version, a one-line shortDescription, platforms with an os/arch selector, a uri,
# a lower-case hex sha256 that is the archive's, bin, and files with from and to); then the
# archive installed by hand the way krew lays plugins out (~/.krew/store/NAME/VERSION/,
# ~/.krew/bin/kubectl-NAME linked to the bin) and found by kubectl. krew itself is not run.
set -euo pipefail
source "$(dirname "$0")/testlib.sh" "$@"
isolate_home
build=$(dirname "$bin")
py=python3
python3 -c 'import yaml' 2>/dev/null || py=/usr/bin/python3

# pack DIR [cpack args...]: the archive and manifest into DIR; cpack's output on failure.
pack() {
  local dir="$1"; shift
  cpack --config "$build/CPackConfig.cmake" -G TGZ -B "$dir" "$@" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; return 1; }
}

pack "$work/pkg"
manifest="$work/pkg/plugins/kestrel.yaml"
archives=("$work"/pkg/*.tar.gz)
archive="${archives[0]}"
if [[ ${#archives[@]} -ne 1 || ! -f "$archive" || ! -f "$manifest" ]]; then
  fail "cpack made no single archive and manifest: $(ls -R "$work/pkg" | head -20)"
  finish "-"
fi

version=$("$bin" version | sed -n 's/^Current Version: //p')
case "$(uname -m)" in
  x86_64) arch=amd64 ;;
  aarch64) arch=arm64 ;;
  *) arch=$(uname -m) ;;
esac

# Field by field; each problem printed on a line of its own.
problems=$("$py" - "$manifest" "$archive" "$version" "$arch" <<'PY'
import hashlib, os, re, sys, urllib.parse, urllib.request, yaml
path, archive, version, arch = sys.argv[1:]
doc = yaml.safe_load(open(path))
out = []
def check(cond, what):
    if not cond: out.append(what)
def keys_within(d, allowed, where):
    # krew ignores keys it does not know, so a misspelt one would vanish silently.
    extra = set(d) - set(allowed)
    check(not extra, f"{where}: keys krew does not know: {sorted(extra)}")

check(isinstance(doc, dict), "the manifest is not a mapping")
keys_within(doc, ["apiVersion", "kind", "metadata", "spec"], "top level")
check(doc.get("apiVersion") == "krew.googlecontainertools.github.com/v1alpha2", f"apiVersion {doc.get('apiVersion')!r}")
check(doc.get("kind") == "Plugin", f"kind {doc.get('kind')!r}")
name = (doc.get("metadata") or {}).get("name")
check(isinstance(name, str) and re.fullmatch(r"[\w-]+", name), f"metadata.name {name!r} is not a safe plugin name")
check(name + ".yaml" == os.path.basename(path), f"metadata.name {name!r} is not the file's name")
check(name == "kestrel", f"metadata.name {name!r}: kubectl runs the plugin as `kubectl kestrel`")

spec = doc.get("spec") or {}
keys_within(spec, ["version", "homepage", "shortDescription", "description", "caveats", "platforms"], "spec")
v = spec.get("version")
semver = r"v(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?"
check(isinstance(v, str) and re.fullmatch(semver, v), f"spec.version {v!r} is not a v-led semantic version")
check(v == version, f"spec.version {v!r} is not the program's version {version!r}")
sd = spec.get("shortDescription")
check(isinstance(sd, str) and sd.strip() and not re.search(r"[\r\n]", sd), f"spec.shortDescription {sd!r}")
check(isinstance(spec.get("description"), str) and spec["description"].strip(), "spec.description is empty")
hp = spec.get("homepage")
check(isinstance(hp, str) and re.match(r"https://[^\s/]+", hp), f"spec.homepage {hp!r} is not an https URL")

platforms = spec.get("platforms")
check(isinstance(platforms, list) and len(platforms) == 1, f"spec.platforms: want one entry, got {platforms!r}")
digest = hashlib.sha256(open(archive, "rb").read()).hexdigest()
for p in platforms or []:
    keys_within(p, ["selector", "uri", "sha256", "bin", "files"], "platform")
    sel = p.get("selector")
    check(isinstance(sel, dict) and set(sel) == {"matchLabels"}, f"selector {sel!r}: want matchLabels alone")
    labels = (sel or {}).get("matchLabels")
    check(labels == {"os": "linux", "arch": arch}, f"matchLabels {labels!r}: want os linux, arch {arch}")
    sha = p.get("sha256")
    check(isinstance(sha, str) and re.fullmatch(r"[a-f0-9]{64}", sha), f"sha256 {sha!r} is not lower-case hex")
    check(sha == digest, f"sha256 {sha!r} is not the archive's {digest}")
    uri = p.get("uri")
    want_uri = "file://" + urllib.request.pathname2url(os.path.abspath(archive))
    check(uri == want_uri, f"uri {uri!r}: want {want_uri!r}")
    check(p.get("bin") == "kubectl-kestrel", f"bin {p.get('bin')!r}")
    files = p.get("files")
    check(isinstance(files, list) and files, "files: krew takes a missing list, never an empty one")
    for f in files or []:
        check(isinstance(f, dict) and set(f) == {"from", "to"} and all(isinstance(x, str) and x for x in f.values()),
              f"files entry {f!r}: want from and to")
print("\n".join(out))
PY
)
if [[ -z "$problems" ]]; then
  ok "the manifest follows krew's format, names this version and this machine, and its sha256 is the archive's"
else
  while IFS= read -r p; do fail "manifest: $p"; done <<<"$problems"
fi

# The archive: the program, stripped, and the license and README at its root.
expect_eq "the archive holds the program, LICENSE and README.md at its root" \
  "$(tar -tzf "$archive" | LC_ALL=C sort | tr '\n' ' ')" "LICENSE README.md kubectl-kestrel "
mkdir "$work/unpacked"
tar -xzf "$archive" -C "$work/unpacked"
if readelf -S "$work/unpacked/kubectl-kestrel" | grep -qE '\.symtab|\.debug_'; then
  fail "the archive's program keeps symbols or debug sections"
fi
cmp -s "$work/unpacked/LICENSE" "$here/../../LICENSE" || fail "the archive's LICENSE is not the repository's"

# A release URL puts the archive's name under it, with {version} filled in; anything but
# https:// or file:// is refused.
pack "$work/release" -D "CPACK_KESTREL_RELEASE_URL=https://downloads.example.test/kestrel/{version}/"
expect_in "the uri follows the release URL" "$(grep 'uri:' "$work/release/plugins/kestrel.yaml")" \
  "uri: \"https://downloads.example.test/kestrel/$version/$(basename "$archive")\""
if pack "$work/plain" -D "CPACK_KESTREL_RELEASE_URL=http://downloads.example.test/kestrel" >/dev/null; then
  fail "an http:// release URL was taken"
else
  ok "an http:// release URL is refused"
fi

# Installed as krew installs: the archive unpacked, the manifest's file operations done
# into the store's version directory, and the bin linked from krew's bin directory.
store="$HOME/.krew/store/kestrel/$version"
mkdir -p "$store" "$HOME/.krew/bin"
"$py" - "$manifest" "$work/unpacked" "$store" "$HOME/.krew/bin" <<'PY'
import glob, os, shutil, sys, yaml
manifest, unpacked, store, bindir = sys.argv[1:]
doc = yaml.safe_load(open(manifest))
p = doc["spec"]["platforms"][0]
for op in p.get("files") or [{"from": "*", "to": "."}]:
    for src in glob.glob(os.path.join(unpacked, op["from"])):
        dst = os.path.join(store, op["to"], os.path.basename(src))
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.move(src, dst)
target = os.path.realpath(os.path.join(store, p["bin"]))
assert target.startswith(os.path.realpath(store) + os.sep), "bin leaves the install directory"
os.symlink(target, os.path.join(bindir, "kubectl-" + doc["metadata"]["name"].replace("-", "_")))
PY
expect_eq "the store holds the manifest's files" "$(LC_ALL=C ls "$store" | tr '\n' ' ')" "LICENSE README.md kubectl-kestrel "
PATH="$HOME/.krew/bin:$PATH"
expect_in "kubectl lists the plugin in krew's bin directory" "$(kubectl plugin list 2>/dev/null || true)" \
  "$HOME/.krew/bin/kubectl-kestrel"
expect_eq "kubectl kestrel version runs the installed plugin" "$(kubectl kestrel version | sed -n 1p)" \
  "Current Version: $version"

finish "the krew archive and manifest install the way krew installs them"
