// EXIF through libexif. Loading never "fixes" the data: libexif would otherwise add the
// tags the standard calls mandatory, DateTime among them set to the current time.
#include "imaging/exif.h"

#include <libexif/exif-data.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>

namespace tolvo::imaging {
namespace {

// Dropping the sole reference frees the entries too, so an ExifEntry pointer is good only while
// its ExifPtr lives.
struct ExifUnref {
  void operator()(ExifData* d) const { exif_data_unref(d); }
};
using ExifPtr = std::unique_ptr<ExifData, ExifUnref>;

// Null only for empty data or a failed allocation; data without an EXIF block gives an object in
// which lookups find nothing.
ExifPtr loadExif(std::string_view data) {
  ExifPtr ed(exif_data_new());
  if (!ed || data.empty()) return nullptr;
  // Both options are on in a new ExifData and act during loading, so they are cleared before it.
  exif_data_unset_option(ed.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_unset_option(ed.get(), EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
  // libexif takes an unsigned int length; clamping keeps a larger size from wrapping to a small
  // one.
  const auto size = static_cast<unsigned int>(std::min<size_t>(data.size(), UINT32_MAX));
  exif_data_load_data(ed.get(), reinterpret_cast<const unsigned char*>(data.data()), size);
  return ed;
}

ExifEntry* findEntry(ExifData* ed, ExifIfd ifd, ExifTag tag) {
  return ed->ifd[ifd] ? exif_content_get_entry(ed->ifd[ifd], tag) : nullptr;
}

// An ASCII entry's text without its trailing NUL bytes; nothing for other formats.
std::optional<std::string> asciiValue(const ExifEntry* e) {
  if (!e || e->format != EXIF_FORMAT_ASCII || !e->data) return std::nullopt;
  // Built from the stored size, because the data need not end in a NUL.
  std::string s(reinterpret_cast<const char*>(e->data), e->size);
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// Two or four decimal digits at pos, or -1.
int digits(const std::string& s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    // Signs and blanks are refused too; the caller has already checked that pos + n lies within s.
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February has 29 days in 2024 and 2000 but 28 in 1900; month must already be 1..12 to index the
  // table.
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// "YYYY:MM:DD HH:MM:SS" with every field in range (the day against its month's length).
std::optional<std::tm> parseExifTime(const std::string& s) {
  // The length is tested first, which keeps the fixed positions here and below in range.
  if (s.size() != 19 || s[4] != ':' || s[7] != ':' || s[10] != ' ' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  const int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const int hour = digits(s, 11, 2), min = digits(s, 14, 2), sec = digits(s, 17, 2);
  // The month tests come before daysIn, so "0000:00:00 00:00:00" stops at month 0 without touching
  // its table.
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > daysIn(month, year)) return std::nullopt;
  if (hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 || sec > 59) return std::nullopt;
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0: 2024:03:05 becomes 124, 2, 5.
  tm.tm_year = year - 1900, tm.tm_mon = month - 1, tm.tm_mday = day;
  tm.tm_hour = hour, tm.tm_min = min, tm.tm_sec = sec;
  // A negative value lets mktime work out whether daylight saving applied on that date.
  tm.tm_isdst = -1;
  return tm;
}

// "+HH:MM" / "-HH:MM" as seconds east of UTC.
std::optional<int> parseOffset(const std::optional<std::string>& s) {
  if (!s || s->size() != 6 || ((*s)[0] != '+' && (*s)[0] != '-') || (*s)[3] != ':') return std::nullopt;
  const int h = digits(*s, 1, 2), m = digits(*s, 4, 2);
  if (h < 0 || h > 23 || m < 0 || m > 59) return std::nullopt;
  const int secs = h * 3600 + m * 60;
  // "-05:30" gives 5 * 3600 + 30 * 60 = 19800, returned as -19800.
  return (*s)[0] == '-' ? -secs : secs;
}

}  // namespace

int ExifOrientation(std::string_view data) {
  ExifPtr ed = loadExif(data);
  if (!ed) return 1;
  const ExifEntry* e = findEntry(ed.get(), EXIF_IFD_0, EXIF_TAG_ORIENTATION);
  // The size test guards the two-byte read below.
  if (!e || e->format != EXIF_FORMAT_SHORT || e->components < 1 || e->size < 2) return 1;
  const int v = exif_get_short(e->data, exif_data_get_byte_order(ed.get()));
  return v >= 1 && v <= 8 ? v : 1;
}

std::optional<int64_t> ExifDateTaken(std::string_view data) {
  ExifPtr ed = loadExif(data);
  if (!ed) return std::nullopt;
  const ExifEntry* entry = findEntry(ed.get(), EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL);
  std::optional<int> offset;
  // The tag's presence decides, not its value: a DateTimeOriginal that does not parse yields
  // nothing rather than falling back to DateTime.
  if (entry) {
    offset = parseOffset(asciiValue(findEntry(ed.get(), EXIF_IFD_EXIF, EXIF_TAG_OFFSET_TIME_ORIGINAL)));
    if (!offset) offset = parseOffset(asciiValue(findEntry(ed.get(), EXIF_IFD_EXIF, EXIF_TAG_OFFSET_TIME)));
  } else {
    entry = findEntry(ed.get(), EXIF_IFD_0, EXIF_TAG_DATE_TIME);
    offset = parseOffset(asciiValue(findEntry(ed.get(), EXIF_IFD_EXIF, EXIF_TAG_OFFSET_TIME)));
  }
  const auto text = asciiValue(entry);
  if (!text) return std::nullopt;
  auto tm = parseExifTime(*text);
  if (!tm) return std::nullopt;
  // Local time minus the offset is UTC: 12:00:00 at "+02:00" loses 7200 seconds and becomes
  // 10:00:00.
  if (offset) return static_cast<int64_t>(::timegm(&*tm)) - *offset;
  return static_cast<int64_t>(::mktime(&*tm));
}

}  // namespace tolvo::imaging
