// The daily note's file (stats-day.dat) as the node reads it at the first note of a day:
// any bytes, against the day the file names or another. An id is taken exactly from a
// file of 24 bytes of the day asked for, and the file written for that day and id is the
// input again.
//
// Input: one byte (bit 0: ask for a day other than the file's), then the file.
#include <cstdlib>

#include "node/net/daily_note.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const qmar::ByteSpan file(data + 1, size - 1);
  std::uint64_t file_day = 0;
  for (std::size_t i = 0; i < 8 && i < file.size(); ++i) file_day |= std::uint64_t{file[i]} << (8 * i);
  const std::uint64_t day = (data[0] & 1) != 0 ? file_day + 1 + data[0] / 2 : file_day;
  const auto id = qmar::parse_note_file(file, day);
  const bool whole = file.size() == qmar::NOTE_FILE_BYTES && day == file_day;
  if (id.has_value() != whole) std::abort();
  if (id && qmar::encode_note_file(day, *id) != qmar::Bytes(file.begin(), file.end())) std::abort();
  return 0;
}
