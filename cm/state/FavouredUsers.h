// The users an administrator favoured (qwfavoruser), kept in the central
// manager's SPOOL ("favoured_users") so that a restart keeps their favour:
//
//     QWRT favoured users 1
//     <user>                one line per user, in name order
//     crc <8 hex digits>    CRC-32C of every byte before this line
//
// replaced as a whole (written beside it, synced, renamed over it).
#pragma once

#include <set>
#include <string>

// Writes the file; true, or false with why (the old file is left).
bool save_favoured_users(const std::string& path, const std::set<std::string>& users, std::string& why);
// 1 read, 0 there is no file, -1 it cannot be read or is damaged (why).
int read_favoured_users(const std::string& path, std::set<std::string>& users, std::string& why);
