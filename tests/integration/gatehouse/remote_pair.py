#!/usr/bin/env python3
"""Two machines of one login, wired together as a person would: the first runs
`login --remote-login` and prints a command for a machine with a browser; the second
runs that command (`login --remote-bootstrap URL`), answers its question, signs in in
the browser and prints a code; the person copies the code back to the first, which
finishes the login.

usage: remote_pair.py BINARY ANSWER -- FIRST_ARGS... -- SECOND_ARGS...
The second machine's command gets "--remote-bootstrap URL" appended. ANSWER is what
the person types at the second machine's question (e.g. "Yes \\n"). Prints, as JSON,
both machines' output and statuses and the bootstrap URL.
"""
import json
import re
import subprocess
import sys


def main():
    binary, answer = sys.argv[1], sys.argv[2].encode().decode("unicode_escape")
    rest = sys.argv[4:]
    split = rest.index("--")
    first_args, second_args = rest[:split], rest[split + 1:]
    first = subprocess.Popen([binary, *first_args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
    shown, url = "", None
    for line in first.stdout:
        shown += line
        m = re.search(r'--remote-bootstrap="([^"]+)"', line)
        if m:
            url = m.group(1)
        if line.startswith("Enter the output of the above command:"):
            break
    result = {"first_prompt": shown, "url": url}
    if url is None:
        first.kill()
        result["first_rest"], result["first_status"] = first.communicate(timeout=10)[0], first.returncode
        print(json.dumps(result))
        return
    second = subprocess.run([binary, *second_args, "--remote-bootstrap", url], input=answer,
                            capture_output=True, text=True, timeout=60)
    result.update(second_out=second.stdout, second_err=second.stderr, second_status=second.returncode)
    lines = [l for l in second.stdout.splitlines() if l.strip()]
    code = lines[-1] if second.returncode == 0 and lines else ""
    try:
        out, _ = first.communicate(code + "\n", timeout=60)
    except subprocess.TimeoutExpired:
        first.kill()
        out = first.communicate()[0]
    result.update(first_rest=out, first_status=first.returncode, code=code)
    print(json.dumps(result))


main()
