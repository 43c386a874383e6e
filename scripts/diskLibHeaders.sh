#!/usr/bin/env bash
# Checks the disk library's one public header: callers outside lib/disklib
# include lib/disklib/diskLib.h only (the result codes of diskLibError.h also
# serve the modules below the library, and diskLibNfc.h is the NFC hand-down),
# and the headers diskLib.h gathers include none of the library's internal
# headers (*Int.h, the extents, the chain and links, the formats).
#   scripts/diskLibHeaders.sh
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
status=0

public="diskLib.h diskLibCheck.h diskLibCreate.h diskLibError.h diskLibFrame.h diskLibInfo.h
        diskLibSync.h diskLibTypes.h progress.h"
outsideAllowed="diskLib.h diskLibError.h diskLibNfc.h"

isIn() {
  local word="$1"; shift
  for w in $*; do [[ "$w" == "$word" ]] && return 0; done
  return 1
}

# 1. Callers outside the library.
while IFS=: read -r file line text; do
  header="${text#*lib/disklib/}"
  header="${header%%\"*}"
  if ! isIn "$header" "$outsideAllowed"; then
    echo "$file:$line: includes lib/disklib/$header; callers outside the library include lib/disklib/diskLib.h" >&2
    status=1
  fi
done < <(grep -rnE '#include "lib/disklib/[^"]+"' --include='*.cpp' --include='*.h' \
           apps bench fuzz install lib os platform test 2>/dev/null | grep -v '^lib/disklib/' || true)

# 2. The public headers stay public.
for h in $public; do
  while IFS=: read -r line text; do
    header="${text#*lib/disklib/}"
    header="${header%%\"*}"
    if ! isIn "$header" "$public"; then
      echo "lib/disklib/$h:$line: public header includes internal lib/disklib/$header" >&2
      status=1
    fi
  done < <(grep -nE '#include "lib/disklib/[^"]+"' "lib/disklib/$h" || true)
done

if [[ $status -eq 0 ]]; then
  echo "diskLibHeaders: callers outside lib/disklib include its public header only"
fi
exit $status
