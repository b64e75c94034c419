// The help, version and licence screens, printed on standard output.
#include "driver/screens.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include "common/build_sizes.h"

namespace kuv {

namespace {

// Two macros are needed: the outer one expands its argument first, so
// KUV_STRINGIFY(__clang_major__) turns the compiler's number into text instead of the word
// __clang_major__.
#define KUV_STRINGIFY2(x) #x
#define KUV_STRINGIFY(x) KUV_STRINGIFY2(x)

#if defined(__clang__)
// The trailing space is there because show_version prints COMPILER_NAME directly before
// COMPILER_VERSION with no separator of its own.
constexpr const char* COMPILER_NAME = "clang ";
// Adjacent string literals join into one at compile time, so the three parts and the dots form a
// single "X.Y.Z" string.
constexpr const char* COMPILER_VERSION = KUV_STRINGIFY(__clang_major__) "." KUV_STRINGIFY(
    __clang_minor__) "." KUV_STRINGIFY(__clang_patchlevel__);
#elif defined(__GNUC__)
constexpr const char* COMPILER_NAME = "gcc ";
// gcc's __VERSION__ is already a string literal, so it needs no stringifying.
constexpr const char* COMPILER_VERSION = __VERSION__;
#else
// With no known compiler the version is empty, so the line reads "Compiled with an unknown
// compiler for ...".
constexpr const char* COMPILER_NAME = "an unknown compiler";
constexpr const char* COMPILER_VERSION = "";
#endif

#if defined(__linux__)
constexpr const char* TARGET_SYSTEM = "Linux";
#else
constexpr const char* TARGET_SYSTEM = "Unix";
#endif

// Chosen at compile time from the pointer size: 8-byte pointers give " (64-bit)", and any other
// size gives " (32-bit)".
constexpr const char* WORD_SIZE = sizeof(void*) == 8 ? " (64-bit)" : " (32-bit)";

// Banner lines 1 and 2 take the program name.
constexpr const char* BANNER_NAME_LINES[] = {
    "Copyright (c) 2026 the kuv authors.  Type '%s -L' for the licence.",
    "%s makes and maintains ZIP archives.",
};

// Banner lines 3 to 9 take "Kuv", the version and the release date.
constexpr const char* BANNER_VERSION_LINES[] = {
    "This is %s %s (%s), written by the kuv authors.",
    "The kuv authors keep up this program; send questions to them.",
    "Please report problems with the exact command line and the output.",
    "",
    "Archives made by this program can be read by any ZIP reader;",
    "the companion program vurt extracts and tests them.",
    "",
};

// Each line is used as a printf format with the version and the release date as arguments. Only
// the first line has %s conversions; printf ignores the arguments the other lines do not use. A
// literal percent sign added to a line would have to be written as %%.
constexpr const char* HELP_LINES[] = {
    "Kuv %s (%s). Usage:",
    "kuv [-options] [-b path] [-t mmddyyyy] [-n suffixes] [kuvfile list] [-xi list]",
    "  The default action is to add or replace kuvfile entries from list, which",
    "  can include the special name - to compress standard input.",
    "  If kuvfile and list are omitted, kuv compresses stdin to stdout.",
    "  -f   freshen: only changed files  -u   update: only changed or new files",
    "  -d   delete entries in kuvfile    -m   move into kuvfile (delete files)",
    "  -r   recurse into directories     -j   junk (don't record) directory names",
    "  -0   store only                   -l   convert LF to CR LF (-ll CR LF to LF)",
    "  -1   compress faster              -9   compress better",
    "  -q   quiet operation              -v   verbose operation/print version info",
    "  -c   add one-line comments        -z   add kuvfile comment",
    "  -@   read names from stdin        -o   make kuvfile as old as latest entry",
    "  -x   exclude the following names  -i   include only the following names",
    "  -F   fix kuvfile (-FF try harder) -D   do not add directory entries",
    "  -A   adjust self-extracting exe   -J   junk kuvfile prefix (self-extractor)",
    "  -T   test kuvfile integrity       -X   eXclude eXtra file attributes",
    "  -R   PKZIP recursion (see manual) -y   store symbolic links as links",
    "  -$   include volume label         -S   include system and hidden files",
    "  -h   show this help               -n   don't compress these suffixes",
};
// Pins the line count at 20, so adding or removing a help line also means changing this assertion.
static_assert(std::size(HELP_LINES) == 20);

// The compile options this build really has, in the order of the full list
// (ASM_CRC, ASMV, DYN_ALLOC, SMALL_MEM, USE_EF_UT_TIME).  There is no
// assembly in this program, and the compressor's tables are always allocated
// at run time.
constexpr const char* COMPILE_OPTIONS[] = {
    "DYN_ALLOC",
#ifdef SMALL_MEM
    "SMALL_MEM",
#endif
    "USE_EF_UT_TIME",
};

// Each name is looked up by environment_value and printed on the version screen in this order.
constexpr const char* ENVIRONMENT_VARIABLES[] = {"KUV", "KUVOPT"};

constexpr const char* LICENCE_LINES[] = {
    "Copyright (c) 2026 the kuv authors.  All rights reserved.",
    "",
    "The kuv authors hold the rights to this software, kuv and vurt, and to",
    "its documentation.  Anyone who obtains a copy is granted, free of charge,",
    "the right to use, copy, modify, merge, publish and distribute it, and to",
    "let others do so, in source and in compiled form, with or without",
    "changes, for any purpose, commercial or not, provided that the",
    "conditions below are met.",
    "",
    "This software is provided \"as is\", without warranty of any kind,",
    "express or implied, including but not limited to the warranties of",
    "merchantability, fitness for a particular purpose and non-infringement.",
    "The whole risk as to its quality and performance lies with the user.",
    "In no event shall the kuv authors, or anyone who distributes the",
    "software, be liable for any claim, damages or other liability, whether",
    "direct, indirect, incidental, special or consequential, in an action of",
    "contract, tort or otherwise, arising from, out of or in connection with",
    "the software or its use or other dealings in it, even if advised of the",
    "possibility of such damages.",
    "",
    "Redistribution is permitted under these three conditions:",
    "",
    "1. Redistributions of source code must keep the above copyright notice,",
    "   this list of conditions and the disclaimer, unchanged and complete.",
    "",
    "2. Redistributions in compiled form must reproduce the above copyright",
    "   notice, this list of conditions and the disclaimer in the",
    "   documentation or other materials that come with the distribution.",
    "",
    "3. Altered versions, in source or compiled form, must be plainly marked",
    "   as such and must not be presented as the original software.  They",
    "   must not be released under the names kuv or vurt, nor in a way that",
    "   lets them be taken for a release of the kuv authors, without the",
    "   authors' written permission.",
    "",
    "These conditions apply to every copy and every part of the software.",
    "Anyone who cannot meet them has no right to redistribute it.",
    "",
    "Type 'kuv -h' for the options of the program.",
    "End of licence.",
};
// Pins the licence at 40 lines, so editing its length also means changing this assertion.
static_assert(std::size(LICENCE_LINES) == 40);

// Each banner line is a printf format with "kuv" as its one argument, filling the %s in "Type '%s
// -L'" and "%s makes".
void print_banner_name_lines() {
    for (const char* line : BANNER_NAME_LINES) {
        std::printf(line, "kuv");
        std::printf("\n");
    }
}

// The value of an environment variable for the version screen: "[none]" when
// it is unset or holds only blanks.
const char* environment_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return "[none]";
    std::string_view text(value);
    // find_first_not_of also returns npos for an empty string, so both "" and "  \t" give
    // "[none]". Any other value is returned unchanged, leading blanks included.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return "[none]";
    return value;
}

}  // namespace

