// The names of files as the Mac's install disk tells them apart, and as earlier launchers told
// them apart (lower-cased).
//
// The default file system of macOS (APFS, case-insensitive) takes two names for one file when
// they differ only in letter case or in Unicode normalisation: "é" written as one character or as
// "e" and a combining accent, "ß" and "ss", "ς" and "σ", a Hangul syllable and its jamo. It keeps
// apart what differs otherwise, such as "i" and "İ" (folding is never the Turkic one). Everything
// that decides whether two manifest paths are one file on such a disk uses this one key: the
// choice of entries for a platform, the check of targets, staging files and folders, the
// reserved names of the launcher's own files, and the publishing tool.
//
// The tables come from the Unicode data files (scripts/gen-names-table writes
// names_table.inc; the lower-casing table in names.cc says how it was made); nothing here reads
// a file or keeps state.
#pragma once

#include <string>
#include <string_view>

namespace manifest {

// Appends the key of a name or "/"-separated path: NFD(full case folding(NFD(path))), where the
// case folding takes the mappings of status C and F and the decomposition is canonical, with
// Hangul syllables decomposed and combining marks in canonical order. Two paths name one file
// on the Mac's disk exactly when their keys are equal; "/" stays as it is, so this holds element
// by element. Bytes that are not UTF-8 are kept as they are (such a name cannot be created on
// that disk at all, and no two different ones are taken for one). A path of ASCII alone costs a
// copy with its capitals lowered.
void AppendDiskKey(std::string& out, std::string_view path);

std::string DiskKey(std::string_view path);

// Appends path lower-cased one character at a time by Unicode's simple (one character to one
// character) mapping, and U+0130 to "i"; a byte that is not valid UTF-8 becomes U+FFFD. The
// equivalence of names from before DiskKey, kept where launchers have always used it: a path
// listed twice under one platform text (Manifest::Validate), and the entries merged for a
// platform whose disk compares bytes (Manifest::ForPlatform).
void AppendLower(std::string& out, std::string_view path);

}  // namespace manifest
