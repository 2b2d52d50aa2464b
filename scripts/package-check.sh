#!/usr/bin/env bash
# Builds the Debian package from a release build folder and proves it without touching the
# system: dpkg installs it into a scratch root (dpkg -x when that is refused), the programs
# run from PATH there and build a special updater, the manual pages render without
# warnings, the bash completion completes, and every subcommand and option the programs
# know is in their manual page and in the completion.
# Usage: scripts/package-check.sh [BUILD_DIR]   (default build; the .deb stays in BUILD_DIR/package)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD="${1:-build}"
fail() {
  echo "package-check: $*" >&2
  exit 1
}
[ -f "$BUILD/CPackConfig.cmake" ] || fail "$BUILD is not a configured build folder"

SCRATCH="$(mktemp -d)"
trap 'rm -rf "$SCRATCH"' EXIT
chmod 755 "$SCRATCH" # man drops its privileges when run as root
ROOT="$SCRATCH/root"

build_package() {
  rm -f "$BUILD"/package/*.deb
  cpack --config "$BUILD/CPackConfig.cmake" -G DEB -B "$BUILD/package" >"$SCRATCH/cpack.log" 2>&1 ||
    { cat "$SCRATCH/cpack.log" >&2; fail "cpack failed"; }
  local debs=("$BUILD"/package/*.deb)
  if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then fail "expected one .deb in $BUILD/package"; fi
  DEB="${debs[0]}"
  echo "package-check: built $DEB"
}

# Name, maintainer, and dependencies that dpkg-shlibdeps found and this system knows.
check_control() {
  [ "$(dpkg-deb -f "$DEB" Package)" = zazedura ] || fail "package name is not zazedura"
  [ -n "$(dpkg-deb -f "$DEB" Maintainer)" ] || fail "no maintainer line"
  local depends
  depends="$(dpkg-deb -f "$DEB" Depends)"
  [[ "$depends" == *libc6* ]] || fail "dependencies not computed: '$depends'"
  local dependency name
  IFS=',' read -ra dependencies <<<"$depends"
  for dependency in "${dependencies[@]}"; do
    name="$(echo "$dependency" | sed -E 's/^ *([^ (|]+).*/\1/')"
    dpkg-query -W "$name" >/dev/null 2>&1 || fail "dependency $name is not a known package"
  done
  echo "package-check: Depends: $depends"
}

install_into_scratch_root() {
  mkdir -p "$ROOT/var/lib/dpkg/info" "$ROOT/var/lib/dpkg/updates"
  touch "$ROOT/var/lib/dpkg/status" "$ROOT/var/lib/dpkg/available"
  # The scratch root's package database is empty: its dependencies are checked above.
  if dpkg --root="$ROOT" --force-not-root --force-depends --log=/dev/null -i "$DEB" \
    >"$SCRATCH/dpkg.log" 2>&1; then
    [ "$(dpkg-query --root="$ROOT" -W -f='${Status}' zazedura)" = "install ok installed" ] ||
      fail "dpkg does not list zazedura as installed in the scratch root"
    echo "package-check: dpkg -i into $ROOT"
  else
    cat "$SCRATCH/dpkg.log" >&2
    echo "package-check: dpkg -i refused here; unpacking with dpkg -x" >&2
    dpkg -x "$DEB" "$ROOT"
  fi
}

check_programs() {
  local version program found
  version="$(dpkg-deb -f "$DEB" Version)"
  for program in zazedura-cli zazedura-unit; do
    found="$(export PATH="$ROOT/usr/bin:$PATH" && command -v "$program")" || found=""
    [ "$found" = "$ROOT/usr/bin/$program" ] || fail "$program is not on PATH from /usr/bin"
    [ "$(export PATH="$ROOT/usr/bin:$PATH" && "$program" --version)" = "$program $version" ] ||
      fail "$program --version does not print '$program $version'"
  done
  if [ -x "$ROOT/usr/bin/zazedura" ]; then
    [[ "$(QT_QPA_PLATFORM=offscreen "$ROOT/usr/bin/zazedura" --version)" == *ZAZEDURA* ]] ||
      fail "zazedura --version"
  fi
  echo "package-check: programs run from PATH, version $version"
}

# The installed (stripped) programs still build a special updater that starts as one.
check_special_updater() {
  local cli="$ROOT/usr/bin/zazedura-cli" exe=()
  [ -x "$ROOT/usr/bin/zazedura" ] || exe=(--exe "$cli")
  cp examples/240601A_stenduo2.hex "$SCRATCH/240601a_stenduo2.hex"
  "$cli" updater-create "$SCRATCH/240601a_stenduo2.hex" "${exe[@]}" --out "$SCRATCH/updater" \
    --quiet >/dev/null || fail "the installed zazedura-cli cannot build a special updater"
  [[ "$("$cli" archive-list "$SCRATCH/updater")" == *"run mode: 1 (special updater)"* ]] ||
    fail "the special updater built from the package does not start as one"
  echo "package-check: the installed programs build a special updater"
}