// The help screen is the two banner name lines followed by the 20 help lines.
void show_help() {
    print_banner_name_lines();
    for (const char* line : HELP_LINES) {
        std::printf(line, KUV_VERSION, KUV_RELEASE_DATE);
        std::printf("\n");
    }
}

// The version screen prints the banner lines, the compiler and target line, the compile options,
// and then the environment variables.
void show_version() {
    print_banner_name_lines();
    for (const char* line : BANNER_VERSION_LINES) {
        std::printf(line, "Kuv", KUV_VERSION, KUV_RELEASE_DATE);
        std::printf("\n");
    }
    // " on " is passed as an argument rather than written into the format. __DATE__ is the compile
    // date that the compiler supplies.
    std::printf("Compiled with %s%s for %s%s%s%s.\n\n", COMPILER_NAME, COMPILER_VERSION,
                TARGET_SYSTEM, WORD_SIZE, " on ", __DATE__);
    std::printf("Kuv special compilation options:\n");
    for (const char* option : COMPILE_OPTIONS) std::printf("\t%s\n", option);
    std::printf("\nKuv environment options:\n");
    for (const char* name : ENVIRONMENT_VARIABLES) {
        // %16s right-aligns the name in 16 columns, so "KUV" is printed after 13 spaces and
        // "KUVOPT" after 10, which lines up the colons.
        std::printf("%16s:  %s\n", name, environment_value(name));
    }
}

void show_licence() {
    // Unlike the help lines, the licence lines are printed through "%s\n" and are not formats, so
    // their quotes and any percent sign come out as written.
    for (const char* line : LICENCE_LINES) std::printf("%s\n", line);
}

// Only args[1] is examined, since args[0] is the program path; with fewer than two elements there
// are no arguments and no screen is shown.
bool long_option_screen(const std::vector<std::string>& args) {
    if (args.size() < 2) return false;
    // The comparison is exact, so a word such as "--helpme" is not caught here.
    if (args[1] == "--help") {
        show_help();
        return true;
    }
    if (args[1] == "--version") {
        show_version();
        return true;
    }
    // Returning false leaves the arguments to the option parser.
    return false;
}

}  // namespace kuv
