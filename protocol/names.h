// The names both sides find each other by, and the texts of the library's
// message boxes.
#pragma once

namespace quillarn::protocol {

inline constexpr wchar_t kRendezvousName[] = L"BD01FFBSAPFTB"; // window title and mapping name
inline constexpr wchar_t kMessageName[] = L"WM_MSG1";
inline constexpr wchar_t kCaption[] = L"Quillarn";
inline constexpr wchar_t kTextCannotOpen[] = L"Error QL001";
inline constexpr wchar_t kTextCannotMap[] = L"Error QL002";
inline constexpr wchar_t kTextNoRoom[] = L"Error QL003";
inline constexpr wchar_t kTextNotFound[] = L"Not found Quillarn";

} // namespace quillarn::protocol
