// FAT directory entries and the names one directory's entries get on FAT.
#include "engine/fat/fatdir.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "Bytes"
#include "engine/fat/layout.h"
#include "platform/platform.h"

namespace fat {
namespace {

// FAT attribute bits.
constexpr std::uint8_t kAttrReadOnly = 0x01;
constexpr std::uint8_t kAttrHidden = 0x02;
constexpr std::uint8_t kAttrSystem = 0x04;
constexpr std::uint8_t kAttrVolumeLabel = 0x08;
constexpr std::uint8_t kAttrDirectory = 0x10;
constexpr std::uint8_t kAttrArchive = 0x20;

// NTFS file name flags that have a FAT counterpart.
constexpr std::uint32_t kNtfsReadOnly = 0x01;
constexpr std::uint32_t kNtfsHidden = 0x02;
constexpr std::uint32_t kNtfsSystem = 0x04;
constexpr std::uint32_t kNtfsArchive = 0x20;
constexpr std::uint32_t kNtfsDirectory = 0x10000000;

constexpr std::size_t kBaseLength = 8;
constexpr std::size_t kExtensionLength = 3;
// A long name holds at most 255 characters; readers refuse longer ones.
constexpr std::size_t kMaxLongName = 255;

// A first name byte of 0xE5 marks a deleted entry, so an entry whose name really
// begins with that byte (a lead byte of the ANSI code page) stores 0x05 instead.
constexpr char kDeletedMark = static_cast<char>(0xE5);
constexpr char kDeletedMarkStandIn = 0x05;

bytes::MutableSpan Mutable(DirEntry& entry) {
  return bytes::MutableSpan(entry);
}

// True when text[i] and text[i + 1] are a surrogate pair: one character of two units.
bool IsPairAt(std::u16string_view text, std::size_t i) {
  return i + 1 < text.size() && text[i] >= 0xD800 && text[i] <= 0xDBFF && text[i + 1] >= 0xDC00 &&
         text[i + 1] <= 0xDFFF;
}

void PutField(DirEntry& entry, std::size_t offset, const NameField& field) {
  if (!bytes::Fits(entry.size(), offset, field.size())) return;
  for (std::size_t i = 0; i < field.size(); ++i) entry[offset + i] = static_cast<std::byte>(field[i]);
}

void PutTimes(DirEntry& entry, const EntryTimes& times) {
  bytes::Write<std::uint8_t>(Mutable(entry), short_entry::kCreationHundredths, times.Creation.Hundredths);
  bytes::Write<std::uint16_t>(Mutable(entry), short_entry::kCreationTime, times.Creation.Time);
  bytes::Write<std::uint16_t>(Mutable(entry), short_entry::kCreationDate, times.Creation.Date);
  bytes::Write<std::uint16_t>(Mutable(entry), short_entry::kAccessDate, times.AccessDate);
  bytes::Write<std::uint16_t>(Mutable(entry), short_entry::kWriteTime, times.Write.Time);
  bytes::Write<std::uint16_t>(Mutable(entry), short_entry::kWriteDate, times.Write.Date);
}

// NTFS counts 100 ns units from 1601-01-01 00:00 UTC.
constexpr std::uint64_t kNtfsTicksPerSecond = 10000000;
constexpr std::uint64_t kNtfsTicksPerMillisecond = 10000;
constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600;
// No zone is a day or more off UTC, so an instant two days before 1980-01-01 00:00 UTC
// is before FAT's first time everywhere, one two days after 2108-01-01 00:00 UTC after
// its last; converting such instants would only risk the platform's range.
constexpr std::int64_t kBeforeFatEverywhere = 315532800 - 2 * 86400;
constexpr std::int64_t kAfterFatEverywhere = 4354819200 + 2 * 86400;

DosStamp FirstStamp() {
  return DosStamp{DosDate(1980, 1, 1), 0, 0};
}

// 2107-12-31 23:59:58 plus 1.99 s.
DosStamp LastStamp() {
  return DosStamp{DosDate(2107, 12, 31), static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29), 199};
}

NameField SpaceField() {
  NameField field;
  field.fill(' ');
  return field;
}

NameField FieldOfText(std::string_view text) {
  NameField field = SpaceField();
  std::copy_n(text.begin(), std::min(text.size(), field.size()), field.begin());
  return field;
}

// The name split at its last '.'; the extension is empty without a '.'.
struct SplitName {
  std::string_view base;
  std::string_view extension;
};

SplitName Split(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {name, {}};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

bool IsUpper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool IsLower(char c) {
  return c >= 'a' && c <= 'z';
}
char ToUpper(char c) {
  return IsLower(c) ? static_cast<char>(c - 'a' + 'A') : c;
}

bool HasUpper(std::string_view text) {
  return std::any_of(text.begin(), text.end(), IsUpper);
}
bool HasLower(std::string_view text) {
  return std::any_of(text.begin(), text.end(), IsLower);
}
bool IsMixedCase(std::string_view text) {
  return HasUpper(text) && HasLower(text);
}

std::string UpperAscii(std::string_view text) {
  std::string upper(text);
  std::transform(upper.begin(), upper.end(), upper.begin(), ToUpper);
  return upper;
}

// Case flags of a short name: a part without capitals is shown in lower case. A name
// that needs a long name shows it there, and the flags stay clear.
std::uint8_t CaseFlagsOf(std::string_view name) {
  if (name.empty() || NeedsLongName(name)) return 0;
  const SplitName parts = Split(name);
  std::uint8_t flags = 0;
  if (!HasUpper(parts.base)) flags |= kLowerCaseBase;
  if (!HasUpper(parts.extension)) flags |= kLowerCaseExtension;
  return flags;
}

std::uint8_t FatAttributes(std::uint32_t ntfs_flags) {
  std::uint8_t attributes = 0;
  if (ntfs_flags & kNtfsReadOnly) attributes |= kAttrReadOnly;
  if (ntfs_flags & kNtfsHidden) attributes |= kAttrHidden;
  if (ntfs_flags & kNtfsSystem) attributes |= kAttrSystem;
  if (ntfs_flags & kNtfsDirectory) attributes |= kAttrDirectory;
  if (ntfs_flags & kNtfsArchive) attributes |= kAttrArchive;
  return attributes;
}

// ---------------------------------------------------------------------------
// Short names
// ---------------------------------------------------------------------------

// Characters a short name may hold: A-Z, 0-9 and some punctuation. Bytes of the ANSI
// code page are left out on purpose: short names stay pure ASCII, whatever code page
// reads them. A table of the ASCII characters, built once: every name of the volume
// asks for each of its characters.
constexpr std::array<bool, 128> kShortNameChars = [] {
  std::array<bool, 128> table{};
  for (char c = 'A'; c <= 'Z'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (char c : std::string_view("!#$%&'()-@^_`{}~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool IsShortNameChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < kShortNameChars.size() && kShortNameChars[u];
}

bool AllShortNameChars(std::string_view text) {
  return std::all_of(text.begin(), text.end(), IsShortNameChar);
}

// An upper-case 8.3 name: base 1-8 characters, one optional '.' followed by an
// extension of 1-3 characters, only characters valid in short names.
bool IsValidShortName(std::string_view upper) {
  const std::size_t dot = upper.find('.');
  const std::string_view base = upper.substr(0, dot);
  const std::string_view extension =
      dot == std::string_view::npos ? std::string_view() : upper.substr(dot + 1);
  if (base.empty() || base.size() > kBaseLength) return false;
  if (dot != std::string_view::npos && (extension.empty() || extension.size() > kExtensionLength))
    return false;
  return AllShortNameChars(base) && AllShortNameChars(extension);
}

// The text when every character is ASCII.
std::optional<std::string> AsciiOf(std::u16string_view text) {
  std::string ascii;
  ascii.reserve(text.size());
  for (char16_t c : text) {
    if (c >= 0x80) return std::nullopt;
    ascii += static_cast<char>(c);
  }
  return ascii;
}

// The name field of a UTF-16 name that is a valid short name once upper-cased.
std::optional<NameField> ValidShortField(std::u16string_view name) {
  if (name.size() > kBaseLength + 1 + kExtensionLength) return std::nullopt;
  const std::optional<std::string> ascii = AsciiOf(name);
  if (!ascii) return std::nullopt;
  const std::string upper = UpperAscii(*ascii);
  if (!IsValidShortName(upper)) return std::nullopt;
  return MakeNameField(upper);
}

// What a long name is as a short name, worked out once: its name field when it is a
// valid short name once upper-cased, and whether the short entry shows it by itself
// (a valid 8.3 name whose base and extension are each of one case, so the case flags
// reproduce it), with those case flags.
struct ShortForm {
  std::optional<NameField> Field;
  bool StandsForItself = false;
  std::uint8_t CaseFlags = 0;
};

// Every long name of a directory asks, twice in a conversion: one pass over its at
// most 12 characters, without the strings the general helpers build.
ShortForm ShortFormOf(std::u16string_view name) {
  ShortForm form;
  if (name.size() > kBaseLength + 1 + kExtensionLength) return form;
  // A valid short name has at most one dot, and the parts around it must be 1-8 and,
  // when there is a dot, 1-3 characters of the short-name set once upper-cased.
  std::size_t dot = name.size();
  bool upper[2] = {false, false};  // base, extension: holds a capital
  bool lower[2] = {false, false};  // holds a small letter
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char16_t c = name[i];
    if (c >= 0x80) return form;
    const char ascii = static_cast<char>(c);
    if (ascii == '.') {
      if (dot != name.size()) return form;
      dot = i;
      continue;
    }
    if (!IsShortNameChar(ToUpper(ascii))) return form;
    const int part = dot == name.size() ? 0 : 1;
    upper[part] = upper[part] || IsUpper(ascii);
    lower[part] = lower[part] || IsLower(ascii);
  }
  const std::size_t base = dot;
  const std::size_t extension = dot == name.size() ? 0 : name.size() - dot - 1;
  if (base == 0 || base > kBaseLength) return form;
  if (dot != name.size() && (extension == 0 || extension > kExtensionLength)) return form;
  NameField field = SpaceField();
  for (std::size_t i = 0; i < base; ++i) field[i] = ToUpper(static_cast<char>(name[i]));
  for (std::size_t i = 0; i < extension; ++i)
    field[kBaseLength + i] = ToUpper(static_cast<char>(name[dot + 1 + i]));
  if (field[0] == kDeletedMark) field[0] = kDeletedMarkStandIn;
  form.Field = field;
  // It stands for itself when neither part mixes capitals and small letters; a part
  // without capitals is then shown in small letters.
  form.StandsForItself = !(upper[0] && lower[0]) && !(upper[1] && lower[1]);
  if (form.StandsForItself)
    form.CaseFlags =
        static_cast<std::uint8_t>((upper[0] ? 0 : kLowerCaseBase) | (upper[1] ? 0 : kLowerCaseExtension));
  return form;
}

// Short names claimed in one directory, each with the entry that owns it.
class ShortNameClaims {
 public:
  // True when the field is free or already the entry's own; it is the entry's then.
  bool Claim(const NameField& field, std::size_t owner) {
    const auto [it, inserted] = owners_.try_emplace(Key(field), owner);
    return inserted || it->second == owner;
  }

 private:
  static std::string Key(const NameField& field) { return std::string(field.begin(), field.end()); }
  std::unordered_map<std::string, std::size_t> owners_;
};

// What a generated short name is made of: the long name without spaces and leading
// dots, upper case, every character that a short name cannot hold as '_'.
struct ShortBasis {
  std::string base;       // the part before the last '.', its other dots dropped
  std::string extension;  // at most 3 characters after the last '.'
};

char ShortCharFor(char32_t c) {
  if (c >= 0x80) return '_';
  const char upper = ToUpper(static_cast<char>(c));
  return IsShortNameChar(upper) ? upper : '_';
}

// Code points of UTF-16 text: a surrogate pair is one character, so it becomes one '_'.
std::vector<char32_t> CodePoints(std::u16string_view text) {
  std::vector<char32_t> points;
  points.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (IsPairAt(text, i)) {
      points.push_back(0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
      continue;
    }
    points.push_back(c);
  }
  return points;
}

ShortBasis BasisOf(std::u16string_view long_name) {
  std::vector<char32_t> points = CodePoints(long_name);
  std::erase(points, U' ');
  const auto first = std::find_if(points.begin(), points.end(), [](char32_t c) { return c != U'.'; });
  points.erase(points.begin(), first);
  const auto last_dot = std::find(points.rbegin(), points.rend(), U'.').base();
  const bool has_dot = last_dot != points.begin();

  ShortBasis basis;
  const auto base_end = has_dot ? last_dot - 1 : points.end();
  for (auto it = points.begin(); it != base_end; ++it) {
    if (*it != U'.') basis.base += ShortCharFor(*it);
  }
  if (has_dot) {
    for (auto it = last_dot; it != points.end() && basis.extension.size() < kExtensionLength; ++it)
      basis.extension += ShortCharFor(*it);
  }
  // A name of nothing but spaces and dots still needs a base.
  if (basis.base.empty()) basis.base.push_back('_');
  return basis;
}

NameField FieldOf(const std::string& base, const std::string& extension) {
  return extension.empty() ? MakeNameField(base) : MakeNameField(base + "." + extension);
}

// The base with a numeric tail "~N" in 8 characters: as much of the base as fits.
std::string WithTail(const std::string& base, std::size_t keep, std::uint32_t n) {
  std::string tail = std::to_string(n);
  tail.insert(tail.begin(), '~');
  std::string name = base.substr(0, std::min(keep, kBaseLength - tail.size()));
  name.append(tail);
  return name;
}

// A deterministic 16-bit hash of the long name (FNV-1a over its UTF-16 units, folded).
std::uint16_t NameHash(std::u16string_view name) {
  std::uint32_t hash = 2166136261u;
  for (char16_t c : name) {
    hash ^= c;
    hash *= 16777619u;
  }
  return static_cast<std::uint16_t>((hash >> 16) ^ (hash & 0xFFFF));
}

std::string Hex4(std::uint16_t value) {
  constexpr std::string_view kDigits = "0123456789ABCDEF";
  std::string hex(4, '0');
  for (int i = 3; i >= 0; --i, value >>= 4) hex[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
  return hex;
}

// Generates unique short names for the entries that have none, the way Windows does:
// "LONGFI~1.TXT" to "~4", then two characters, four hex digits of a hash of the long
// name and "~1" to "~9". When a directory holds more names of one stem than that,
// a counter per stem goes on from "~5" (the base shortening as the number grows),
// and a directory-wide hex counter ends the search past ten million of them. The
// counters only go up, so no candidate is tried twice for a stem: a directory of
// many colliding names costs a few tries per name.
class ShortNameGenerator {
 public:
  explicit ShortNameGenerator(ShortNameClaims& claims) : claims_(claims) {}

  NameField Generate(std::u16string_view long_name, std::size_t owner) {
    const ShortBasis basis = BasisOf(long_name);
    for (std::uint32_t n = 1; n <= kNumericTails; ++n) {
      const NameField field = FieldOf(WithTail(basis.base, 6, n), basis.extension);
      if (claims_.Claim(field, owner)) return field;
    }
    const std::string hashed = basis.base.substr(0, 2) + Hex4(NameHash(long_name));
    for (std::uint32_t n = 1; n <= kHashTails; ++n) {
      const NameField field = FieldOf(WithTail(hashed, hashed.size(), n), basis.extension);
      if (claims_.Claim(field, owner)) return field;
    }
    std::uint32_t& next = stem_counters_.try_emplace(StemKey(basis), kNumericTails + 1).first->second;
    while (next <= kLargestTail) {
      const NameField field = FieldOf(WithTail(basis.base, kBaseLength, next++), basis.extension);
      if (claims_.Claim(field, owner)) return field;
    }
    // There are fewer claimed names than hex values, so this ends.
    for (;;) {
      const NameField field =
          FieldOf(Hex4(global_counter_ >> 16) + Hex4(global_counter_ & 0xFFFF), basis.extension);
      ++global_counter_;
      if (claims_.Claim(field, owner)) return field;
    }
  }

 private:
  static constexpr std::uint32_t kNumericTails = 4;
  static constexpr std::uint32_t kHashTails = 9;
  static constexpr std::uint32_t kLargestTail = 9999999;  // "~9999999" fills the base

  static std::string StemKey(const ShortBasis& basis) {
    return basis.base.substr(0, 6) + "." + basis.extension;
  }

  ShortNameClaims& claims_;
  std::unordered_map<std::string, std::uint32_t> stem_counters_;
  std::uint32_t global_counter_ = 0;
};

// ---------------------------------------------------------------------------
// Long names
// ---------------------------------------------------------------------------

// Upper case for the comparison of names, as FAT compares them regardless of case:
// ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic and the full-width Latin letters.
// Folding a pair that FAT would keep apart only costs a needless number; missing a
// pair FAT folds would hide one of two files, so the table errs towards folding.
char16_t FoldCase(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  if (c == 0x17F) return u'S';  // long s
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return static_cast<char16_t>(c & ~1u);
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
    return (c & 1u) ? c : static_cast<char16_t>(c - 1);
  if (c == 0x3C2) return 0x3A3;  // final sigma
  if ((c >= 0x3B1 && c <= 0x3CB)) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  if (c >= 0xFF41 && c <= 0xFF5A) return static_cast<char16_t>(c - 0x20);
  return c;
}

std::u16string Folded(std::u16string_view name) {
  std::u16string folded(name);
  std::transform(folded.begin(), folded.end(), folded.begin(), FoldCase);
  return folded;
}

// Characters that FAT long names cannot hold (NTFS POSIX names can).
bool IsForbiddenInLongName(char16_t c) {
  if (c < 0x20) return true;
  switch (c) {
    case u'\\':
    case u'/':
    case u':':
    case u'*':
    case u'?':
    case u'"':
    case u'<':
    case u'>':
    case u'|':
      return true;
    default:
      return false;
  }
}

std::u16string SanitisedLongName(const NameRequest& request) {
  // An entry without a long name (damaged input) keeps its DOS name, or one '_'.
  std::u16string name = request.LongName.empty() ? request.DosName : request.LongName;
  if (name.empty()) name = u"_";
  std::replace_if(name.begin(), name.end(), IsForbiddenInLongName, u'_');
  // FAT readers drop trailing dots and spaces when they look a name up, so a name
  // that ends in them could be listed but never opened.
  for (std::size_t i = name.size(); i > 0 && (name[i - 1] == u'.' || name[i - 1] == u' '); --i) name[i - 1] = u'_';
  return name;
}

// The first `length` units of text, one less when that would split a surrogate pair.
std::u16string_view CutAt(std::u16string_view text, std::size_t length) {
  if (length >= text.size()) return text;
  if (length > 0 && text[length - 1] >= 0xD800 && text[length - 1] <= 0xDBFF) --length;
  return text.substr(0, length);
}

// "a.txt" with number 2 -> "a (2).txt"; a name without extension, or whose only dot
// leads it (".profile"), takes the number at its end. The base gives way when the
// number would push the name past 255 characters.
std::u16string NumberedName(std::u16string_view name, std::uint32_t number) {
  std::size_t dot = name.rfind(u'.');
  if (dot == std::u16string_view::npos || dot == 0) dot = name.size();
  const std::string digits = std::to_string(number);
  std::u16string suffix = u" (" + std::u16string(digits.begin(), digits.end()) + u")";
  std::u16string_view base = name.substr(0, dot);
  std::u16string_view extension = name.substr(dot);
  if (base.size() + suffix.size() + extension.size() > kMaxLongName) {
    if (suffix.size() + extension.size() < kMaxLongName) {
      base = CutAt(base, kMaxLongName - suffix.size() - extension.size());
    } else {
      base = CutAt(name, kMaxLongName - suffix.size());
      extension = {};
    }
  }
  return std::u16string(base) + suffix + std::u16string(extension);
}

// FNV-1a over the upper-case form of the name's units.
std::uint64_t FoldedHash(std::u16string_view name) {
  std::uint64_t hash = 14695981039346656037u;
  for (char16_t c : name) {
    hash ^= FoldCase(c);
    hash *= 1099511628211u;
  }
  return hash;
}

bool EqualFolded(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  return true;
}

// True when two of the names are equal regardless of case: one flat table of the
// names' positions, open addressing, at most half full.
bool HasFoldedDuplicate(const std::vector<std::u16string>& names) {
  std::size_t size = 16;
  while (size < 2 * names.size()) size *= 2;
  const std::size_t mask = size - 1;
  std::vector<std::size_t> slots(size, 0);  // position + 1, 0 for a free slot
  std::vector<std::uint64_t> hashes(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::uint64_t hash = FoldedHash(names[i]);
    hashes[i] = hash;
    std::size_t at = static_cast<std::size_t>(hash) & mask;
    for (; slots[at] != 0; at = (at + 1) & mask) {
      const std::size_t other = slots[at] - 1;
      if (hashes[other] == hash && EqualFolded(names[other], names[i])) return true;
    }
    slots[at] = i + 1;
  }
  return false;
}

// The long names FAT shows: forbidden characters replaced, and every name that equals
// an earlier one regardless of case numbered with the first number that no name of
// the directory has. A counter per name keeps a directory of many duplicates linear.
std::vector<std::u16string> ChooseLongNames(const std::vector<NameRequest>& requests) {
  std::vector<std::u16string> names;
  names.reserve(requests.size());
  for (const NameRequest& request : requests) names.push_back(SanitisedLongName(request));
  // Most directories hold no two names that FAT would take for one: each keeps its own.
  if (!HasFoldedDuplicate(names)) return names;
  std::unordered_set<std::u16string> given;
  for (const std::u16string& name : names) given.insert(Folded(name));
  std::unordered_set<std::u16string> taken;
  std::unordered_map<std::u16string, std::uint32_t> next_number;
  for (std::u16string& name : names) {
    std::u16string folded = Folded(name);
    if (taken.insert(folded).second) continue;
    std::uint32_t& number = next_number.try_emplace(std::move(folded), 2).first->second;
    for (;;) {
      std::u16string candidate = NumberedName(name, number++);
      std::u16string candidate_folded = Folded(candidate);
      if (given.count(candidate_folded) != 0 || !taken.insert(std::move(candidate_folded)).second) continue;
      name = std::move(candidate);
      break;
    }
  }
  return names;
}

}  // namespace

std::uint16_t DosDate(int year, int month, int day) {
  // Seven bits of year count from 1980.
  year = std::clamp(year, 1980, 2107);
  return static_cast<std::uint16_t>(((year - 1980) << 9) | ((month & 0x0F) << 5) | (day & 0x1F));
}

DosStamp StampOfLocalTime(const plat::LocalTime& local) {
  const auto when =
      std::tie(local.year, local.month, local.day, local.hour, local.minute, local.second, local.millisecond);
  if (when < std::make_tuple(1980, 1, 1, 0, 0, 0, 0)) return FirstStamp();
  if (when > std::make_tuple(2107, 12, 31, 23, 59, 59, 999)) return LastStamp();
  // A leap second counts as the second before it: FAT has no 60th second.
  const int second = std::min(local.second, 59);
  const int millisecond = std::clamp(local.millisecond, 0, 999);
  DosStamp stamp;
  stamp.Date = DosDate(local.year, local.month, local.day);
  stamp.Time =
      static_cast<std::uint16_t>(((local.hour & 0x1F) << 11) | ((local.minute & 0x3F) << 5) | (second / 2));
  stamp.Hundredths = static_cast<std::uint8_t>((second % 2) * 100 + millisecond / 10);
  return stamp;
}

DosStamp StampOfNtfsTime(std::uint64_t ntfs_time) {
  // NTFS times are signed: one with the top bit set lies before 1601.
  if (static_cast<std::int64_t>(ntfs_time) < 0) return FirstStamp();
  const std::int64_t seconds =
      static_cast<std::int64_t>(ntfs_time / kNtfsTicksPerSecond) - kSecondsFrom1601To1970;
  if (seconds < kBeforeFatEverywhere) return FirstStamp();
  if (seconds > kAfterFatEverywhere) return LastStamp();
  plat::LocalTime local{};
  // Inside these bounds every platform converts; should one fail, the first time is
  // a bound like the others, not a guess.
  if (!plat::UtcToLocalTime(seconds, &local)) return FirstStamp();
  local.millisecond = static_cast<int>(ntfs_time % kNtfsTicksPerSecond / kNtfsTicksPerMillisecond);
  return StampOfLocalTime(local);
}

EntryTimes TimesOfNtfs(std::uint64_t creation, std::uint64_t modification, std::uint64_t access) {
  EntryTimes times;
  times.Creation = StampOfNtfsTime(creation);
  // The write time keeps whole even seconds: the time is cut, as FAT drivers cut it.
  times.Write = StampOfNtfsTime(modification);
  times.Write.Hundredths = 0;
  times.AccessDate = StampOfNtfsTime(access).Date;
  return times;
}

EntryTimes TimesAt(const plat::LocalTime& local) {
  EntryTimes times;
  times.Creation = StampOfLocalTime(local);
  times.Write = times.Creation;
  times.Write.Hundredths = 0;
  times.AccessDate = times.Creation.Date;
  return times;
}

NameField MakeNameField(std::string_view short_name) {
  NameField field = SpaceField();
  if (short_name.empty()) return field;
  const std::string upper = UpperAscii(short_name);
  const SplitName parts = Split(upper);
  std::copy_n(parts.base.begin(), std::min(parts.base.size(), kBaseLength), field.begin());
  std::copy_n(parts.extension.begin(), std::min(parts.extension.size(), kExtensionLength),
              field.begin() + kBaseLength);
  if (field[0] == kDeletedMark) field[0] = kDeletedMarkStandIn;
  return field;
}

DirEntry BuildShortEntry(std::string_view short_name, std::uint32_t ntfs_flags, std::uint64_t size,
                         const EntryTimes& times) {
  return BuildShortEntry(MakeNameField(short_name), CaseFlagsOf(short_name), ntfs_flags, size, times);
}

DirEntry BuildShortEntry(const NameField& name, std::uint8_t case_flags, std::uint32_t ntfs_flags,
                         std::uint64_t size, const EntryTimes& times) {
  DirEntry entry{};
  PutField(entry, short_entry::kName, name);
  bytes::Write<std::uint8_t>(Mutable(entry), short_entry::kAttributes, FatAttributes(ntfs_flags));
  bytes::Write<std::uint8_t>(Mutable(entry), short_entry::kCaseFlags, case_flags);
  PutTimes(entry, times);
  // FAT keeps 32 bits of size; files of 4 GiB and more are refused before the conversion.
  bytes::Write<std::uint32_t>(Mutable(entry), short_entry::kFileSize, static_cast<std::uint32_t>(size));
  return entry;
}

bool NeedsLongName(std::string_view name) {
  const SplitName parts = Split(name);
  return parts.base.size() > kBaseLength || parts.extension.size() > kExtensionLength ||
         IsMixedCase(parts.base) || IsMixedCase(parts.extension);
}

std::uint8_t NameFieldChecksum(const NameField& field) {
  std::uint8_t sum = 0;
  for (char c : field)
    sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + static_cast<std::uint8_t>(c));
  return sum;
}

std::uint8_t ShortNameChecksum(std::string_view name) {
  return NameFieldChecksum(MakeNameField(name));
}

std::vector<DirEntry> BuildLongNameEntries(std::u16string_view name, std::uint8_t checksum) {
  std::vector<DirEntry> entries;
  if (name.empty() || name.size() > kMaxLongName) return entries;
  const std::size_t count = (name.size() + long_entry::kCharsPerEntry - 1) / long_entry::kCharsPerEntry;
  entries.reserve(count);
  for (std::size_t k = count; k >= 1; --k) {
    DirEntry entry{};
    const auto ordinal = static_cast<std::uint8_t>(k | (k == count ? long_entry::kLastOrdinalFlag : 0));
    bytes::Write<std::uint8_t>(Mutable(entry), long_entry::kOrdinal, ordinal);
    bytes::Write<std::uint8_t>(Mutable(entry), long_entry::kAttributes, long_entry::kAttributeValue);
    bytes::Write<std::uint8_t>(Mutable(entry), long_entry::kType, 0);
    bytes::Write<std::uint8_t>(Mutable(entry), long_entry::kChecksum, checksum);
    bytes::Write<std::uint16_t>(Mutable(entry), long_entry::kFirstCluster, 0);
    for (std::size_t i = 0; i < long_entry::kCharsPerEntry; ++i) {
      // A short last part ends with one 0x0000; the slots after it hold 0xFFFF.
      const std::size_t at = (k - 1) * long_entry::kCharsPerEntry + i;
      const std::uint16_t unit = at < name.size() ? name[at] : (at == name.size() ? 0x0000 : 0xFFFF);
      bytes::Write<std::uint16_t>(Mutable(entry), long_entry::SlotOffset(i), unit);
    }
    entries.push_back(entry);
  }
  return entries;
}

DirEntry BuildLabelEntry(const NameField& label, const EntryTimes& times) {
  DirEntry entry{};
  NameField stored = label;
  if (stored[0] == kDeletedMark) stored[0] = kDeletedMarkStandIn;
  PutField(entry, short_entry::kName, stored);
  bytes::Write<std::uint8_t>(Mutable(entry), short_entry::kAttributes, kAttrVolumeLabel);
  PutTimes(entry, times);
  return entry;
}

DirEntry BuildDotEntry(std::uint32_t first_cluster, const EntryTimes& times) {
  DirEntry entry{};
  PutField(entry, short_entry::kName, FieldOfText("."));
  bytes::Write<std::uint8_t>(Mutable(entry), short_entry::kAttributes, kAttrDirectory);
  PutTimes(entry, times);
  SetFirstCluster(entry, first_cluster);
  return entry;
}

DirEntry BuildDotDotEntry(std::uint32_t parent_cluster, const EntryTimes& times) {
  DirEntry entry = BuildDotEntry(parent_cluster, times);
  entry[short_entry::kName + 1] = static_cast<std::byte>('.');
  return entry;
}

void SetFirstCluster(DirEntry& entry, std::uint32_t cluster) {
  bytes::Write<std::uint16_t>(Mutable(entry), short_entry::kClusterHigh,
                              static_cast<std::uint16_t>(cluster >> 16));
  bytes::Write<std::uint16_t>(Mutable(entry), short_entry::kClusterLow,
                              static_cast<std::uint16_t>(cluster & 0xFFFF));
}

std::uint32_t GetFirstCluster(const DirEntry& entry) {
  const bytes::Span view(entry);
  const std::uint32_t high = bytes::ReadOr<std::uint16_t>(view, short_entry::kClusterHigh, 0);
  const std::uint32_t low = bytes::ReadOr<std::uint16_t>(view, short_entry::kClusterLow, 0);
  return (high << 16) | low;
}

NameField MakeLabelField(const std::u16string& label) {
  // Characters that a FAT label cannot hold, besides the control characters.
  constexpr std::string_view kInvalidInLabel = "*?.,;:/\\|+=<>[]\"";
  auto label_byte = [&](char c) -> char {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || kInvalidInLabel.find(c) != std::string_view::npos) return '_';
    return ToUpper(c);
  };

  // Converted one character at a time, so that the cut at 11 bytes never splits a
  // double-byte character and only single bytes are checked (a trail byte of the
  // code page may look like '\' or '|').
  std::string text;
  for (std::size_t i = 0; i < label.size();) {
    const std::size_t units = IsPairAt(label, i) ? 2 : 1;
    std::string ansi = plat::Utf16ToAnsi(label.substr(i, units));
    i += units;
    if (ansi.size() == 1) ansi[0] = label_byte(ansi[0]);
    if (text.size() + ansi.size() > NameField().size()) break;
    text += ansi;
  }
  if (text.empty()) return FieldOfText("FAT32");
  return FieldOfText(text);
}

std::vector<NamePlan> PlanDirectoryNames(const std::vector<NameRequest>& requests) {
  std::vector<std::u16string> long_names = ChooseLongNames(requests);
  std::vector<NamePlan> plans(requests.size());
  std::vector<ShortForm> forms(requests.size());
  ShortNameClaims claims;

  // Every long name of 8.3 form claims its upper-case form first: the names that
  // stand for themselves need exactly that field, and no other entry may get a short
  // name that equals a long name of the directory.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    plans[i].Renamed = long_names[i] != requests[i].LongName;
    forms[i] = ShortFormOf(long_names[i]);
    if (!forms[i].Field) continue;
    claims.Claim(*forms[i].Field, i);
    if (!forms[i].StandsForItself) continue;
    plans[i].ShortName = *forms[i].Field;
    plans[i].CaseFlags = forms[i].CaseFlags;
  }

  // Then the DOS names the volume kept, and the names whose upper-case form is free:
  // programs may have stored either.
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (forms[i].StandsForItself) continue;
    plans[i].LongName = long_names[i];
    const std::optional<NameField> dos = ValidShortField(requests[i].DosName);
    if (dos && claims.Claim(*dos, i)) {
      plans[i].ShortName = *dos;
      continue;
    }
    if (forms[i].Field && claims.Claim(*forms[i].Field, i)) {
      plans[i].ShortName = *forms[i].Field;
      continue;
    }
    pending.push_back(i);
  }

  ShortNameGenerator generator(claims);
  for (std::size_t i : pending) plans[i].ShortName = generator.Generate(long_names[i], i);
  for (std::size_t i = 0; i < requests.size(); ++i) plans[i].ShownName = std::move(long_names[i]);
  return plans;
}

// A name stands for itself whatever the other names claim: the long names alone
// decide which entries need long-name entries.
std::vector<NamePlan> PlanLongNames(const std::vector<NameRequest>& requests) {
  std::vector<std::u16string> long_names = ChooseLongNames(requests);
  std::vector<NamePlan> plans(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    plans[i].Renamed = long_names[i] != requests[i].LongName;
    if (!ShortFormOf(long_names[i]).StandsForItself) plans[i].LongName = long_names[i];
    plans[i].ShownName = std::move(long_names[i]);
  }
  return plans;
}

}  // namespace fat
