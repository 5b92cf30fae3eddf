// The central manager's file of reservation numbers: for each scheduling
// daemon host the highest reservation number it was given or had, so that
// a restarted central manager gives none of them again.  A text file,
//
//     QWRT reservation numbers 1
//     <host> <number>            one line per host, in host order
//     crc <8 hex digits>         CRC-32C of every byte before this line
//
// replaced as a whole (written beside it, synced, renamed over it, the
// directory synced), so a reader sees the old file or the new one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

using ReservationNumbers = std::map<std::string, int64_t>;

// The most hosts the file keeps, and the longest host name it takes (a
// host name's own limit): a request for another host or a longer name is
// refused before anything of it is kept.
constexpr std::size_t kMostReservationHosts = 4096;
constexpr std::size_t kLongestReservationHost = 255;
// A host name the file can keep: 1 to kLongestReservationHost printable
// characters, no blanks.
bool reservation_host_fits(const std::string& host);

// The file's text for these numbers.  Hosts that cannot stand on a line of
// their own (empty, with blanks or control characters) are left out.
std::string format_reservation_numbers(const ReservationNumbers& numbers);
// Reads such a text into numbers (which it replaces): true, or false with
// why when the text is not one whole file of this form.
bool parse_reservation_numbers(const std::string& text, ReservationNumbers& numbers, std::string& why);
// Writes the file; true, or false with why (the old file is left).
bool save_reservation_numbers(const std::string& path, const ReservationNumbers& numbers, std::string& why);
// 1 read, 0 there is no file, -1 it cannot be read or is damaged (why).
int read_reservation_numbers(const std::string& path, ReservationNumbers& numbers, std::string& why);
