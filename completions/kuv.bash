# bash completion for kuv, kuvsmall and vurt                 -*- shell-script -*-
#
# Option letters are offered with their meanings, archives (*.kuv, *.zip) in
# the archive position, files after it, directories after -b (kuv) and -d
# (vurt).  Needs nothing but bash itself; bash-completion loads this file on
# demand when it is installed as .../bash-completion/completions/kuv (with
# kuvsmall and vurt linked to it).

# Fills COMPREPLY with the options of the table "-X<TAB>meaning" lines that
# start with the current word: "-X  meaning" when several match (a list to
# read), the bare "-X" when one does (a word to insert).
_kuv_offer_options()
{
    local cur=$1 table=$2 line
    local -a hits=()
    while IFS= read -r line; do
        [[ -n $line && ${line%%$'\t'*} == "$cur"* ]] && hits+=("$line")
    done <<< "$table"
    COMPREPLY=()
    if ((${#hits[@]} == 1)); then
        COMPREPLY=("${hits[0]%%$'\t'*}")
    else
        for line in "${hits[@]}"; do
            COMPREPLY+=("$(printf '%-4s %s' "${line%%$'\t'*}" "${line#*$'\t'}")")
        done
    fi
}

# Files and directories that start with the current word; directories get a
# trailing slash so the user can go on typing.  With a glob ("*.kuv"), only
# the files that match it (plus directories); none at all falls back to
# every file.
_kuv_offer_files()
{
    local cur=$1 mode=$2 glob=${3-} name
    local -a names=()
    COMPREPLY=()
    case $mode in
        dirs) mapfile -t names < <(compgen -d -- "$cur") ;;
        *) mapfile -t names < <(compgen -f -- "$cur") ;;
    esac
    for name in "${names[@]}"; do
        if [[ -d $name ]]; then
            COMPREPLY+=("$name/")
        elif [[ -z $glob ]]; then
            COMPREPLY+=("$name")
        else
            # shellcheck disable=SC2053 # the glob is meant to match
            [[ ${name##*/} == $glob ]] && COMPREPLY+=("$name")
        fi
    done
    if [[ -n $glob && $mode != dirs ]]; then
        local only_dirs=1
        for name in "${COMPREPLY[@]}"; do
            [[ $name == */ ]] || only_dirs=0
        done
        ((only_dirs)) && _kuv_offer_files "$cur" files
    fi
    # Names are inserted as file names (quoted), and a directory does not end
    # the word.
    compopt -o filenames -o nospace 2> /dev/null
    return 0
}

_kuv_options='-0	store only
-1	compress faster
-2	compress (level 2)
-3	compress (level 3)
-4	compress (level 4)
-5	compress (level 5)
-6	compress (level 6, the default)
-7	compress (level 7)
-8	compress (level 8)
-9	compress better
-@	read names from stdin
-$	include volume label
-A	adjust self-extracting exe
-b	temporary archive in this directory
-c	add one-line comments
-d	delete entries in kuvfile
-D	do not add directory entries
-f	freshen: only changed files
-F	fix kuvfile (-FF try harder)
-g	append to the archive in place
-h	show this help
-i	include only the following names
-j	junk (do not record) directory names
-J	junk kuvfile prefix (self-extractor)
-k	names in MS-DOS 8.3 form
-l	convert LF to CR LF (-ll CR LF to LF)
-L	show the licence
-m	move into kuvfile (delete files)
-n	do not compress these suffixes
-o	make kuvfile as old as latest entry
-q	quiet operation
-r	recurse into directories
-R	PKZIP recursion (patterns in every directory)
-S	include system and hidden files
-t	only files at or after this date
-tt	only files before this date
-T	test kuvfile integrity
-u	update: only changed or new files
-v	verbose operation, or the version info
-x	exclude the following names
-X	exclude extra file attributes
-y	store symbolic links as links
-z	add kuvfile comment
--help	show the help screen
--version	show the version screen
--	end of options: every later word is a name'

_kuv()
{
    local cur=${COMP_WORDS[COMP_CWORD]} word letters
    local i k want='' archive_seen=0 options_ended=0 first=1
    # Walk the words before the current one: option words may ask for a value
    # (-b a directory, -t/-tt a date, -n a suffix list) in the next plain word.
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if ((!options_ended)) && [[ $word == -- ]]; then
            options_ended=1
        elif ((!options_ended)) && [[ $word == -?* ]]; then
            letters=${word#-}
            # -x@file and -i@file carry their own value.
            letters=${letters%%[ix]@*}
            for ((k = 0; k < ${#letters}; k++)); do
                case ${letters:k:1} in
                    b | n) want+=${letters:k:1} ;;
                    t)
                        want+=t
                        [[ ${letters:k+1:1} == t ]] && ((k++))
                        ;;
                esac
            done
        elif [[ -n $want ]]; then
            want=${want:1}
        else
            archive_seen=1
        fi
        first=0
    done

    if ((!options_ended)) && [[ -z $want && $cur == -*[ix]@* ]]; then
        # -x@listfile, -i@listfile: the list file's name follows the '@'.
        local head=${cur%%@*}@
        _kuv_offer_files "${cur#*@}" files
        COMPREPLY=("${COMPREPLY[@]/#/$head}")
        return 0
    fi
    if ((!options_ended)) && [[ -z $want && $cur == -* ]]; then
        local table=$_kuv_options
        # --help and --version count only as the first word.
        ((first)) || table=$(grep -v '^--[a-z]' <<< "$table")
        _kuv_offer_options "$cur" "$table"
        return 0
    fi
    case ${want:0:1} in
        b) _kuv_offer_files "$cur" dirs; return 0 ;;
        t | n) COMPREPLY=(); return 0 ;;
    esac
    if ((archive_seen)); then
        _kuv_offer_files "$cur" files
    else
        _kuv_offer_files "$cur" files '*.@(kuv|zip|KUV|ZIP)'
    fi
}

_vurt_options='-t	test: inflate every entry, check CRC-32 and sizes
-l	list entries with sizes, ratio, method, date, CRC-32
-p	write the entries'"'"' data to standard output
-d	extract into this directory
-o	replace existing files once the new data proved good
-S	sync everything extracted to the disk before ending
-q	quieter: only problems and the summary (-qq: none)
-C	match names without regard to case
-x	leave out the entries matching a pattern
-h	show the help
-v	show the version
--help	show the help
--version	show the version
--	end of options: every later word is the archive or a name'

_vurt()
{
    local cur=${COMP_WORDS[COMP_CWORD]} word
    local i want_dir=0 archive_seen=0 options_ended=0 first=1
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if ((want_dir)); then
            want_dir=0
        elif ((!options_ended)) && [[ $word == -- ]]; then
            options_ended=1
        elif ((!options_ended)) && [[ $word == -?* ]]; then
            # -d takes the rest of its word, or the next word.
            [[ $word == -*d ]] && want_dir=1
        else
            archive_seen=1
        fi
        first=0
    done
    if ((want_dir)); then
        _kuv_offer_files "$cur" dirs
    elif ((!options_ended)) && [[ $cur == -* ]]; then
        local table=$_vurt_options
        ((first)) || table=$(grep -v '^--[a-z]' <<< "$table")
        _kuv_offer_options "$cur" "$table"
    elif ((archive_seen)); then
        _kuv_offer_files "$cur" files
    else
        _kuv_offer_files "$cur" files '*.@(kuv|zip|KUV|ZIP)'
    fi
    return 0
}

complete -F _kuv kuv kuvsmall
complete -F _vurt vurt