# man as a user calls it, by name; any warning of groff or man fails.
check_manual_pages() {
  local page name
  for page in "$ROOT"/usr/share/man/man1/*.1*; do
    name="$(basename "$page" | sed -E 's/\.1(\.gz)?$//')"
    MANPATH="$ROOT/usr/share/man" LC_ALL=C.UTF-8 MANWIDTH=80 \
      man --warnings=w "$name" >"$SCRATCH/$name.txt" 2>"$SCRATCH/$name.err" ||
      { cat "$SCRATCH/$name.err" >&2; fail "man $name failed"; }
    [ ! -s "$SCRATCH/$name.err" ] || { cat "$SCRATCH/$name.err" >&2; fail "man $name warns"; }
    grep -q "^NAME" "$SCRATCH/$name.txt" || fail "man $name rendered no NAME section"
  done
  for name in zazedura-cli zazedura-unit; do
    [ -s "$SCRATCH/$name.txt" ] || fail "no manual page for $name"
  done
  [ ! -x "$ROOT/usr/bin/zazedura" ] || [ -s "$SCRATCH/zazedura.txt" ] || fail "no page for zazedura"
  echo "package-check: manual pages render without warnings"
}

COMPLETION="$ROOT/usr/share/bash-completion/completions/zazedura-cli"

# Completions of a command line whose last word is being typed. (Output is captured
# before grep -q sees it: under pipefail an early exit of grep fails the pipeline.)
complete_line() {
  bash -c 'source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _zazedura_cli; printf "%s\n" "${COMPREPLY[@]}"' \
    _ "$COMPLETION" "$@" 2>/dev/null
}

check_completion() {
  [ -f "$COMPLETION" ] || fail "no bash completion installed"
  bash -n "$COMPLETION" || fail "the completion is not valid bash"
  bash -c 'source "$1"; complete -p zazedura-cli' _ "$COMPLETION" >/dev/null ||
    fail "the completion does not register zazedura-cli"
  touch "$SCRATCH/firmware.hex"
  expect_completion "upload" zazedura-cli up
  expect_completion "--force" zazedura-cli upload --fo
  expect_completion "enter" zazedura-cli tunnel -p x e
  expect_completion "$SCRATCH/firmware.hex" zazedura-cli upload -p x "$SCRATCH/firm"
  expect_completion "$SCRATCH/firmware.hex" zazedura-cli info -p "$SCRATCH/fi"
  echo "package-check: bash completion completes"
}

expect_completion() {
  local want="$1"
  shift
  grep -qxF -- "$want" <<<"$(complete_line "$@")" || fail "completing '$*' does not offer $want"
}

# Plain text of a page on one long line per paragraph, so that options are found whole.
page_text() {
  groff -man -Tascii -rLL=400n -rHY=0 -P-c -P-b -P-u "$1" 2>/dev/null
}

page_file() {
  local found=("$ROOT"/usr/share/man/man1/"$1".1*)
  if [[ "${found[0]}" == *.gz ]]; then zcat "${found[0]}"; else cat "${found[0]}"; fi
}

# The options a --help text lists, long and short.
help_options() {
  grep -oE '^ +-[^ ]+' | tr ',' '\n' | grep -oE -- '^ *--?[A-Za-z][A-Za-z0-9-]*' | tr -d ' '
}

check_documented() {
  local cli="$ROOT/usr/bin/zazedura-cli" unit="$ROOT/usr/bin/zazedura-unit"
  page_file zazedura-cli | page_text - >"$SCRATCH/cli.plain"
  page_file zazedura-unit | page_text - >"$SCRATCH/unit.plain"
  local commands command option offered completed
  commands="$("$cli" --help | sed -n '/^Subcommands:/,$p' | grep -oE '^  [a-z][a-z-]*' | tr -d ' ')"
  [ -n "$commands" ] || fail "zazedura-cli --help lists no subcommands"
  completed="$(complete_line zazedura-cli "")"
  for command in $commands; do
    grep -qwF -- "$command" "$SCRATCH/cli.plain" || fail "man zazedura-cli lacks $command"
    grep -qxF -- "$command" <<<"$completed" ||
      fail "the completion lacks the subcommand $command"
    offered="$(bash -c 'source "$1"; _zazedura_cli_options "$2"' _ "$COMPLETION" "$command")"
    for option in $("$cli" "$command" --help | help_options); do
      grep -qF -- "$option" "$SCRATCH/cli.plain" ||
        fail "man zazedura-cli lacks $option of $command"
      [[ " $offered " == *" $option "* ]] || fail "the completion lacks $option of $command"
    done
  done
  for option in $("$unit" --help | help_options); do
    grep -qF -- "$option" "$SCRATCH/unit.plain" || fail "man zazedura-unit lacks $option"
  done
  local profile
  for profile in $("$unit" --help | sed -n '/^Profiles:/,/^$/p' | grep -oE '^  [a-z0-9]+'); do
    grep -qwF -- "$profile" "$SCRATCH/unit.plain" || fail "man zazedura-unit lacks $profile"
  done
  echo "package-check: every subcommand and option is documented and completed"
}

build_package
check_control
install_into_scratch_root
check_programs
check_special_updater
check_manual_pages
check_completion
check_documented
echo "package-check: passed"
