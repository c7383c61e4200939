#!/usr/bin/env bash
# Checks the lock annotations (vq/thread_annotations.h) of the call-center
# library, the client library and the message center with Clang's
# thread-safety analysis, for the Windows target against the mingw-w64
# headers. Compiles only (-fsyntax-only); exits non-zero at the first
# finding, so that scripts/test.sh fails with it.
#   VQ_CLANGXX  the compiler (default clang++)
set -euo pipefail
cd "$(dirname "$0")/.."

cxx=${VQ_CLANGXX:-clang++}
gcc_cxx=$(ls -d /usr/lib/gcc/i686-w64-mingw32/*-posix/include/c++ | sort -V | tail -n 1)
flags=(--target=i686-w64-mingw32 -std=c++17 -fsyntax-only -Wthread-safety -Wthread-safety-beta
  -Werror=thread-safety -Werror=thread-safety-beta -Wno-unknown-attributes
  -nostdinc++ -isystem "$gcc_cxx" -isystem "$gcc_cxx/i686-w64-mingw32"
  -DWIN32_LEAN_AND_MEAN -DNOMINMAX -D_WIN32_WINNT=0x0601 -DRELAYHUB_BUILD
  -Iinclude -I. -Istandins/common -Istandins/relayhub -Iclient -Imsgcenter -Iprotocol)

# The Windows variants of each folder's files (not the *_posix / *_none ones).
mapfile -t sources < <(ls standins/relayhub/*.cpp client/*.cpp msgcenter/*.cpp |
  grep -v -e '_posix\.cpp$' -e '_none\.cpp$')
status=0
for source in "${sources[@]}"; do
  "$cxx" "${flags[@]}" "$source" || status=1
done
if [ "$status" -ne 0 ]; then
  echo "thread-safety: the lock rules above do not hold" >&2
fi
exit $status
