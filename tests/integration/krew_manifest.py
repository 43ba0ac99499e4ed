"""Checks a krew plugin manifest field by field against krew's manifest format (its
validation rules: apiVersion, kind, a safe name equal to the file's, a "v"-led semantic
version, a one-line shortDescription, platforms with an os/arch selector, a uri, a
lower-case hex sha256 that is the archive's, bin, and files with from and to) and against
the archives it must list: exactly one platform entry for each, in the order given.

    krew_manifest.py MANIFEST VERSION ARCH=ARCHIVE [ARCH=ARCHIVE...]

Each problem is printed on a line of its own; no output means none. A platform's uri is
its archive as a file:// URL, or an https:// URL that ends with the archive's name.
"""
import hashlib
import os
import re
import sys
import urllib.request

import yaml


def problems(path, version, expected):
    doc = yaml.safe_load(open(path))
    out = []

    def check(cond, what):
        if not cond:
            out.append(what)

    def keys_within(d, allowed, where):
        # krew ignores keys it does not know, so a misspelt one would vanish silently.
        extra = set(d) - set(allowed)
        check(not extra, f"{where}: keys krew does not know: {sorted(extra)}")

    check(isinstance(doc, dict), "the manifest is not a mapping")
    if not isinstance(doc, dict):
        return out
    keys_within(doc, ["apiVersion", "kind", "metadata", "spec"], "top level")
    check(doc.get("apiVersion") == "krew.googlecontainertools.github.com/v1alpha2", f"apiVersion {doc.get('apiVersion')!r}")
    check(doc.get("kind") == "Plugin", f"kind {doc.get('kind')!r}")
    name = (doc.get("metadata") or {}).get("name")
    check(isinstance(name, str) and re.fullmatch(r"[\w-]+", name), f"metadata.name {name!r} is not a safe plugin name")
    check(f"{name}.yaml" == os.path.basename(path), f"metadata.name {name!r} is not the file's name")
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
    check(isinstance(platforms, list) and len(platforms) == len(expected),
          f"spec.platforms: want {len(expected)} entries, got {platforms!r}")
    for p, (arch, archive) in zip(platforms or [], expected):
        where = f"platform linux/{arch}"
        keys_within(p, ["selector", "uri", "sha256", "bin", "files"], where)
        sel = p.get("selector")
        check(isinstance(sel, dict) and set(sel) == {"matchLabels"}, f"{where}: selector {sel!r}: want matchLabels alone")
        labels = (sel or {}).get("matchLabels")
        check(labels == {"os": "linux", "arch": arch}, f"{where}: matchLabels {labels!r}: want os linux, arch {arch}")
        sha = p.get("sha256")
        digest = hashlib.sha256(open(archive, "rb").read()).hexdigest()
        check(isinstance(sha, str) and re.fullmatch(r"[a-f0-9]{64}", sha), f"{where}: sha256 {sha!r} is not lower-case hex")
        check(sha == digest, f"{where}: sha256 {sha!r} is not its archive's {digest}")
        uri = p.get("uri")
        file_uri = "file://" + urllib.request.pathname2url(os.path.abspath(archive))
        published = isinstance(uri, str) and uri.startswith("https://") and uri.endswith("/" + os.path.basename(archive))
        check(uri == file_uri or published, f"{where}: uri {uri!r}: want {file_uri!r} or its https:// release")
        check(p.get("bin") == "kubectl-kestrel", f"{where}: bin {p.get('bin')!r}")
        files = p.get("files")
        check(isinstance(files, list) and files, f"{where}: files: krew takes a missing list, never an empty one")
        for f in files or []:
            check(isinstance(f, dict) and set(f) == {"from", "to"} and all(isinstance(x, str) and x for x in f.values()),
                  f"{where}: files entry {f!r}: want from and to")
    return out


if __name__ == "__main__":
    manifest, version, *pairs = sys.argv[1:]
    print("\n".join(problems(manifest, version, [tuple(pair.split("=", 1)) for pair in pairs])))
