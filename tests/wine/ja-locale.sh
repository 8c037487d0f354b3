# A Japanese user's locale for Wine, from a test's own folder (the machine needs
# no locale of its own). Source it, then:
#
#   nimbra_ja_locale DIR     builds ja_JP.UTF-8 into DIR once (localedef; about
#                            2 s, concurrent callers wait for each other)
#   nimbra_ja COMMAND...     runs COMMAND with that locale: Wine then takes code
#                            page 932 as the ANSI code page and Japanese as the
#                            user's language
#
# localedef reads the locale sources of Debian's `locales` package (scripts/setup.sh).

_nimbra_ja_locpath=""

nimbra_ja_locale() {  # DIR
    local dir=$1
    mkdir -p "$dir"
    (
        flock 9
        [ -f "$dir/ja_JP.UTF-8/LC_CTYPE" ] && exit 0
        rm -rf "$dir/ja_JP.UTF-8"
        # Warnings about the locale's own sources are no failure; a missing file is.
        localedef -i ja_JP -f UTF-8 "$dir/ja_JP.UTF-8" >/dev/null 2>&1 || [ -f "$dir/ja_JP.UTF-8/LC_CTYPE" ]
    ) 9>"$dir.lock" || { echo "ja-locale: localedef could not build ja_JP.UTF-8 in $dir" >&2; return 1; }
    _nimbra_ja_locpath=$dir
}

nimbra_ja() {
    LOCPATH=$_nimbra_ja_locpath LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8 "$@"
}
