# Sourced by the scripts that build or run the Windows tree:
#   . scripts/wine-server.sh TREE
# Runs one wine server for the tree's own Wine prefix (TREE/wine, as
# cmake/x86_64-w64-mingw32.cmake names it) until the sourcing shell exits, started with
# nothing of ours attached: Wine's services inherit the descriptors of the first Windows
# program of a prefix, and a server kept alive keeps each start at a fraction of a second
# instead of its three-second linger. The first use of a prefix creates it (about 15 s).
# It is stopped when the shell exits; a shell that is killed leaves it a minute at most.
export WINEDEBUG=-all
WINEPREFIX="$(cd "$1" && pwd)/wine"
export WINEPREFIX
wineserver -p 60 </dev/null >/dev/null 2>&1 &
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
trap 'wineserver -k </dev/null >/dev/null 2>&1 || true' EXIT
